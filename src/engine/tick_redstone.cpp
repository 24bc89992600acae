// Redstone: the redstone phase of the world step.
//
// Every cell of the batch is judged against the world as the step found it; the changes are
// applied together at the end, and each one queues its cell and its redstone neighbours
// again through set_block, so power moves one cell per step.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/tick.h"

namespace brelk {
namespace {

struct Offset {
  int dx, dy, dz;
};

// The six neighbours: down, up, north, south, west, east. A repeater's facing 0..3 names the
// last four.
constexpr std::array<Offset, 6> kNeighbours = {{{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}}};
constexpr std::size_t kFirstFacing = 2;

constexpr std::uint8_t kRepeaterPowered = 1;
constexpr std::uint8_t kLampLit = 1;
constexpr std::uint8_t kOpenFlag = 2;  // doors and fence gates

[[nodiscard]] const Offset& facing_of(std::uint8_t repeater_data) {
  return kNeighbours[kFirstFacing + ((repeater_data >> 2) & 3)];
}

[[nodiscard]] bool is_source(std::uint8_t block) {
  return block == kBlockRedstoneTorch || block == kBlockBlockRedstone;
}

// The block and data of a neighbour, computed in 64 bits; beyond the world it is air.
struct Cell {
  std::int64_t x, y, z;
  std::uint8_t block;
  std::uint8_t data;
};

[[nodiscard]] Cell neighbour(const World& world, BlockPos cell, const Offset& o) {
  const std::int64_t x = std::int64_t{cell.x} + o.dx;
  const std::int64_t y = std::int64_t{cell.y} + o.dy;
  const std::int64_t z = std::int64_t{cell.z} + o.dz;
  return {x, y, z, block_at_wide(world, x, y, z), data_at_wide(world, x, y, z)};
}

// Whether a repeater at (x, y, z) with this data points at the target cell.
[[nodiscard]] bool faces(std::int64_t x, std::int64_t y, std::int64_t z, std::uint8_t data, BlockPos target) {
  const Offset& f = facing_of(data);
  return x + f.dx == target.x && y + f.dy == target.y && z + f.dz == target.z;
}

[[nodiscard]] std::uint8_t power_of(const Cell& source, BlockPos target) {
  if (is_source(source.block)) return 15;
  if (source.block == kBlockRedstoneWire) return source.data & 15;
  if (source.block == kBlockRepeater && (source.data & kRepeaterPowered) != 0 &&
      faces(source.x, source.y, source.z, source.data, target)) {
    return 15;
  }
  return 0;
}

// The power a wire at `cell` would carry: one less than its strongest wire neighbour, or 15
// beside a source or a repeater pointing at it.
[[nodiscard]] std::uint8_t wire_power(const World& world, BlockPos cell) {
  std::uint8_t best = 0;
  for (const Offset& o : kNeighbours) {
    const Cell n = neighbour(world, cell, o);
    std::uint8_t given = 0;
    if (n.block == kBlockRedstoneWire) {
      given = (n.data & 15) > 0 ? static_cast<std::uint8_t>((n.data & 15) - 1) : 0;
    } else {
      given = power_of(n, cell);
    }
    best = std::max(best, given);
  }
  return best;
}

// Whether the cell behind a repeater powers it. Another repeater never does.
[[nodiscard]] bool repeater_input(const World& world, BlockPos cell, std::uint8_t data) {
  const Offset& f = facing_of(data);
  const Cell behind = neighbour(world, cell, Offset{-f.dx, -f.dy, -f.dz});
  if (is_source(behind.block)) return true;
  return behind.block == kBlockRedstoneWire && (behind.data & 15) > 0;
}

struct Change {
  BlockPos cell;
  std::uint8_t data = 0;
};

// The changes of one batch; the storage is kept from step to step.
std::vector<Change>& change_scratch() {
  thread_local std::vector<Change> changes;
  return changes;
}

[[nodiscard]] std::uint8_t with_flag(std::uint8_t data, std::uint8_t flag, bool on) {
  return static_cast<std::uint8_t>((data & ~flag) | (on ? flag : 0));
}

}  // namespace

std::uint8_t power_from(const World& world, BlockPos source, BlockPos target) {
  const Cell cell{source.x, source.y, source.z, block_at(world, source.x, source.y, source.z),
                  data_at(world, source.x, source.y, source.z)};
  return power_of(cell, target);
}

std::uint8_t redstone_power_at(const World& world, BlockPos cell) {
  std::uint8_t best = 0;
  for (const Offset& o : kNeighbours) best = std::max(best, power_of(neighbour(world, cell, o), cell));
  return best;
}

void redstone_phase(World& world, std::span<const BlockPos> batch) {
  std::vector<Change>& changes = change_scratch();
  changes.clear();
  for (const BlockPos cell : batch) {
    const std::uint8_t block = block_at(world, cell.x, cell.y, cell.z);
    const std::uint8_t data = data_at(world, cell.x, cell.y, cell.z);
    switch (block) {
      case kBlockDoorWood:
      case kBlockFenceGate: {
        const bool powered = redstone_power_at(world, cell) != 0;
        const bool open = (data & kOpenFlag) != 0;
        // A gate opened by hand stays open while its timer runs; the timer closes it.
        const bool held_open = block == kBlockFenceGate && open && world.gate_timers.contains(cell);
        if (powered != open && !held_open) changes.push_back({cell, with_flag(data, kOpenFlag, powered)});
        break;
      }
      case kBlockLamp: {
        const bool powered = redstone_power_at(world, cell) != 0;
        if (powered != ((data & kLampLit) != 0)) changes.push_back({cell, with_flag(data, kLampLit, powered)});
        break;
      }
      case kBlockRedstoneWire: {
        const std::uint8_t power = wire_power(world, cell);
        if (power != (data & 15)) changes.push_back({cell, power});
        break;
      }
      case kBlockRepeater: {
        const bool powered = repeater_input(world, cell, data);
        if (powered != ((data & kRepeaterPowered) != 0)) {
          changes.push_back({cell, with_flag(data, kRepeaterPowered, powered)});
        }
        break;
      }
      default:
        break;
    }
  }
  for (const Change& change : changes) {
    const BlockPos c = change.cell;
    set_block(world, c.x, c.y, c.z, block_at(world, c.x, c.y, c.z), change.data);
  }
}

}  // namespace brelk
