/*
 * Pins the terrain generator to its exact output. The arithmetic tests build upwards from integer
 * mixing and floor division through noise to surface height and biome, so when several fail
 * together the lowest one is the place to start. Whole columns are then compared by hash, and
 * sweeps over many columns check rules that a changed hash alone would not explain. The later
 * tests go through a World instead of a bare chunk: there generate_chunk also lights the column,
 * lays recorded edits over it and marks loaded neighbours, and animals are placed on the finished
 * ground.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>

#include "engine/chunk.h"
#include "engine/light.h"
#include "engine/world.h"

namespace brelk {
namespace {

// 64-bit FNV-1a over the cells in index order, xor before multiply. Position counts as well as
// content, so two cells that trade ids show up as a different hash.
std::uint64_t fnv(const std::array<std::uint8_t, kChunkCells>& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Runs generate_terrain alone on a new chunk. No World takes part, so neither edits nor loaded
// neighbours can influence the result.
std::unique_ptr<Chunk> terrain(std::uint64_t seed, std::int32_t cx, std::int32_t cz) {
  auto chunk = new_chunk(cx, cz);
  generate_terrain(seed, *chunk);
  return chunk;
}

TEST(TerrainArithmetic, Fmix32AndSeeds) {
  EXPECT_EQ(fmix32(0), 0u);
  EXPECT_EQ(fmix32(1), 0x514e28b7u);  // the MurmurHash3 finaliser's reference value
  EXPECT_EQ(fmix32(0xdeadbeef), 0x0de5c6a9u);
  EXPECT_EQ(terrain_seed32(12345), 0x3c46c9dcu);
  EXPECT_EQ(terrain_seed32(0xdeadbeefcafebabeull), 0x93b60f2au);
  // Only low xor high matters.
  EXPECT_EQ(terrain_seed32(0x0000000100000000ull), terrain_seed32(1));
}

TEST(TerrainArithmetic, FloorDivisionAndFixedPoint) {
  struct Case {
    std::int32_t x, size, cell, offset;
  } cases[] = {{0, 16, 0, 0}, {15, 16, 0, 15}, {16, 16, 1, 0}, {-1, 16, -1, 15}, {-16, 16, -1, 0},
               {-17, 16, -2, 15}, {-1, 20, -1, 19}, {-20, 20, -1, 0}, {-21, 20, -2, 19}, {41, 20, 2, 1}};
  // Division rounds toward minus infinity and the offset stays in 0..size-1. For -17 and 16 that
  // is cell -2 with offset 15, since -2 * 16 + 15 = -17; the built-in operators would give -1 and
  // -1.
  for (const Case& c : cases) {
    const FloorDiv d = floor_div(c.x, c.size);
    EXPECT_EQ(d.cell, c.cell) << c.x << "/" << c.size;
    EXPECT_EQ(d.offset, c.offset) << c.x << "/" << c.size;
  }
  EXPECT_EQ(smooth16(0), 0u);
  EXPECT_EQ(smooth16(32768), 32768u);
  // The largest input gives 65536, one more than 16 bits can hold, so the result must be kept in a
  // wider type.
  EXPECT_EQ(smooth16(65535), 65536u);
  EXPECT_EQ(lerp16(100, 50000, 0), 100);
  EXPECT_EQ(lerp16(50000, 100, 32768), 25050);
  EXPECT_EQ(lerp16(50000, 100, 65535), 100);  // the arithmetic shift rounds toward minus infinity
  // Rising, 49900 * 65535 / 65536 is 49899.2 and drops its fraction, so the end value is missed by
  // one. Falling, -49899.2 rounds down to -49900 and the end is reached exactly.
  EXPECT_EQ(lerp16(100, 50000, 65535), 49999);
}

// Reference values computed independently of this code from the arithmetic as designed.
TEST(TerrainArithmetic, GoldenNoiseAndHeights) {
  struct Case {
    std::int32_t x, z;
    std::uint32_t n64, n16, n3;
    std::int32_t height;
    Biome biome;
  } cases[] = {
      {0, 0, 6737, 6737, 29659, 102, Biome::Snowy},
      {-1, -1, 6750, 6964, 30114, 102, Biome::Snowy},
      {-17, 33, 15563, 10531, 32107, 99, Biome::Forest},
      {100, -250, 50979, 43443, 19567, 80, Biome::Plains},
      {-300, -300, 33668, 21281, 23114, 72, Biome::Forest},
      {63, 64, 51092, 14030, 35928, 78, Biome::Forest},
      {-64, -65, 41257, 55506, 25532, 92, Biome::Forest},
  };
  const std::uint32_t seed32 = terrain_seed32(12345);
  for (const Case& c : cases) {
    EXPECT_EQ(noise2(0x1234, 64, c.x, c.z), c.n64) << c.x << "," << c.z;
    EXPECT_EQ(noise2(0x1234, 16, c.x, c.z), c.n16) << c.x << "," << c.z;
    // The y argument is only a varied input. The built-in remainder keeps the sign, so z = -250
    // gives y = -122 and the golden values cover negative y as well; masking with 127 would give 6
    // and other values.
    EXPECT_EQ(noise3(0xabcd, c.x, c.z % 128, c.z), c.n3) << c.x << "," << c.z;
    const std::int32_t h = surface_height(seed32, c.x, c.z);
    EXPECT_EQ(h, c.height) << c.x << "," << c.z;
    EXPECT_EQ(biome_at(seed32, c.x, c.z, h), c.biome) << c.x << "," << c.z;
  }
  // A second seed with both 32-bit halves in use, including a column 2^27 blocks from the origin,
  // to catch arithmetic that is right only for small seeds or coordinates.
  const std::uint32_t other = terrain_seed32(0xdeadbeefcafebabeull);
  EXPECT_EQ(surface_height(other, 100, -250), 64);
  EXPECT_EQ(biome_at(other, 100, -250, 64), Biome::Forest);
  EXPECT_EQ(surface_height(other, -134217728, 12), 47);
  EXPECT_EQ(noise2(terrain_salt(other, kSaltTemperature), 96, -64, -65), 35155u);
  EXPECT_EQ(noise3(terrain_salt(other, kSaltCaveA), -300, 40, -300), 56779u);
}

TEST(TerrainArithmetic, HeightStaysInRangeAndBiomeCutOffsHold) {
  for (std::uint64_t seed : {0ull, 1ull, 12345ull, 0xffffffffffffffffull, 0x8000000000000000ull, 0x61c8864680b5dd06ull}) {
    const std::uint32_t s = terrain_seed32(seed);
    // Both steps are odd, so the samples move through all the offsets inside a 16-wide column
    // instead of hitting the same one each time.
    for (std::int32_t z = -2000; z <= 2000; z += 37) {
      for (std::int32_t x = -2000; x <= 2000; x += 41) {
        const std::int32_t h = surface_height(s, x, z);
        ASSERT_GE(h, 4);
        ASSERT_LE(h, 110);
        const std::uint32_t n = noise3(s, x, z & 127, z);
        ASSERT_LE(n, 65535u);
      }
      // The height is handed in rather than computed, which tests the cut-offs whatever the
      // terrain at that spot: up to 60 is ocean, 61 to 63 is beach, and 64 is neither.
      EXPECT_EQ(biome_at(s, 7, z, 60), Biome::Ocean);
      EXPECT_EQ(biome_at(s, 7, z, 4), Biome::Ocean);
      for (std::int32_t h : {61, 62, 63}) EXPECT_EQ(biome_at(s, 7, z, h), Biome::Beach);
      EXPECT_NE(biome_at(s, 7, z, 64), Biome::Ocean);
      EXPECT_NE(biome_at(s, 7, z, 64), Biome::Beach);
    }
  }
}

// Whole columns, compared against hashes computed independently of this code. The chunks
// hold oak, birch and spruce trees (some reaching in from the neighbours), lava, ice.
TEST(TerrainGeneration, GoldenColumns) {
  struct Case {
    std::uint64_t seed;
    std::int32_t cx, cz;
    std::uint64_t hash;
  } cases[] = {
      {12345, 0, 0, 0x3ebd44dfbfd0f83aull},   {12345, -1, -1, 0xcdb3f8d0eb62d2a7ull},
      {12345, 3, -2, 0x9ed6e7313f674ccaull},  {12345, -5, 4, 0x098eb0439584e014ull},
      {12345, -5, -3, 0x15d1c8234e8a34f8ull}, {12345, -3, -3, 0x43ad8fe91b17332eull},
      {12345, -1, -9, 0x4e0a90926acf0907ull}, {12345, -11, 7, 0xbb76e925d75c612aull},
      {12345, -30, -23, 0x1a8106507739675aull}, {7, 0, 0, 0xb6b1ee209c8d30a4ull},
      {7, -1, -1, 0xc940786f95078644ull},     {7, 3, -2, 0xa5550ce21f2e3df7ull},
      {7, -5, 4, 0x596661fc2aeb2741ull},      {0xdeadbeefcafebabeull, -2, 1, 0xa59873ee72eb37b8ull},
  };
  for (const Case& c : cases) {
    const auto chunk = terrain(c.seed, c.cx, c.cz);
    EXPECT_EQ(fnv(chunk->blocks), c.hash) << c.seed << " (" << c.cx << "," << c.cz << ")";
    // The hash covers block ids only. Data has to be zero throughout, so a generator that starts
    // writing data fails here even when the ids still match.
    EXPECT_TRUE(std::all_of(chunk->data.begin(), chunk->data.end(), [](std::uint8_t d) { return d == 0; }));
  }
}

// The column rules that hold whatever the noise: bedrock floor, sea level, ice only at 62,
// caves below the top three cells, lava only deep under high ground.
TEST(TerrainGeneration, ColumnRulesHoldAcrossManyColumns) {
  const std::uint64_t seed = 12345;
  const std::uint32_t s = terrain_seed32(seed);
  // The rules below are conditional, so these counters prove that the sampled columns really
  // contained low ground, frozen water and lava. Without them a generator that produced none of
  // these would pass.
  int low_columns = 0, frozen_columns = 0, lava_cells = 0;
  for (std::int32_t cx = -31; cx <= 31; cx += 6) {
    for (std::int32_t cz = -31; cz <= 31; cz += 6) {
      const auto chunk = terrain(seed, cx, cz);
      for (std::int32_t lz = 0; lz < 16; ++lz) {
        for (std::int32_t lx = 0; lx < 16; ++lx) {
          const std::int32_t x = cx * 16 + lx, z = cz * 16 + lz;
          const std::int32_t h = surface_height(s, x, z);
          const auto at = [&](std::int32_t y) { return chunk->blocks[cell_index(x, y, z)]; };
          ASSERT_EQ(at(0), kBlockBedrock);
          for (std::int32_t y = h - 2; y <= h; ++y) {
            ASSERT_NE(at(y), kBlockAir) << x << "," << y << "," << z;
          }
          if (h < 62) {
            ++low_columns;
            // Repeats the freezing choice from the noise itself: same salt, cell size 96, limit
            // 17000. A change to any of them in the generator has to be made here too.
            const bool frozen = noise2(terrain_salt(s, kSaltTemperature), 96, x, z) < 17000;
            frozen_columns += frozen ? 1 : 0;
            // With h = 58, cells 59 to 61 are water, 62 is ice or water depending on the noise,
            // and 63 is air.
            for (std::int32_t y = h + 1; y < 62; ++y) {
              ASSERT_EQ(at(y), kBlockWater);
            }
            ASSERT_EQ(at(62), frozen ? kBlockIce : kBlockWater);
            ASSERT_EQ(at(63), kBlockAir);
          }
          for (std::int32_t y = 0; y < kChunkHeight; ++y) {
            if (at(y) == kBlockLava) {
              ++lava_cells;
              ASSERT_LE(y, 6);
              ASSERT_GE(h, 66);
            }
            if (y != 62) {
              ASSERT_NE(at(y), kBlockIce);
            }
          }
        }
      }
    }
  }
  EXPECT_GT(low_columns, 0);
  EXPECT_GT(frozen_columns, 0);
  EXPECT_GT(lava_cells, 0);
}

// A tree near a border writes the same leaves into the neighbour as a tree standing in it:
// every trunk top has its full 3 x 3 crown cap right above, wherever the cap's cells fall.
TEST(TerrainGeneration, CrownsCrossChunkBorders) {
  World world = new_world(12345);
  for (std::int32_t cx = -6; cx <= 0; ++cx) {
    for (std::int32_t cz = -6; cz <= 0; ++cz) generate_chunk(world, cx, cz);
  }
  int crossing = 0, tops = 0;
  // Trunks are searched from two cells inside the generated area. The cap reaches one cell
  // further, to x = -95 at one end and 14 at the other, so every cell read lies in a generated
  // column.
  for (std::int32_t x = -6 * 16 + 2; x < 16 - 2; ++x) {
    for (std::int32_t z = -6 * 16 + 2; z < 16 - 2; ++z) {
      for (std::int32_t y = 60; y < 126; ++y) {
        const std::uint8_t b = block_at(world, x, y, z);
        if (b != kBlockLogOak && b != kBlockLogBirch) continue;
        if (block_at(world, x, y + 1, z) == b) continue;  // not the top of the trunk
        ++tops;
        const std::uint8_t leaf = b == kBlockLogOak ? kBlockLeavesOak : kBlockLeavesBirch;
        for (std::int32_t dx = -1; dx <= 1; ++dx) {
          for (std::int32_t dz = -1; dz <= 1; ++dz) {
            const std::uint8_t cell = block_at(world, x + dx, y + 1, z + dz);
            // Another tree may have claimed a cell of the cap, so any leaf or log id is accepted.
            // The range checks need the ids from oak to spruce to be contiguous in both groups.
            EXPECT_TRUE(cell == leaf || (cell >= kBlockLeavesOak && cell <= kBlockLeavesSpruce) ||
                        (cell >= kBlockLogOak && cell <= kBlockLogSpruce))
                << x + dx << "," << y + 1 << "," << z + dz;
          }
        }
        // A trunk in the outermost row of its column has part of its cap in the next one. The mask
        // also works for negative coordinates: -1 & 15 is 15.
        if ((x & 15) == 0 || (x & 15) == 15 || (z & 15) == 0 || (z & 15) == 15) ++crossing;
      }
    }
  }
  EXPECT_GT(tops, 3);
  EXPECT_GT(crossing, 0);
}

TEST(GenerateChunk, IsIdempotentDeterministicAndLaysEditsOver) {
  World world = new_world(7);
  generate_chunk(world, 0, 0);
  ASSERT_NE(world.chunks.find({0, 0}), nullptr);
  EXPECT_TRUE(world.changed_chunks.contains({0, 0}));
  // Both hashes must be taken before the glass is written below, because they serve as the
  // untouched reference for the second world.
  const std::uint64_t before = fnv(world.chunks.find({0, 0})->blocks);
  const std::uint64_t light_before = fnv(world.chunks.find({0, 0})->light);
  // A marker that the generator would overwrite if the second call built the column again.
  world.chunks.find({0, 0})->blocks[5] = kBlockGlass;
  generate_chunk(world, 0, 0);  // already loaded: nothing happens
  EXPECT_EQ(world.chunks.find({0, 0})->blocks[5], kBlockGlass);

  World again = new_world(7);
  again.edits.get_or_create({0, 0}).set(static_cast<std::uint32_t>(cell_index(3, 100, 4)), kBlockTorch, 0x1f);
  generate_chunk(again, 0, 0);
  Chunk& chunk = *again.chunks.find({0, 0});
  EXPECT_EQ(chunk.blocks[cell_index(3, 100, 4)], kBlockTorch);
  // The edit was recorded with data 0x1f, and only its low four bits arrive in the chunk.
  EXPECT_EQ(chunk.data[cell_index(3, 100, 4)], 15);
  chunk.blocks[cell_index(3, 100, 4)] = kBlockAir;
  chunk.data[cell_index(3, 100, 4)] = 0;
  EXPECT_EQ(fnv(chunk.blocks), before);
  // The light equals that of the world without the torch, so laying an edit over a new column
  // leaves its light as the terrain alone gives it.
  EXPECT_EQ(fnv(chunk.light), light_before);

  // A neighbour generated later marks the loaded one changed.
  World marks = new_world(7);
  generate_chunk(marks, 0, 0);
  marks.changed_chunks.clear();
  // Cleared by hand, together with the changed set, so that the full mask of six bits can only
  // come from generating the column next door.
  marks.chunks.find({0, 0})->side_mask = 0;
  generate_chunk(marks, 1, 0);
  EXPECT_EQ(marks.chunks.find({0, 0})->side_mask, 63);
  EXPECT_TRUE(marks.changed_chunks.contains({0, 0}));
  EXPECT_TRUE(marks.changed_chunks.contains({1, 0}));
}

TEST(GenerateChunk, LightsTheColumnOnItsOwn) {
  World world = new_world(12345);
  generate_chunk(world, 0, 0);
  const std::uint32_t s = terrain_seed32(12345);
  const Chunk& chunk = *world.chunks.find({0, 0});
  // Step 5 visits 0, 5, 10 and 15, which includes both border rows, where no loaded neighbour
  // could contribute light.
  for (std::int32_t x = 0; x < 16; x += 5) {
    for (std::int32_t z = 0; z < 16; z += 5) {
      const std::int32_t h = surface_height(s, x, z);
      EXPECT_EQ(chunk.light[cell_index(x, 127, z)] >> 4, 15);
      // Deep stone far below any cave opening sees no sky.
      EXPECT_EQ(chunk.light[cell_index(x, 1, z)] >> 4, 0);
      // Sky light sits in the high four bits. Just above the ground a loss of up to two levels
      // from 15 is accepted.
      EXPECT_GE(chunk.light[cell_index(x, h + 1, z)] >> 4, 13);
    }
  }
}

TEST(InitialAnimals, PlacementInvariantsAndDeterminism) {
  // `standing`: a pig already in the world, as a save can leave one.
  const auto open = [](std::uint64_t seed, std::optional<Vec3> standing = std::nullopt) {
    World world = new_world(seed);
    world.spawn = Vec3{8.5F, 80.0F, 8.5F};
    for (std::int32_t cx = -3; cx <= 3; ++cx) {
      for (std::int32_t cz = -3; cz <= 3; ++cz) generate_chunk(world, cx, cz);
    }
    if (standing) {
      // The pig goes in before the animals are placed, so it is the first entity, takes id 1 and
      // can stand in their way.
      Entity pig = new_mob(MobKind::Pig, *standing);
      pig.id = world.next_entity_id++;
      world.entities.push_back(pig);
    }
    spawn_initial_animals(world);
    return world;
  };
  std::set<MobKind> kinds_seen;
  std::size_t placed = 0;
  for (std::uint64_t seed : {1ull, 2ull, 3ull, 12345ull, 20261025ull, 7ull}) {
    World world = open(seed);
    ASSERT_LE(world.entities.size(), 6u);
    placed += world.entities.size();
    if (world.entities.empty()) continue;  // the fixed spawn point may be over the sea
    const MobKind kind = world.entities.front().kind.mob;
    kinds_seen.insert(kind);
    for (std::size_t i = 0; i < world.entities.size(); ++i) {
      const Entity& mob = world.entities[i];
      ASSERT_TRUE(mob.kind.is_mob(kind));
      EXPECT_EQ(mob.id, i + 1);
      const std::int32_t x = static_cast<std::int32_t>(std::floor(mob.pos.x));
      const std::int32_t z = static_cast<std::int32_t>(std::floor(mob.pos.z));
      const std::int32_t y = static_cast<std::int32_t>(mob.pos.y);
      EXPECT_EQ(mob.pos.x, static_cast<float>(x) + 0.5F);
      // Squared distance in whole cells from the spawn cell (8, 8): 9 to 144 means 3 to 12 blocks.
      // An animal at cell (11, 8) is just far enough out.
      const std::int32_t d = (x - 8) * (x - 8) + (z - 8) * (z - 8);
      EXPECT_GE(d, 9);
      EXPECT_LE(d, 144);
      EXPECT_TRUE(is_solid(block_at(world, x, y - 1, z)));
      EXPECT_EQ(block_at(world, x, y, z), kBlockAir);
      EXPECT_EQ(block_at(world, x, y + 1, z), kBlockAir);
      for (std::int32_t above = y; above < kChunkHeight; ++above) EXPECT_FALSE(is_solid(block_at(world, x, above, z)));
      // The third animal of a herd is a young one at 0.58 of the adult size: a chicken's width of
      // 0.4 becomes 0.232 and its height of 0.7 becomes 0.406.
      const bool young = i == 2;
      EXPECT_EQ(mob.power, young ? 1.0F : 0.0F);
      EXPECT_EQ(mob.breed_cool, young ? 2400u : 0u);
      const bool chicken = kind == MobKind::Chicken;
      EXPECT_EQ(mob.width, young ? (chicken ? 0.232F : 0.522F) : (chicken ? 0.4F : 0.9F));
      EXPECT_EQ(mob.height, young ? (chicken ? 0.406F : 0.522F) : (chicken ? 0.7F : 0.9F));
      EXPECT_EQ(mob.hp, kind == MobKind::Sheep ? 8 : chicken ? 4 : 10);
      if (kind == MobKind::Sheep) {
        EXPECT_TRUE(mob.owner == 0 || mob.owner == 2 || mob.owner == 4 || mob.owner == 6);
      } else {
        EXPECT_EQ(mob.owner, 0u);
      }
      // Animals stand on cell centres, so their distances are whole numbers; being more than 1.5
      // apart on one axis means at least two cells.
      for (std::size_t j = 0; j < i; ++j) {
        const Entity& other = world.entities[j];
        EXPECT_FALSE(std::fabs(other.pos.x - mob.pos.x) <= 1.5F && std::fabs(other.pos.z - mob.pos.z) <= 1.5F);
      }
    }
    EXPECT_EQ(world.next_entity_id, world.entities.size() + 1);
    World twin = open(seed);
    ASSERT_EQ(twin.entities.size(), world.entities.size());
    for (std::size_t i = 0; i < world.entities.size(); ++i) EXPECT_EQ(twin.entities[i], world.entities[i]);
  }
  // Single seeds may place nothing, so the totals over all six make sure that the checks in the
  // loop had animals to look at.
  EXPECT_GE(kinds_seen.size(), 2u);
  EXPECT_GE(placed, 12u);

  // A mob within 1.5 of a cell centre in both x and z, 1.5 itself included, keeps every
  // attempt off that cell. The offsets are exact in binary, so the distances are exactly
  // what they say.
  const World unhindered = open(12345);
  ASSERT_FALSE(unhindered.entities.empty());
  const Vec3 first = unhindered.entities.front().pos;
  struct Crowd {
    float dx;
    float dz;
    bool blocks;
  };
  for (const Crowd& c : {Crowd{1.5F, -1.5F, true}, Crowd{-1.5F, 0.0F, true}, Crowd{1.5F, 1.625F, false}}) {
    const World world = open(12345, Vec3{first.x + c.dx, first.y, first.z + c.dz});
    // Skips the pig that was put there by hand. Seed and terrain are unchanged, so the first
    // animal returns to its old place unless the pig blocks it.
    const bool used = std::any_of(world.entities.begin() + 1, world.entities.end(),
                                  [&first](const Entity& mob) { return mob.pos == first; });
    EXPECT_EQ(used, !c.blocks) << c.dx << "," << c.dz;
  }

  // Nothing is placed where no column is loaded.
  World empty = new_world(1);
  spawn_initial_animals(empty);
  EXPECT_TRUE(empty.entities.empty());
}

}  // namespace
}  // namespace brelk
