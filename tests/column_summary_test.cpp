// The column summary: it covers every block however the block got into the column, and the
// tick that skips cells by it reaches the same outcomes as one that reads every cell.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "engine/chunk.h"
#include "engine/entity.h"
#include "engine/tick.h"
#include "engine/world.h"

namespace brelk {
namespace {

// The summary a plain scan of the blocks gives, built here without summarize_column.
Chunk::Summary scanned(const Chunk& chunk) {
  Chunk::Summary exact;
  exact.ticking.words = {};
  exact.warm.words = {};
  exact.solid_top.fill(0);
  for (std::int32_t y = 0; y < kChunkHeight; ++y) {
    for (std::int32_t z = 0; z < 16; ++z) {
      for (std::int32_t x = 0; x < 16; ++x) {
        const std::uint8_t id = chunk.blocks[cell_index(x, y, z)];
        if (random_ticked(id)) exact.ticking.add(y);
        if (warmth_reach(id, 1) > 0) exact.warm.add(y);
        if (is_solid(id)) exact.solid_top[cell_index(x, 0, z)] = static_cast<std::uint8_t>(y);
      }
    }
  }
  return exact;
}

// Every block of the column is claimed by its summary.
::testing::AssertionResult covers(const Chunk& chunk) {
  for (std::int32_t y = 0; y < kChunkHeight; ++y) {
    for (std::int32_t z = 0; z < 16; ++z) {
      for (std::int32_t x = 0; x < 16; ++x) {
        const std::uint8_t id = chunk.blocks[cell_index(x, y, z)];
        const bool missed = (random_ticked(id) && !chunk.summary.ticking.has(y)) ||
                            (warmth_reach(id, 1) > 0 && !chunk.summary.warm.has(y)) ||
                            (is_solid(id) && y > chunk.summary.solid_top[cell_index(x, 0, z)]);
        if (missed) {
          return ::testing::AssertionFailure() << "block " << int{id} << " at (" << x << ", " << y << ", " << z
                                               << ") of column (" << chunk.cx << ", " << chunk.cz << ")";
        }
      }
    }
  }
  return ::testing::AssertionSuccess();
}

bool same(const Chunk::Summary& a, const Chunk::Summary& b) {
  return a.ticking.words == b.ticking.words && a.warm.words == b.warm.words && a.solid_top == b.solid_top;
}

TEST(ColumnSummary, LayerBitsAnswerRanges) {
  Chunk::Layers layers;
  layers.words = {};
  EXPECT_FALSE(layers.any(0, 127));
  for (const std::int32_t y : {0, 5, 63, 64, 100, 127}) layers.add(y);
  for (const std::int32_t y : {0, 5, 63, 64, 100, 127}) EXPECT_TRUE(layers.has(y)) << y;
  EXPECT_FALSE(layers.has(1));
  EXPECT_FALSE(layers.has(65));
  struct Case {
    std::int32_t lo, hi;
    bool any;
  };
  const Case cases[] = {{0, 0, true},   {1, 4, false},    {1, 5, true},     {6, 62, false}, {6, 63, true},
                        {64, 64, true}, {65, 99, false},  {65, 127, true},  {101, 126, false},
                        {127, 127, true}, {62, 65, true}, {0, 127, true}};
  for (const Case& c : cases) EXPECT_EQ(layers.any(c.lo, c.hi), c.any) << c.lo << ".." << c.hi;
  // A new set claims every layer.
  EXPECT_TRUE(Chunk::Layers{}.any(70, 70));
}

TEST(ColumnSummary, CoversEveryBlockHoweverItWasWritten) {
  // A new column claims everything, so cells written straight into it are seen.
  {
    const std::unique_ptr<Chunk> fresh = new_chunk(3, -4);
    fresh->blocks[cell_index(2, 90, 7)] = kBlockSand;
    fresh->blocks[cell_index(3, 91, 7)] = kBlockTorch;
    fresh->blocks[cell_index(4, 127, 7)] = kBlockStone;
    EXPECT_TRUE(covers(*fresh));
    World world = new_world(1);
    EXPECT_TRUE(covers(world.chunks.get_or_create({0, 0})));
  }
  // Generated terrain is summarised exactly, whatever the seed and the column.
  for (const std::uint64_t seed : {1ULL, 42ULL, 20261025ULL}) {
    for (const ChunkKey key : {ChunkKey{0, 0}, ChunkKey{-3, 5}, ChunkKey{40, -17}}) {
      const std::unique_ptr<Chunk> chunk = new_chunk(key.cx, key.cz);
      generate_terrain(seed, *chunk);
      EXPECT_TRUE(same(chunk->summary, scanned(*chunk))) << seed << " (" << key.cx << ", " << key.cz << ")";
    }
  }
  // Saved edits of every block laid over generation, high in the air and deep underground.
  World world = new_world(7);
  ChunkEdits& edits = world.edits.get_or_create({0, 0});
  for (std::uint32_t id = 0; id < 256; ++id) {
    const std::int32_t y = id % 2 == 0 ? 100 + static_cast<std::int32_t>(id % 27) : 2 + static_cast<std::int32_t>(id % 9);
    edits.set(static_cast<std::uint32_t>(cell_index(static_cast<std::int32_t>(id % 16), y, static_cast<std::int32_t>(id / 16))),
              static_cast<std::uint8_t>(id), 1);
  }
  generate_chunk(world, 0, 0);
  const Chunk& loaded = *world.chunks.find({0, 0});
  EXPECT_TRUE(same(loaded.summary, scanned(loaded)));

  // set_block of every block over the generated column, then digging the highest solid
  // blocks away again: the summary widens and the solid tops come down to what is left.
  for (std::uint32_t id = 0; id < 256; ++id) {
    const auto x = static_cast<std::int32_t>(id % 16);
    const auto z = static_cast<std::int32_t>(id / 16);
    set_block(world, x, 110 + static_cast<std::int32_t>(id % 17), z, static_cast<std::uint8_t>(id), 1);
    set_block(world, x, 30 + static_cast<std::int32_t>(id % 5), z, static_cast<std::uint8_t>(id), 0);
  }
  EXPECT_TRUE(covers(loaded));
  for (std::int32_t x = 0; x < 16; ++x) {
    for (std::int32_t z = 0; z < 16; ++z) {
      for (std::int32_t y = kChunkHeight - 1; y >= 1; --y) {
        if (!is_solid(block_at(world, x, y, z))) continue;
        set_block(world, x, y, z, kBlockAir, 0);
        if ((x + z) % 3 != 0) break;  // some columns lose several blocks
      }
    }
  }
  EXPECT_TRUE(covers(loaded));
  EXPECT_EQ(loaded.summary.solid_top, scanned(loaded).solid_top);

  // A column that set_block creates (no generation) and one next to the world's edge.
  set_block(world, 200, 50, 200, kBlockGravel, 0);
  set_block(world, std::numeric_limits<std::int32_t>::max(), 127, std::numeric_limits<std::int32_t>::min(),
            kBlockCampfire, 0);
  for (const auto& entry : world.chunks) EXPECT_TRUE(covers(*entry.value));
}

// A start-up-like world with things that random ticks, the weather and the warmth test act
// on: terrain of 3 x 3 columns, sand in the air, saplings, farmland with wheat, leaves far
// from logs, lit and cold furnaces and lamps, torches and campfires, lava, and animals among
// them. With `plain` every column's summary is put back to the new column's (which claims
// everything), so the tick reads every cell it would without summaries.
World busy_world(bool plain) {
  World world = new_world(42);
  for (std::int32_t cx = -1; cx <= 1; ++cx) {
    for (std::int32_t cz = -1; cz <= 1; ++cz) generate_chunk(world, cx, cz);
  }
  const std::uint8_t kinds[] = {kBlockSand,    kBlockGravel, kBlockSapling, kBlockFarmland, kBlockLeavesOak,
                                kBlockFurnace, kBlockLamp,   kBlockTorch,   kBlockCampfire, kBlockLava,
                                kBlockReed,    kBlockGrass};
  std::uint32_t n = 0;
  for (std::int32_t x = -14; x < 30; x += 3) {
    for (std::int32_t z = -14; z < 30; z += 4) {
      const std::optional<std::int32_t> top = solid_top(world, x, z);
      if (!top || *top > 110) continue;
      const std::uint8_t kind = kinds[n % std::size(kinds)];
      const std::int32_t y = kind == kBlockSand || kind == kBlockGravel ? *top + 5 : *top + 1;
      set_block(world, x, y, z, kind, static_cast<std::uint8_t>(n % 2));
      if (kind == kBlockFarmland) set_block(world, x, y + 1, z, kBlockWheat, 0);
      if (n % 5 == 0) {
        Entity mob = new_mob(n % 2 == 0 ? MobKind::Sheep : MobKind::Pig,
                             Vec3{static_cast<float>(x) + 2.5F, static_cast<float>(*top + 1), static_cast<float>(z) + 0.5F});
        mob.id = world.next_entity_id++;
        world.entities.push_back(mob);
      }
      ++n;
    }
  }
  world.block_changes.clear();
  if (plain) {
    for (const auto& entry : world.chunks) entry.value->summary = Chunk::Summary{};
  }
  return world;
}

TEST(ColumnSummary, SkippingByTheSummaryChangesNoOutcome) {
  World summarised = busy_world(false);
  World plain = busy_world(true);
  ASSERT_EQ(summarised.entities.size(), plain.entities.size());
  ASSERT_GE(summarised.entities.size(), 4u);
  // The summarised world really skips: its columns claim only some layers.
  EXPECT_FALSE(summarised.chunks.find({0, 0})->summary.ticking.any(120, 127));

  const std::optional<Weather> weathers[] = {Weather{.intensity = 1.0F, .precip = Precip::Rain},
                                             Weather{.intensity = 1.0F, .precip = Precip::Snow}, Weather{}};
  TickDamage damage_a;
  TickDamage damage_b;
  std::size_t changes = 0;
  for (int step = 0; step < 600; ++step) {
    summarised.fixed_weather = weathers[step / 200];
    plain.fixed_weather = weathers[step / 200];
    damage_a.clear();
    damage_b.clear();
    world_step(summarised, damage_a);
    weather_on_blocks(summarised);
    world_step(plain, damage_b);
    weather_on_blocks(plain);
    ASSERT_EQ(summarised.block_changes, plain.block_changes) << "step " << step;
    ASSERT_EQ(summarised.entities, plain.entities) << "step " << step;
    changes += summarised.block_changes.size();
    summarised.block_changes.clear();
    plain.block_changes.clear();
  }
  EXPECT_GT(changes, 100u);
  for (const auto& entry : summarised.chunks) EXPECT_TRUE(covers(*entry.value));

  // The warmth test and the solid tops answer alike everywhere near the warm blocks.
  for (std::int32_t x = -20; x < 36; ++x) {
    for (std::int32_t z = -20; z < 36; ++z) {
      ASSERT_EQ(solid_top(summarised, x, z), solid_top(plain, x, z)) << x << ", " << z;
      const std::optional<std::int32_t> top = solid_top(summarised, x, z);
      for (const std::int32_t dy : {-1, 1, 3}) {
        const Vec3 at{static_cast<float>(x) + 0.3F, static_cast<float>(top.value_or(60) + dy), static_cast<float>(z) + 0.7F};
        ASSERT_EQ(near_warmth(summarised, at), near_warmth(plain, at)) << x << ", " << z << " " << dy;
      }
    }
  }
}

// Columns whose rules take draws on most visits: checkered grass and dirt under air, and
// leaves far from any log, in full sky light.
World drawing_world() {
  World world = new_world(11);
  world.fixed_weather = Weather{};
  for (const ChunkKey key : {ChunkKey{0, 0}, ChunkKey{1, 0}, ChunkKey{-1, 2}}) {
    Chunk& chunk = world.chunks.get_or_create(key);
    chunk.light.fill(0xF0);
    for (std::int32_t y = 0; y < kChunkHeight; ++y) {
      for (std::int32_t z = 0; z < 16; ++z) {
        for (std::int32_t x = 0; x < 16; ++x) {
          std::uint8_t id = kBlockAir;
          if (y % 4 == 0) id = (x + z) % 2 == 0 ? kBlockGrass : kBlockDirt;
          if (y % 4 == 2) id = kBlockLeavesOak;
          chunk.blocks[cell_index(x, y, z)] = id;
        }
      }
    }
    summarize_column(chunk);
  }
  return world;
}

TEST(ColumnSummary, VisitsAfterARuleThatDrewGoOnFromItsGenerator) {
  // random_ticks against the plain visit: each column's generator draws x, z and y for
  // every visit, and a visited block with a rule runs it on the same generator.
  for (const std::uint64_t time : {1ULL, 77ULL, 4000ULL}) {
    World ticked = drawing_world();
    ticked.time = time;
    random_ticks(ticked);
    World plain = drawing_world();
    plain.time = time;
    for (const ChunkKey key : plain.chunks.sorted_keys()) {
      Xorshift128Plus rng = seeded_rng(static_cast<std::uint64_t>(std::int64_t{key.cx}) ^ plain.seed,
                                       static_cast<std::uint64_t>(std::int64_t{key.cz}), plain.time);
      for (int visit = 0; visit < 24; ++visit) {
        const std::int32_t x = key.cx * 16 + static_cast<std::int32_t>(rng.next() & 15);
        const std::int32_t z = key.cz * 16 + static_cast<std::int32_t>(rng.next() & 15);
        const auto y = static_cast<std::int32_t>(rng.next() & 127);
        if (random_ticked(block_at(plain, x, y, z))) random_tick_cell(plain, {x, y, z}, rng);
      }
    }
    EXPECT_GT(plain.block_changes.size(), 3u) << time;
    EXPECT_EQ(ticked.block_changes, plain.block_changes) << time;
    EXPECT_EQ(ticked.entities, plain.entities) << time;
  }
}

TEST(ColumnSummary, BlocksRandomTicksPassOverHaveNoRule) {
  // Every block the visits skip (not random_ticked) would have done nothing: no change, no
  // draw, no item, in a setting where the rules act (dirt below, air above, full sky light).
  for (std::uint32_t id = 0; id < 256; ++id) {
    const auto block = static_cast<std::uint8_t>(id);
    if (random_ticked(block)) continue;
    World world = new_world(3);
    world.fixed_weather = Weather{};
    world.chunks.get_or_create({0, 0}).light.fill(0xF0);
    set_block(world, 5, 19, 5, kBlockDirt, 0);
    set_block(world, 5, 20, 5, block, 8);
    world.block_changes.clear();
    Xorshift128Plus rng = seeded_rng(id, 1, 2);
    const Xorshift128Plus before = rng;
    random_tick_cell(world, {5, 20, 5}, rng);
    EXPECT_EQ(rng, before) << id;
    EXPECT_TRUE(world.block_changes.empty()) << id;
    EXPECT_TRUE(world.entities.empty()) << id;
  }
}

}  // namespace
}  // namespace brelk
