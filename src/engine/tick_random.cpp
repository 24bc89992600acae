// Random block ticks: the slow changes of the landscape.
//
// Every step visits 24 random cells of each loaded column. The draws come from a generator
// rebuilt per column from the seed, the column and the time, so the same world at the same
// time changes the same way in every run.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "engine/tick.h"

namespace brelk {
namespace {

constexpr int kVisitsPerColumn = 24;
constexpr std::uint8_t kWetFlag = 8;
constexpr std::uint8_t kRipe = 7;
constexpr int kGrowthLight = 9;
constexpr int kMaxReedHeight = 3;

// One column to visit in this step.
struct Column {
  ChunkKey key;
  const Chunk* chunk;
};

// The columns of one step, kept from step to step so the visit allocates nothing.
std::vector<Column>& column_scratch() {
  thread_local std::vector<Column> columns;
  return columns;
}

// The generator of one column's visits in this step.
[[nodiscard]] Xorshift128Plus column_rng(const World& world, ChunkKey key) {
  return seeded_rng(static_cast<std::uint64_t>(std::int64_t{key.cx}) ^ world.seed,
                    static_cast<std::uint64_t>(std::int64_t{key.cz}), world.time);
}

// The visits of one column as its generator gives them when no visited cell takes draws of
// its own (almost always): each visit's cell in the column and the generator as the visit's
// three draws leave it.
struct Plan {
  struct Visit {
    std::uint8_t x, z, y;
    Xorshift128Plus after;
  };
  std::array<Visit, kVisitsPerColumn> visits;
};

// Draws the plan of `column` and asks the memory for the cells it will read: those in the
// layers the column's summary says may hold a block that random ticks act on (the visit
// reads no other cell). Drawn while the column before is visited, the scattered loads of a
// column overlap instead of each waiting for the last.
void plan_visits(const World& world, const Column& column, Plan& plan) {
  Xorshift128Plus rng = column_rng(world, column.key);
  for (Plan::Visit& visit : plan.visits) {
    visit.x = static_cast<std::uint8_t>(rng.next() & 15);
    visit.z = static_cast<std::uint8_t>(rng.next() & 15);
    visit.y = static_cast<std::uint8_t>(rng.next() & 127);
    visit.after = rng;
    if (column.chunk->summary.ticking.has(visit.y)) {
      __builtin_prefetch(&column.chunk->blocks[cell_index(visit.x, visit.y, visit.z)]);
    }
  }
}

// The brighter of the sky and block light of a cell.
[[nodiscard]] int light_level(const World& world, std::int64_t x, std::int64_t y, std::int64_t z) {
  std::uint8_t packed = 0xF0;
  if (y >= 0 && y < kChunkHeight && x == static_cast<std::int32_t>(x) && z == static_cast<std::int32_t>(z)) {
    packed = light_at(world, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(z));
  }
  return std::max(packed >> 4, packed & 15);
}

[[nodiscard]] bool is_log(std::uint8_t block) {
  return block == kBlockLogOak || block == kBlockLogBirch || block == kBlockLogSpruce;
}

// One visited cell: where it is and what it held when the visit read it.
struct Visit {
  std::int32_t x, y, z;
  std::uint8_t block, data;
};

void set_cell(World& world, std::int64_t x, std::int64_t y, std::int64_t z, std::uint8_t id, std::uint8_t data) {
  if (x != static_cast<std::int32_t>(x) || z != static_cast<std::int32_t>(z)) return;
  set_block(world, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(z), id, data);
}

void leaf_rule(World& world, const Visit& v, Xorshift128Plus& rng) {
  for (std::int64_t dx = -2; dx <= 2; ++dx) {
    for (std::int64_t dy = -2; dy <= 2; ++dy) {
      for (std::int64_t dz = -2; dz <= 2; ++dz) {
        if (is_log(block_at_wide(world, v.x + dx, v.y + dy, v.z + dz))) return;
      }
    }
  }
  if (rng.next() % 3 != 0) return;
  set_block(world, v.x, v.y, v.z, kBlockAir, 0);
  if ((rng.next() & 7) != 0) return;
  if (const auto sapling = make_stack(kBlockSapling, 1)) {
    spawn_dropped_item(world, *sapling,
                       Vec3{static_cast<float>(v.x) + 0.5F, static_cast<float>(v.y) + 0.5F, static_cast<float>(v.z) + 0.5F});
  }
}

void fall_rule(World& world, const Visit& v) {
  if (v.y <= 1) return;
  std::int32_t landing = 1;
  for (std::int32_t y = v.y - 1; y >= 1; --y) {
    if (block_at(world, v.x, y, v.z) != kBlockAir) {
      landing = y + 1;
      break;
    }
  }
  if (landing == v.y) return;
  set_block(world, v.x, v.y, v.z, kBlockAir, 0);
  set_block(world, v.x, landing, v.z, v.block, v.data);
}

void sapling_rule(World& world, const Visit& v, Xorshift128Plus& rng) {
  const std::uint8_t ground = block_at_wide(world, v.x, std::int64_t{v.y} - 1, v.z);
  if (ground != kBlockDirt && ground != kBlockGrass) return;
  if ((rng.next() & 7) != 0) return;
  const std::int64_t height = 4 + (rng.next() & 1);
  const std::int64_t top = v.y + height;
  if (top > 125) return;
  for (std::int64_t y = v.y + 1; y <= top; ++y) {
    if (block_at_wide(world, v.x, y, v.z) != kBlockAir) return;
  }
  for (std::int64_t y = v.y; y <= top; ++y) set_cell(world, v.x, y, v.z, kBlockLogOak, 0);
  struct Layer {
    std::int64_t dy;
    std::int64_t radius;
  };
  constexpr Layer kLayers[] = {{-3, 2}, {-2, 2}, {-1, 1}, {0, 1}};
  for (const Layer& layer : kLayers) {
    const std::int64_t y = top + layer.dy;
    for (std::int64_t dx = -layer.radius; dx <= layer.radius; ++dx) {
      for (std::int64_t dz = -layer.radius; dz <= layer.radius; ++dz) {
        const bool corner = layer.radius == 2 && (dx == -2 || dx == 2) && (dz == -2 || dz == 2);
        // A corner takes its draw whatever stands there.
        if (corner && rng.next() % 3 != 0) continue;
        const std::int64_t x = v.x + dx;
        const std::int64_t z = v.z + dz;
        if (block_at_wide(world, x, y, z) == kBlockAir) set_cell(world, x, y, z, kBlockLeavesOak, 0);
      }
    }
  }
}

void farmland_rule(World& world, const Visit& v) {
  const std::uint8_t above = block_at_wide(world, v.x, std::int64_t{v.y} + 1, v.z);
  if (above != kBlockAir && above != kBlockWheat) {
    if (is_solid(above)) set_block(world, v.x, v.y, v.z, kBlockDirt, 0);
    return;
  }
  if ((v.data & kWetFlag) != 0 && !precipitating(world)) {
    set_block(world, v.x, v.y, v.z, kBlockFarmland, static_cast<std::uint8_t>(v.data & ~kWetFlag));
  }
}

void grass_rule(World& world, const Visit& v, Xorshift128Plus& rng) {
  if ((v.data & kWetFlag) != 0 && !precipitating(world)) {
    set_block(world, v.x, v.y, v.z, kBlockGrass, static_cast<std::uint8_t>(v.data & ~kWetFlag));
    return;
  }
  const std::int64_t up = std::int64_t{v.y} + 1;
  const std::uint8_t above = block_at_wide(world, v.x, up, v.z);
  if (above != kBlockAir && block_info(above).opaque) {
    set_block(world, v.x, v.y, v.z, kBlockDirt, 0);
    return;
  }
  if (rng.next() % 6 != 0) return;
  if (light_level(world, v.x, up, v.z) < kGrowthLight) return;
  struct Side {
    int dx, dz;
  };
  constexpr Side kSides[] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  const Side side = kSides[rng.next() & 3];
  const std::int64_t x = std::int64_t{v.x} + side.dx;
  const std::int64_t z = std::int64_t{v.z} + side.dz;
  if (block_at_wide(world, x, v.y, z) == kBlockDirt && block_at_wide(world, x, up, z) == kBlockAir &&
      light_level(world, x, up, z) >= kGrowthLight) {
    set_cell(world, x, v.y, z, kBlockGrass, 0);
  }
}

void reed_rule(World& world, const Visit& v, Xorshift128Plus& rng) {
  if (block_at_wide(world, v.x, std::int64_t{v.y} + 1, v.z) != kBlockAir) return;
  std::int32_t bottom = v.y;
  while (bottom > 0 && block_at(world, v.x, bottom - 1, v.z) == kBlockReed) --bottom;
  const std::int32_t height = v.y - bottom + 1;
  if (height >= kMaxReedHeight) return;
  if (rng.next() % 3 != 0) return;
  set_block(world, v.x, v.y + 1, v.z, kBlockReed, 0);
  set_block(world, v.x, bottom, v.z, kBlockReed, static_cast<std::uint8_t>(height));
}

void wheat_rule(World& world, const Visit& v, Xorshift128Plus& rng) {
  if ((v.data & 7) == kRipe) return;
  const std::int64_t below = std::int64_t{v.y} - 1;
  if (block_at_wide(world, v.x, below, v.z) != kBlockFarmland) return;
  if (light_level(world, v.x, v.y, v.z) < kGrowthLight) return;
  const bool watered = precipitating(world) || (data_at_wide(world, v.x, below, v.z) & kWetFlag) != 0;
  const std::uint32_t mask = watered ? 1 : 3;
  if ((rng.next() & mask) == 0) set_block(world, v.x, v.y, v.z, kBlockWheat, static_cast<std::uint8_t>(v.data + 1));
}

}  // namespace

void random_tick_cell(World& world, BlockPos cell, Xorshift128Plus& rng) {
  const Visit v{cell.x, cell.y, cell.z, block_at(world, cell.x, cell.y, cell.z), data_at(world, cell.x, cell.y, cell.z)};
  switch (v.block) {
    case kBlockLeavesOak:
    case kBlockLeavesBirch:
    case kBlockLeavesSpruce:
      leaf_rule(world, v, rng);
      break;
    case kBlockSand:
    case kBlockGravel:
      fall_rule(world, v);
      break;
    case kBlockSapling:
      sapling_rule(world, v, rng);
      break;
    case kBlockFarmland:
      farmland_rule(world, v);
      break;
    case kBlockGrass:
      grass_rule(world, v, rng);
      break;
    case kBlockReed:
      reed_rule(world, v, rng);
      break;
    case kBlockWheat:
      wheat_rule(world, v, rng);
      break;
    default:
      break;  // random_ticked lets no other block through
  }
}

void random_ticks(World& world) {
  std::vector<Column>& columns = column_scratch();
  columns.clear();
  for (const auto& entry : world.chunks) {
    columns.push_back(Column{entry.key, entry.value.get()});
    // Every column's summary is read first; their loads overlap here.
    __builtin_prefetch(&entry.value->summary.ticking);
  }
  std::sort(columns.begin(), columns.end(), [](const Column& a, const Column& b) { return a.key < b.key; });
  std::array<Plan, 2> plans;
  if (!columns.empty()) plan_visits(world, columns.front(), plans[0]);
  for (std::size_t at = 0; at < columns.size(); ++at) {
    const Plan& plan = plans[at % 2];
    if (at + 1 < columns.size()) plan_visits(world, columns[at + 1], plans[(at + 1) % 2]);
    const ChunkKey key = columns[at].key;
    // Columns are never removed during the step, so the pointer stays valid; the rules
    // change cells only through set_block.
    const Chunk* chunk = columns[at].chunk;
    // The plan holds until a rule takes draws; from then on the visits draw from the
    // generator as that rule left it.
    bool planned = true;
    Xorshift128Plus rng;
    for (const Plan::Visit& visit : plan.visits) {
      std::int64_t x = visit.x;
      std::int64_t z = visit.z;
      std::int32_t y = visit.y;
      if (!planned) {
        x = rng.next() & 15;
        z = rng.next() & 15;
        y = static_cast<std::int32_t>(rng.next() & 127);
      }
      x += std::int64_t{key.cx} * 16;
      z += std::int64_t{key.cz} * 16;
      // A column at the edge of the coordinate range has cells beyond it; those are no cells.
      if (x != static_cast<std::int32_t>(x) || z != static_cast<std::int32_t>(z)) continue;
      // A layer without such a block needs no read; the summary is read afresh for every
      // visit, as a rule's set_block may have widened it.
      if (!chunk->summary.ticking.has(y)) continue;
      const BlockPos cell{static_cast<std::int32_t>(x), y, static_cast<std::int32_t>(z)};
      if (!random_ticked(chunk->blocks[cell_index(cell.x, cell.y, cell.z)])) continue;
      if (planned) rng = visit.after;
      random_tick_cell(world, cell, rng);
      if (planned && rng != visit.after) planned = false;
    }
  }
}

}  // namespace brelk
