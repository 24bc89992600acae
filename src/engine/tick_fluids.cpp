// Water and lava: the fluid phase of the world step.
//
// A fluid cell's data holds its level in bits 0-2 (0 at the feed, higher farther away) and
// the falling flag in bit 3 (fed from above). Every change of a fluid cell queues it and its
// neighbours again (set_block does that), so a spreading front advances one cell per
// evaluation: per step for water, every second step for lava.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "engine/tick.h"

namespace brelk {
namespace {

constexpr std::uint8_t kFallingFlag = 8;

[[nodiscard]] bool is_fluid(std::uint8_t id) { return id == kBlockWater || id == kBlockLava; }

[[nodiscard]] bool in_height(std::int64_t y) { return y >= 0 && y < kChunkHeight; }

// The side neighbours in the order the feed rules read them.
struct Side {
  int dx, dz;
};
constexpr std::array<Side, 4> kSides = {{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};

// Fluid data for a level and a status that feeds.
[[nodiscard]] std::uint8_t fluid_data(FluidFeed feed) {
  return static_cast<std::uint8_t>(feed.level | (feed.status == FluidFeed::Falling ? kFallingFlag : 0));
}

[[nodiscard]] bool odd_step(const World& world) { return world.time % 2 != 0; }

}  // namespace

std::uint8_t max_fluid_level(std::uint8_t kind) { return kind == kBlockLava ? 3 : 7; }

FluidFeed fluid_level(const World& world, BlockPos cell, std::uint8_t kind) {
  const std::int64_t x = cell.x;
  const std::int64_t y = cell.y;
  const std::int64_t z = cell.z;
  bool found = false;
  int best = 0;
  if (in_height(y + 1) && block_at_wide(world, x, y + 1, z) == kind) {
    found = true;
    best = data_at_wide(world, x, y + 1, z) & 7;
    if (y >= 2) {
      const std::uint8_t below = block_at_wide(world, x, y - 1, z);
      if (below == kBlockAir || below == kind) {
        return {static_cast<std::uint8_t>(best), FluidFeed::Falling};
      }
    }
  }
  if (in_height(y)) {
    for (const Side& side : kSides) {
      const std::int64_t nx = x + side.dx;
      const std::int64_t nz = z + side.dz;
      if (block_at_wide(world, nx, y, nz) != kind) continue;
      const std::uint8_t data = data_at_wide(world, nx, y, nz);
      if ((data & kFallingFlag) != 0) continue;
      const int candidate = (data & 7) + 1;
      best = found ? std::min(best, candidate) : candidate;
      found = true;
    }
  }
  if (!found || best > max_fluid_level(kind)) return {static_cast<std::uint8_t>(found ? best : 0), FluidFeed::Unfed};
  return {static_cast<std::uint8_t>(best), FluidFeed::Fed};
}

namespace {

// The six neighbours in the order lava_nearby and quench_lava visit them: above, below,
// then the sides (which only exist while the cell itself is in the world).
struct Offset {
  int dx, dy, dz;
};
constexpr std::array<Offset, 6> kNeighbours = {{{0, 1, 0}, {0, -1, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}}};

template <class Visit>
void for_each_neighbour(BlockPos cell, Visit visit) {
  for (const Offset& o : kNeighbours) {
    if (o.dy == 0 && !in_height(cell.y)) continue;
    const std::int64_t nx = std::int64_t{cell.x} + o.dx;
    const std::int64_t ny = std::int64_t{cell.y} + o.dy;
    const std::int64_t nz = std::int64_t{cell.z} + o.dz;
    if (!in_height(ny) || nx != static_cast<std::int32_t>(nx) || nz != static_cast<std::int32_t>(nz)) continue;
    if (!visit(BlockPos{static_cast<std::int32_t>(nx), static_cast<std::int32_t>(ny), static_cast<std::int32_t>(nz)})) {
      return;
    }
  }
}

}  // namespace

bool lava_nearby(const World& world, BlockPos cell) {
  bool found = false;
  for_each_neighbour(cell, [&](BlockPos n) {
    found = block_at(world, n.x, n.y, n.z) == kBlockLava;
    return !found;
  });
  return found;
}

bool quench_lava(World& world, BlockPos cell) {
  bool turned = false;
  for_each_neighbour(cell, [&](BlockPos n) {
    if (block_at(world, n.x, n.y, n.z) != kBlockLava) return true;
    const bool source = (data_at(world, n.x, n.y, n.z) & 15) == 0;
    const bool fluid_above = n.y < kChunkHeight - 1 && is_fluid(block_at(world, n.x, n.y + 1, n.z));
    set_block(world, n.x, n.y, n.z, source && !fluid_above ? kBlockObsidian : kBlockCobblestone, 0);
    queue_block_update(world, n.x, n.y, n.z);
    turned = true;
    return true;
  });
  return turned;
}

void fluid_phase(World& world, std::span<const BlockPos> batch) {
  for (const BlockPos cell : batch) {
    const std::uint8_t block = block_at(world, cell.x, cell.y, cell.z);
    if (is_fluid(block)) {
      const std::uint8_t data = data_at(world, cell.x, cell.y, cell.z);
      if (block == kBlockLava && odd_step(world)) {
        world.pending_updates.push_back(cell);
        continue;
      }
      if (block == kBlockWater && quench_lava(world, cell)) {
        world.pending_updates.push_back(cell);
        continue;
      }
      const bool under_fluid =
          cell.y < kChunkHeight - 1 && is_fluid(block_at(world, cell.x, cell.y + 1, cell.z));
      const FluidFeed feed = fluid_level(world, cell, block);
      if ((data & 15) == 0 && !under_fluid) {
        // A source keeps itself; while nothing of its kind lies beside it, it keeps asking.
        if (feed.status == FluidFeed::Unfed) queue_block_update(world, cell.x, cell.y, cell.z);
        continue;
      }
      const std::uint8_t level = data & 7;
      const bool falling = (data & kFallingFlag) != 0;
      if (feed.status == FluidFeed::Unfed || feed.level > level) {
        set_block(world, cell.x, cell.y, cell.z, kBlockAir, 0);
        queue_block_update(world, cell.x, cell.y, cell.z);
      } else if (feed.level < level || (feed.status == FluidFeed::Falling) != falling) {
        set_block(world, cell.x, cell.y, cell.z, block, fluid_data(feed));
        queue_block_update(world, cell.x, cell.y, cell.z);
      }
    } else if (block == kBlockAir) {
      const FluidFeed water = fluid_level(world, cell, kBlockWater);
      if (water.status != FluidFeed::Unfed) {
        if (lava_nearby(world, cell)) {
          // The water hardens the lava and stays out of this cell for now.
          quench_lava(world, cell);
        } else {
          set_block(world, cell.x, cell.y, cell.z, kBlockWater, fluid_data(water));
        }
        queue_block_update(world, cell.x, cell.y, cell.z);
      } else if (odd_step(world)) {
        if (lava_nearby(world, cell)) world.pending_updates.push_back(cell);
      } else {
        const FluidFeed lava = fluid_level(world, cell, kBlockLava);
        if (lava.status != FluidFeed::Unfed) {
          set_block(world, cell.x, cell.y, cell.z, kBlockLava, fluid_data(lava));
          queue_block_update(world, cell.x, cell.y, cell.z);
        }
      }
    }
  }
}

}  // namespace brelk
