/*
 * Builds the blocks of a chunk from the world seed with integer noise and hashes of world
 * coordinates, so the generated terrain does not depend on the order in which chunks are made.
 * generate_chunk drives the work: generate_terrain finds height and biome for the chunk and a
 * margin round it, then lays ground, plants and trees in that order, because the later passes look
 * at cells the earlier ones wrote. Saved edits go on top before the world takes ownership of the
 * chunk. spawn_initial_animals is a separate step and needs the chunks round the spawn point to be
 * present already.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/number.h"

#include "engine/light.h"
#include "engine/world.h"

namespace brelk {
namespace {

constexpr std::int32_t kSeaLevel = 62;

// The conversion wraps modulo 2^32, so negative coordinates hash in a defined way: -1 becomes
// 4294967295.
constexpr std::uint32_t u32(std::int32_t v) { return static_cast<std::uint32_t>(v); }
constexpr std::uint32_t corner_value(std::uint32_t n) { return fmix32(n) & 0xffff; }
// Gives offset / size in units of 1/65536: 5 of 20 is 16384. The offset must lie in 0 to size - 1,
// which keeps the result below 65536.
constexpr std::uint32_t fraction16(std::int32_t offset, std::int32_t size) {
  return static_cast<std::uint32_t>((std::int64_t{offset} * 65536) / size);
}

// The smooth-step weights of the 20 offsets within a cell of the 3D lattice.
constexpr std::array<std::uint32_t, 20> kSmooth20 = [] {
  std::array<std::uint32_t, 20> table{};
  for (std::int32_t i = 0; i < 20; ++i) table[static_cast<std::size_t>(i)] = smooth16(fraction16(i, 20));
  return table;
}();

// noise3 with its intermediate values kept between calls: a column walked upwards keeps its
// x and z, so the eight lattice corners and the four interpolations along x change only when
// y crosses into the next lattice cell, every 20 blocks. Gives exactly noise3's values (the
// same operations in the same order).
class Noise3Walker {
 public:
  explicit Noise3Walker(std::uint32_t salt) : salt_(salt) {}

  std::uint32_t at(std::int32_t x, std::int32_t y, std::int32_t z) {
    // Before the first call x_ and z_ are 0, which is a real column, so valid_ keeps the still
    // empty corner values from being used for it.
    if (valid_ && x == x_ && z == z_) {
      const std::int32_t offset = y - y0_;
      // A negative offset is a y below the kept cell, so walking down or jumping also gives
      // correct values and only costs a new lookup.
      if (offset >= 0 && offset < 20) return along_y(offset);
    }
    enter(x, y, z);
    return along_y(y - y0_);
  }

 private:
  std::uint32_t along_y(std::int32_t offset) const {
    const std::uint32_t sy = kSmooth20[static_cast<std::size_t>(offset)];
    const std::int32_t y0 = lerp16(x00_, x10_, sy);
    const std::int32_t y1 = lerp16(x01_, x11_, sy);
    return static_cast<std::uint32_t>(lerp16(y0, y1, sz_));
  }

  // The lattice cell holding (x, y, z): its corners interpolated along x.
  void enter(std::int32_t x, std::int32_t y, std::int32_t z) {
    // Floor division keeps cells equally wide across zero: x = -1 is offset 19 of cell -1. The
    // offsets index kSmooth20, so they must be 0 to 19.
    const FloorDiv fx = floor_div(x, 20);
    const FloorDiv fy = floor_div(y, 20);
    const FloorDiv fz = floor_div(z, 20);
    valid_ = true;
    x_ = x;
    z_ = z;
    y0_ = y - fy.offset;
    // A step to the next cell in x, y or z adds 961, 31 or 1, the same amounts the corner lambda
    // adds. Neighbouring cells therefore hash a shared corner to the same value, and the noise has
    // no seams between them.
    const std::uint32_t base = salt_ * 29791u + u32(fx.cell) * 961u + u32(fy.cell) * 31u + u32(fz.cell);
    const auto c = [&](std::uint32_t dx, std::uint32_t dy, std::uint32_t dz) {
      return static_cast<std::int32_t>(corner_value(base + 961u * dx + 31u * dy + dz));
    };
    const std::uint32_t sx = kSmooth20[static_cast<std::size_t>(fx.offset)];
    sz_ = kSmooth20[static_cast<std::size_t>(fz.offset)];
    // x first, then y, then z.
    x00_ = lerp16(c(0, 0, 0), c(1, 0, 0), sx);
    x10_ = lerp16(c(0, 1, 0), c(1, 1, 0), sx);
    x01_ = lerp16(c(0, 0, 1), c(1, 0, 1), sx);
    x11_ = lerp16(c(0, 1, 1), c(1, 1, 1), sx);
  }

  std::uint32_t salt_;
  bool valid_ = false;
  std::int32_t x_ = 0;
  std::int32_t z_ = 0;
  std::int32_t y0_ = 0;  // lowest y of the current lattice cell
  std::uint32_t sz_ = 0;
  // In these four names the first digit is the corner in y and the second the corner in z; x is
  // already blended in.
  std::int32_t x00_ = 0;
  std::int32_t x10_ = 0;
  std::int32_t x01_ = 0;
  std::int32_t x11_ = 0;
};

// One salt per feature, derived once per chunk, so that features hashed at the same position do
// not follow each other. seed32 is kept as well because surface_height and biome_at derive their
// own salts from it.
struct Salts {
  std::uint32_t seed32;
  std::uint32_t ocean_floor;
  std::uint32_t cave_a;
  std::uint32_t cave_b;
  std::uint32_t temperature;
  std::uint32_t lava;
  std::uint32_t ores;
  std::uint32_t plants;
  std::uint32_t trees;

  explicit Salts(std::uint32_t s)
      : seed32(s),
        ocean_floor(terrain_salt(s, kSaltOceanFloor)),
        cave_a(terrain_salt(s, kSaltCaveA)),
        cave_b(terrain_salt(s, kSaltCaveB)),
        temperature(terrain_salt(s, kSaltTemperature)),
        lava(terrain_salt(s, kSaltLava)),
        ores(terrain_salt(s, kSaltOres)),
        plants(terrain_salt(s, kSaltPlants)),
        trees(terrain_salt(s, kSaltTrees)) {}
};

// The ore hash of the 2 x 2 x 2 cluster holding a cell.
std::uint32_t ore_hash(const Salts& salts, std::int32_t x, std::int32_t y, std::int32_t z) {
  // The right shift rounds down, so -2 and -1 share cluster -1 just as 0 and 1 share cluster 0.
  return fmix32(((31u * salts.ores + u32(x >> 1)) * 31u + u32(y >> 1)) * 31u + u32(z >> 1));
}

// The limits overlap and the first match wins, so the order of the tests sets the shares. With k =
// 7, a cell at y = 20 is redstone, while at y = 22 it is too high for redstone and becomes gold.
std::uint8_t ore_at(std::uint32_t o, std::int32_t y) {
  const std::uint32_t k = o % 1000;
  if (y <= 14 && k < 4) return kBlockOreDiamond;
  if (y <= 24 && k < 6) return kBlockOreLapis;
  if (y <= 20 && k < 9) return kBlockOreRedstone;
  if (y <= 30 && k < 12) return kBlockOreGold;
  if (y <= 48 && k < 46) return kBlockOreIron;
  if (y <= 72 && k < 90) return kBlockOreCoal;
  if (y <= 96 && k < 28) {
    switch ((o >> 12) % 3) {
      case 0: return kBlockAndesite;
      case 1: return kBlockDiorite;
      default: return kBlockGranite;
    }
  }
  return kBlockStone;
}

struct Surface {
  std::uint8_t top;
  std::uint8_t filler;
  // Counts the top block too: depth 3 is one top cell over two cells of filler.
  std::int32_t depth;
};

Surface surface_of(const Salts& salts, Biome biome, std::int32_t x, std::int32_t z) {
  switch (biome) {
    case Biome::Ocean: {
      const std::uint32_t r = (fmix32((u32(x) + 31u * salts.ocean_floor) * 961u + u32(z)) >> 8) % 100;
      if (r < 20) return {kBlockGravel, kBlockStone, 2};
      if (r < 26) return {kBlockClay, kBlockSand, 3};
      return {kBlockSand, kBlockSandstone, 3};
    }
    case Biome::Beach:
    case Biome::Desert: return {kBlockSand, kBlockSandstone, 4};
    case Biome::Plains:
    case Biome::Forest: return {kBlockGrass, kBlockDirt, 3};
    case Biome::Snowy: return {kBlockSnowBlock, kBlockDirt, 3};
  }
  return {kBlockGrass, kBlockDirt, 3};
}

// Trees of neighbouring columns reach 3 blocks into this one, so the height and biome of a
// margin of 3 columns round the chunk are needed.
constexpr std::int32_t kMargin = 3;
constexpr std::int32_t kSpan = 16 + 2 * kMargin;

struct ColumnInfo {
  std::int32_t height;
  Biome biome;
};

using ColumnTable = std::array<ColumnInfo, kSpan * kSpan>;

void set_cell(Chunk& chunk, std::int32_t lx, std::int32_t y, std::int32_t lz, std::uint8_t id) {
  chunk.blocks[cell_index(lx, y, lz)] = id;
}

// Fills each column from y 0 to the ground or the sea level, whichever is higher, and leaves the
// cells above as they were. The order of the tests ranks the rules: bedrock, water, caves,
// surface, then rock. A cave can thus cut into the lowest filler of a deep surface but not into
// the top block.
void fill_ground(const Salts& salts, const ColumnTable& columns, Chunk& chunk) {
  const std::int32_t x0 = chunk.cx * 16;
  const std::int32_t z0 = chunk.cz * 16;
  Noise3Walker cave_a(salts.cave_a);
  Noise3Walker cave_b(salts.cave_b);
  for (std::int32_t lz = 0; lz < 16; ++lz) {
    for (std::int32_t lx = 0; lx < 16; ++lx) {
      const std::int32_t x = x0 + lx;
      const std::int32_t z = z0 + lz;
      const ColumnInfo& column = columns[(lz + kMargin) * kSpan + (lx + kMargin)];
      const std::int32_t h = column.height;
      const Surface surface = surface_of(salts, column.biome, x, z);
      // Uses the same salt, cell size and limit as the snowy test in biome_at, so ice on the sea
      // lines up with snow on land.
      const bool frozen = noise2(salts.temperature, 96, x, z) < 17000;
      const std::int32_t top_y = std::max(h, kSeaLevel);
      std::int32_t ore_pair = -1;
      std::uint32_t ore = 0;
      for (std::int32_t y = 0; y <= top_y; ++y) {
        std::uint8_t id = kBlockStone;
        if (y == 0) {
          id = kBlockBedrock;
        } else if (y > h) {
          id = (y == kSeaLevel && frozen) ? kBlockIce : kBlockWater;
        } else if (y >= 3 && y <= h - 3 && [&] {
                     // Both noises centre on 32768, and a cave runs where both are close to it,
                     // which gives tunnels rather than sheets. Only y 3 to h - 3 is tested, so the
                     // top three cells of a column stay closed.
                     const std::int32_t a = static_cast<std::int32_t>(cave_a.at(x, y, z)) - 32768;
                     const std::int32_t abs_a = a < 0 ? -a : a;
                     if (abs_a > 2999) return false;  // no cave whatever the second noise says
                     const std::int32_t c =
                         static_cast<std::int32_t>(cave_b.at(x + 97, y - 41, z - 23)) - 32768;
                     const std::int32_t abs_c = c < 0 ? -c : c;
                     // Both distances may be at most 2999 and one must be below 1600: 2500 with
                     // 1000 is carved, 2500 with 2000 is not.
                     return (abs_a < 1600 && abs_c <= 2999) || (abs_a <= 2999 && abs_c < 1600);
                   }()) {
          if (h >= 66 && y <= 6 &&
              fmix32(u32(x) * 961u + u32(y) * 31u + u32(z) + 29791u * salts.lava) % 7 == 0) {
            id = kBlockLava;
          } else if (h < kSeaLevel) {
            id = kBlockWater;
          } else {
            id = kBlockAir;
          }
        } else if (y == h) {
          id = surface.top;
        } else if (y >= h - surface.depth + 1) {
          id = surface.filler;
        } else {
          const std::uint32_t r = fmix32(29791u * salts.seed32 + 961u * u32(x) + 31u * u32(y) + u32(z));
          if (y <= 2) {
            id = r % 5 == 0 ? kBlockBedrock : kBlockStone;
          } else if (y > h - 8) {
            // For h = 70 and a surface depth of 3 this band is y 63 to 67, between filler and
            // ores; one cell in six is dirt and one in six gravel.
            const std::uint32_t m = r % 6;
            id = m == 0 ? kBlockDirt : m == 1 ? kBlockGravel : kBlockStone;
          } else {
            // Two cells of a column share one cluster.
            if ((y >> 1) != ore_pair) {
              ore_pair = y >> 1;
              ore = ore_hash(salts, x, y, z);
            }
            // Asked for each cell although the hash is shared, because the depth limits can split
            // a cluster: with k = 2, y = 14 is diamond and y = 15 is lapis.
            id = ore_at(ore, y);
          }
        }
        set_cell(chunk, lx, y, lz, id);
      }
    }
  }
}

void fill_plants(const Salts& salts, const ColumnTable& columns, Chunk& chunk) {
  const std::int32_t x0 = chunk.cx * 16;
  const std::int32_t z0 = chunk.cz * 16;
  for (std::int32_t lz = 0; lz < 16; ++lz) {
    for (std::int32_t lx = 0; lx < 16; ++lx) {
      const ColumnInfo& column = columns[(lz + kMargin) * kSpan + (lx + kMargin)];
      const Biome b = column.biome;
      if (b != Biome::Plains && b != Biome::Forest && b != Biome::Desert && b != Biome::Snowy) continue;
      const std::int32_t y = column.height + 1;
      if (y > 127 || chunk.blocks[cell_index(lx, y, lz)] != kBlockAir) continue;
      const std::uint32_t k = fmix32((u32(x0 + lx) + 31u * salts.plants) * 961u + u32(z0 + lz)) % 1000;
      std::uint8_t plant = kBlockAir;
      switch (b) {
        case Biome::Plains:
          // The cut-offs are cumulative: of 1000 values, 90 give tall grass, 10 a red flower, 8 a
          // yellow one, and the rest leave the cell bare.
          plant = k < 90 ? kBlockTallGrass : k < 100 ? kBlockFlowerRed : k < 108 ? kBlockFlowerYellow : kBlockAir;
          break;
        case Biome::Forest:
          plant = k < 150 ? kBlockTallGrass : k < 156 ? kBlockMushroom : k < 162 ? kBlockFlowerYellow : kBlockAir;
          break;
        case Biome::Desert: plant = k < 12 ? kBlockCactus : k < 40 ? kBlockDeadBush : kBlockAir; break;
        case Biome::Snowy: plant = k <= 39 ? kBlockDeadBush : kBlockAir; break;
        default: break;
      }
      if (plant != kBlockAir) set_cell(chunk, lx, y, lz, plant);
    }
  }
}

std::uint32_t tree_hash(const Salts& salts, std::int32_t x, std::int32_t z) {
  return fmix32((u32(x) + 31u * salts.trees) * 961u + u32(z));
}

// Writes the cells of one tree that fall inside `chunk`.
class TreeWriter {
 public:
  explicit TreeWriter(Chunk& chunk) : chunk_(chunk), x0_(chunk.cx * 16), z0_(chunk.cz * 16) {}

  // Overwrites what is there, such as a plant at the foot of the trunk or the leaves of another
  // tree, whereas leaves() fills only air.
  void log(std::int32_t x, std::int32_t y, std::int32_t z, std::uint8_t id) {
    if (inside(x, y, z)) chunk_.blocks[cell_index(x, y, z)] = id;
  }
  void leaves(std::int32_t x, std::int32_t y, std::int32_t z, std::uint8_t id) {
    if (!inside(x, y, z)) return;
    std::uint8_t& cell = chunk_.blocks[cell_index(x, y, z)];
    if (cell == kBlockAir) cell = id;
  }

 private:
  bool inside(std::int32_t x, std::int32_t y, std::int32_t z) const {
    return y >= 0 && y < kChunkHeight && x >= x0_ && x < x0_ + 16 && z >= z0_ && z < z0_ + 16;
  }

  Chunk& chunk_;
  std::int32_t x0_;
  std::int32_t z0_;
};

// Visits the margin too, since a tree rooted in a neighbouring chunk can hang leaves into this
// one; TreeWriter drops the cells outside. Columns are taken in rising x, then z, so where crowns
// meet, both chunks settle it in the same order.
void fill_trees(const Salts& salts, const ColumnTable& columns, Chunk& chunk) {
  const std::int32_t x0 = chunk.cx * 16;
  const std::int32_t z0 = chunk.cz * 16;
  TreeWriter out(chunk);
  for (std::int32_t sx = 0; sx < kSpan; ++sx) {
    for (std::int32_t sz = 0; sz < kSpan; ++sz) {
      const ColumnInfo& column = columns[sz * kSpan + sx];
      const Biome b = column.biome;
      if (b != Biome::Plains && b != Biome::Forest && b != Biome::Snowy) continue;
      const std::int32_t h = column.height;
      if (h < 64 || h > 96) continue;
      const std::int32_t x = x0 - kMargin + sx;
      const std::int32_t z = z0 - kMargin + sz;
      const std::uint32_t q = tree_hash(salts, x, z);
      const std::uint32_t chance = b == Biome::Forest ? 200 : b == Biome::Snowy ? 90 : 30;
      if (q % 1000 >= chance) continue;
      const std::uint32_t e = q & 0xffff;
      // A tree stands only if no column within 2 blocks has a lower 16-bit value, which thins out
      // crowds. Neighbours count whether or not they would grow a tree, so hashes alone decide and
      // no heights beyond the margin are needed. On a tie both stay.
      bool lowest = true;
      for (std::int32_t dx = -2; dx <= 2 && lowest; ++dx) {
        for (std::int32_t dz = -2; dz <= 2; ++dz) {
          if ((dx != 0 || dz != 0) && e > (tree_hash(salts, x + dx, z + dz) & 0xffff)) {
            lowest = false;
            break;
          }
        }
      }
      if (!lowest) continue;

      enum class Kind { Oak, Birch, Spruce } kind = Kind::Oak;
      std::int32_t trunk = 0;
      if (b == Biome::Forest && (q >> 13) % 5 == 0) {
        kind = Kind::Birch;
        trunk = 5 + static_cast<std::int32_t>((q >> 9) & 1);
      } else if (b == Biome::Snowy) {
        kind = Kind::Spruce;
        trunk = 6 + static_cast<std::int32_t>((q >> 9) % 3);
      } else {
        trunk = 4 + static_cast<std::int32_t>((q >> 9) % 3);
      }
      const std::uint8_t log = kind == Kind::Birch ? kBlockLogBirch : kind == Kind::Spruce ? kBlockLogSpruce : kBlockLogOak;
      const std::uint8_t leaf =
          kind == Kind::Birch ? kBlockLeavesBirch : kind == Kind::Spruce ? kBlockLeavesSpruce : kBlockLeavesOak;
      const std::int32_t t = h + trunk;
      for (std::int32_t y = h + 1; y <= t; ++y) out.log(x, y, z, log);

      const auto square = [&](std::int32_t y, std::int32_t radius, auto keep) {
        for (std::int32_t dx = -radius; dx <= radius; ++dx) {
          for (std::int32_t dz = -radius; dz <= radius; ++dz) {
            if (keep(dx, dz)) out.leaves(x + dx, y, z + dz, leaf);
          }
        }
      };
      const auto all = [](std::int32_t, std::int32_t) { return true; };
      if (kind == Kind::Spruce) {
        square(t - 1, 2, [](std::int32_t dx, std::int32_t dz) { return !(dx * dx == 4 && dz * dz == 4); });
        square(t - 2, 2, all);
        square(t - 3, 1, all);
        out.leaves(x, t + 1, z, leaf);
      } else {
        // The remainder takes the sign of x, so 3 is added to bring it into 0 to 2: x = -4 gives
        // -1, then 2.
        const std::int32_t m = ((x % 3) + 3) % 3;
        // A corner (|dx| = |dz| = 2) on the side `cut_dz` is left out.
        const auto without = [](std::int32_t cut_low, std::int32_t cut_high) {
          // Captures by value because the returned lambda outlives the parameters it reads. Each
          // flag removes the two corners on one z side of the square.
          return [=](std::int32_t dx, std::int32_t dz) {
            if (dx * dx != 4) return true;
            if (dz == -2) return !cut_low;
            if (dz == 2) return !cut_high;
            return true;
          };
        };
        square(t - 2, 2, without(m == 2, m == 1));
        square(t - 1, 2, without(m == 1, m == 0));
        square(t + 1, 1, all);
      }
    }
  }
}

}  // namespace

// Blends the hashes of the four lattice corners round (x, z), first along x and then along z, into
// a value from 0 to 65535. The cell size is in blocks and must be positive; a larger one gives
// broader features.
std::uint32_t noise2(std::uint32_t salt, std::int32_t cell, std::int32_t x, std::int32_t z) {
  const FloorDiv fx = floor_div(x, cell);
  const FloorDiv fz = floor_div(z, cell);
  const std::uint32_t base = (u32(fx.cell) + salt * 31u) * 961u + u32(fz.cell) + 717030u;
  const auto c00 = static_cast<std::int32_t>(corner_value(base));
  const auto c01 = static_cast<std::int32_t>(corner_value(base + 1));
  const auto c10 = static_cast<std::int32_t>(corner_value(base + 961));
  const auto c11 = static_cast<std::int32_t>(corner_value(base + 962));
  const std::uint32_t sx = smooth16(fraction16(fx.offset, cell));
  const std::uint32_t sz = smooth16(fraction16(fz.offset, cell));
  return static_cast<std::uint32_t>(lerp16(lerp16(c00, c10, sx), lerp16(c01, c11, sx), sz));
}

std::uint32_t noise3(std::uint32_t salt, std::int32_t x, std::int32_t y, std::int32_t z) {
  return Noise3Walker(salt).at(x, y, z);
}

// Sums in units of 1/65536 block. The base lies between 38 and 92, hills add up to 26 scaled by
// another noise, and detail shifts the result by up to 3 either way. With all four noises at 32768
// the sum is 65 + 6.5 + 0 = 71.5, which gives height 71.
std::int32_t surface_height(std::uint32_t seed32, std::int32_t x, std::int32_t z) {
  const std::int64_t a = noise2(terrain_salt(seed32, kSaltHills), 64, x, z);
  // Stretches the noise about its middle by roughly 1.4, so flat extremes become more common:
  // 65535 turns into 78641 and is cut back to 65535 in the next step. The product needs 64 bits.
  const std::int64_t p = (((a - 32768) * 91750) >> 16) + 32768;
  const std::int64_t hills = p < 0 ? 0 : std::min<std::int64_t>(p, 65535) * 26;
  const std::int64_t b = noise2(terrain_salt(seed32, kSaltBase), 256, x, z);
  const std::int64_t p2 = (((b - 32768) * 104858) >> 16) + 32768;
  const std::int64_t base = 38 * 65536 + (p2 < 0 ? 0 : 54 * std::min<std::int64_t>(p2, 65535));
  const std::int64_t c = noise2(terrain_salt(seed32, kSaltHillScale), 128, x, z);
  const std::int64_t d = noise2(terrain_salt(seed32, kSaltDetail), 16, x, z);
  const auto total = static_cast<std::int32_t>(((hills * c) >> 16) + 6 * d + base - 3 * 65536);
  return std::clamp(total / 65536, 4, 110);
}

// Height settles sea and shore first, so climate counts only from 64 up. Snowy is tested before
// forest, which makes cold, wet land snowy.
Biome biome_at(std::uint32_t seed32, std::int32_t x, std::int32_t z, std::int32_t height) {
  if (height <= 60) return Biome::Ocean;
  if (height <= 63) return Biome::Beach;
  const std::uint32_t t = noise2(terrain_salt(seed32, kSaltTemperature), 96, x, z);
  const std::uint32_t m = noise2(terrain_salt(seed32, kSaltHumidity), 128, x, z);
  if (t > 40000 && m < 28000) return Biome::Desert;
  if (t < 17000) return Biome::Snowy;
  if (m > 42000) return Biome::Forest;
  return Biome::Plains;
}

void generate_terrain(std::uint64_t seed, Chunk& chunk, ChunkLight light) {
  const Salts salts(terrain_seed32(seed));
  ColumnTable columns;
  const std::int32_t x0 = chunk.cx * 16 - kMargin;
  const std::int32_t z0 = chunk.cz * 16 - kMargin;
  for (std::int32_t sz = 0; sz < kSpan; ++sz) {
    for (std::int32_t sx = 0; sx < kSpan; ++sx) {
      const std::int32_t h = surface_height(salts.seed32, x0 + sx, z0 + sz);
      columns[sz * kSpan + sx] = {h, biome_at(salts.seed32, x0 + sx, z0 + sz, h)};
    }
  }
  fill_ground(salts, columns, chunk);
  fill_plants(salts, columns, chunk);
  fill_trees(salts, columns, chunk);
  summarize_column(chunk);
  if (light == ChunkLight::Own) light_chunk_alone(chunk);
}

void generate_chunk(World& world, std::int32_t cx, std::int32_t cz, ChunkLight light) {
  const ChunkKey key{cx, cz};
  // A chunk already in the world is left alone, so a repeated call neither discards its state nor
  // queues it again.
  if (world.chunks.contains(key)) return;
  std::unique_ptr<Chunk> chunk = new_chunk(cx, cz);
  generate_terrain(world.seed, *chunk, light);
  if (const ChunkEdits* edits = world.edits.find(key)) {
    for (const CellEdit cell : *edits) {
      chunk->blocks[cell.index] = cell.block;
      chunk->data[cell.index] = cell.data;
    }
    // The summary from generate_terrain was made before the edits, so it has to be taken again.
    summarize_column(*chunk);
  }
  world.chunks.insert(key, std::move(chunk));
  world.changed_chunks.push(key);
  // East, west, south, north.
  for (const ChunkKey neighbour : {ChunkKey{cx + 1, cz}, ChunkKey{cx - 1, cz}, ChunkKey{cx, cz + 1}, ChunkKey{cx, cz - 1}}) {
    // A neighbour that is already present has gained a chunk at its border and is marked as
    // changed; absent ones are skipped.
    if (world.chunks.contains(neighbour)) mark_chunk_changed(world, neighbour.cx, neighbour.cz);
  }
}

// Places up to six animals of one kind; fewer appear if the 80 attempts run out. The draws come
// from the seed in a fixed order, so adding or moving one changes the outcome for existing seeds.
void spawn_initial_animals(World& world) {
  Xorshift128Plus rng = seeded_rng(world.seed ^ 0x11, 0x1d, 0x65);

  const std::uint32_t pick = rng.next() % 115;
  const MobKind kind = pick < 30 ? MobKind::Pig : pick < 55 ? MobKind::Cow : pick < 75 ? MobKind::Sheep : MobKind::Chicken;
  const std::int32_t spawn_x = floor_to<std::int32_t>(world.spawn.x);
  const std::int32_t spawn_z = floor_to<std::int32_t>(world.spawn.z);

  constexpr int kAttempts = 80;
  constexpr int kAnimals = 6;
  constexpr float kCrowdReach = 1.5F;  // in x and in z from the cell centre
  int placed = 0;
  for (int attempt = 0; attempt < kAttempts && placed < kAnimals; ++attempt) {
    const std::int32_t dx = static_cast<std::int32_t>(rng.next() % 23) - 11;
    const std::int32_t dz = static_cast<std::int32_t>(rng.next() % 23) - 11;
    const std::int32_t distance = dx * dx + dz * dz;
    // Keeps a ring from 3 to 12 blocks out: (3, 0) gives 9 and is kept, (11, 11) gives 242 and is
    // dropped.
    if (distance < 9 || distance > 144) continue;
    const std::int32_t x = spawn_x + dx;
    const std::int32_t z = spawn_z + dz;
    if (chunk_at(world, x, z) == nullptr) continue;
    std::int32_t y0 = 0;
    for (std::int32_t y = kChunkHeight - 1; y >= 1; --y) {
      if (is_solid(block_at(world, x, y, z))) {
        y0 = y;
        break;
      }
    }
    // Also rejects a column in which nothing solid was found above y 0 unless its lowest cell is
    // solid. Water or a plant in either of the two cells above the ground is enough to refuse the
    // spot.
    if (y0 > 124 || !is_solid(block_at(world, x, y0, z)) || block_at(world, x, y0 + 1, z) != kBlockAir ||
        block_at(world, x, y0 + 2, z) != kBlockAir) {
      continue;
    }
    const float centre_x = static_cast<float>(x) + 0.5F;
    const float centre_z = static_cast<float>(z) + 0.5F;
    // A mob exactly 1.5 away (a saved position can be anywhere) is within reach too.
    const bool crowded = std::any_of(world.entities.begin(), world.entities.end(), [&](const Entity& other) {
      return other.kind.is_mob() && std::fabs(other.pos.x - centre_x) <= kCrowdReach &&
             std::fabs(other.pos.z - centre_z) <= kCrowdReach;
    });
    if (crowded) continue;

    const Vec3 at{centre_x, static_cast<float>(y0 + 1), centre_z};
    // The third animal placed is the young one, so none appears unless three find room.
    const bool young = placed == 2;
    Entity mob = young ? new_young_mob(kind, at) : new_mob(kind, at);
    mob.id = world.next_entity_id++;
    if (young) mob.breed_cool = 2400;
    if (kind == MobKind::Sheep) {
      // Wool colour times two: white 0, red 2, blue 4, black 6.
      const std::uint32_t roll = rng.next() % 100;
      // For sheep the owner field carries the wool colour: of 100 rolls 60 are white, 15 black, 13
      // red and 12 blue.
      mob.owner = roll < 60 ? 0 : roll < 75 ? 6 : roll < 88 ? 2 : 4;
    }
    world.entities.push_back(mob);
    ++placed;
  }
}

}  // namespace brelk
