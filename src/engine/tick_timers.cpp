// Block timers, trampling and nests: fence gates that close again, snow and thin ice under
// players, nest discovery and hatching.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/number.h"
#include "engine/chunk.h"
#include "engine/room.h"
#include "engine/tick.h"
#include "engine/world.h"

namespace brelk {
namespace {

// Lists the timer and nest phases rebuild every step. They keep their capacity, so a steady
// world allocates nothing here. One set per thread, like the world step's batches.
struct TimerScratch {
  std::vector<BlockPos> keys;
  std::vector<BlockPos> closing;
  std::vector<BlockPos> footprint;
  std::vector<BlockPos> removed;
  std::vector<BlockPos> hatching;
};

TimerScratch& timer_scratch() {
  thread_local TimerScratch scratch;
  return scratch;
}

// A player box is 0.6 wide and covers two cells per axis at most; a wider box read from a
// save file still presses no more than this many cells per axis.
constexpr std::int64_t kMaxFootprintSpan = 4;

// The cells just below the feet of every player standing on the ground, each once, players
// in entity-list order and within a player x outermost, then z.
void player_footprint(const World& world, std::vector<BlockPos>& cells) {
  cells.clear();
  for (const Entity& entity : world.entities) {
    if (entity.kind != EntityKind::Player || !entity.on_ground) continue;
    const float half = entity.width / 2;
    const auto y = floor_to<std::int64_t>(entity.pos.y - 1.0F / 1024);
    const auto x0 = floor_to<std::int64_t>(entity.pos.x - half);
    const auto z0 = floor_to<std::int64_t>(entity.pos.z - half);
    const std::int64_t x1 = std::min(floor_to<std::int64_t>(entity.pos.x + half - 0.001F), x0 + kMaxFootprintSpan - 1);
    const std::int64_t z1 = std::min(floor_to<std::int64_t>(entity.pos.z + half - 0.001F), z0 + kMaxFootprintSpan - 1);
    if (y < 0 || y >= kChunkHeight) continue;
    for (std::int64_t x = x0; x <= x1; ++x) {
      for (std::int64_t z = z0; z <= z1; ++z) {
        if (!std::in_range<std::int32_t>(x) || !std::in_range<std::int32_t>(z)) continue;
        const BlockPos cell{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(z)};
        if (std::find(cells.begin(), cells.end(), cell) == cells.end()) cells.push_back(cell);
      }
    }
  }
}

// The centre of a cell raised by `lift`, where the effects of its block are shown.
Vec3 cell_point(BlockPos cell, float lift) {
  return Vec3{static_cast<float>(cell.x) + 0.5F, static_cast<float>(cell.y) + lift, static_cast<float>(cell.z) + 0.5F};
}

}  // namespace

void start_block_timer(std::unordered_map<BlockPos, std::uint16_t, KeyedHasher>& timers, BlockPos cell) {
  timers[cell] = kGateOpenTicks;
}

void fence_gate_timers(World& world) {
  TimerScratch& scratch = timer_scratch();
  scratch.keys.clear();
  scratch.closing.clear();
  for (const auto& [cell, ticks] : world.gate_timers) scratch.keys.push_back(cell);
  // Each entry is decided on its own, so the map's order does not matter here.
  for (const BlockPos cell : scratch.keys) {
    const bool open_gate = block_at(world, cell.x, cell.y, cell.z) == kBlockFenceGate &&
                           (data_at(world, cell.x, cell.y, cell.z) & 2) != 0;
    auto entry = world.gate_timers.find(cell);
    if (!open_gate) {
      world.gate_timers.erase(entry);
    } else if (entry->second > 1) {
      entry->second -= 1;
    } else {
      scratch.closing.push_back(cell);
    }
  }
  for (const BlockPos cell : scratch.closing) {
    world.gate_timers.erase(cell);
    // Closing the gate queues it for the redstone phase (set_block does), so a gate that is
    // still powered opens again in the next step.
    const auto data = static_cast<std::uint8_t>(data_at(world, cell.x, cell.y, cell.z) & ~2u);
    set_block(world, cell.x, cell.y, cell.z, kBlockFenceGate, data);
  }
}

void press_snow_layers(World& world) {
  TimerScratch& scratch = timer_scratch();
  player_footprint(world, scratch.footprint);
  for (const BlockPos cell : scratch.footprint) {
    if (block_at(world, cell.x, cell.y, cell.z) != kBlockSnowLayer) continue;
    const auto layers = static_cast<std::uint8_t>(data_at(world, cell.x, cell.y, cell.z) & 7);
    if (layers < 2) continue;
    set_block(world, cell.x, cell.y, cell.z, kBlockSnowLayer, static_cast<std::uint8_t>(layers - 1));
    push_fx(world, FxRecord{.kind = FxRecord::Place, .block = kBlockSnowLayer, .at = cell_point(cell, 0.08F)});
  }
}

void crack_thin_ice(World& world) {
  TimerScratch& scratch = timer_scratch();
  player_footprint(world, scratch.footprint);
  for (const BlockPos cell : scratch.footprint) {
    if (block_at(world, cell.x, cell.y, cell.z) != kBlockThinIce) continue;
    const auto strength = static_cast<std::uint8_t>(data_at(world, cell.x, cell.y, cell.z) & 7);
    std::uint8_t& counter = world.thin_ice[cell];
    const std::uint8_t before = counter;
    if (counter < 255) counter += 1;
    const Vec3 at = cell_point(cell, 0.15F);
    if (before % 2 == 1) push_fx(world, FxRecord{.kind = FxRecord::Break, .block = kBlockThinIce, .at = at});
    if (counter >= 8 - 2 * std::min<int>(strength, 3)) {
      world.thin_ice.erase(cell);
      set_block(world, cell.x, cell.y, cell.z, kBlockPuddle, strength);
      push_fx(world, FxRecord{.kind = FxRecord::Splash, .at = at});
    }
  }
}

bool add_egg(World& world, BlockPos cell) {
  if (block_at(world, cell.x, cell.y, cell.z) != kBlockNest) return false;
  Nest& nest = world.nests[cell];
  if (nest.eggs >= kNestEggs) return false;
  nest.eggs += 1;
  if (nest.timer == 0) nest.timer = kHatchSteps;
  return true;
}

bool take_egg(World& world, BlockPos cell) {
  const auto found = world.nests.find(cell);
  if (found == world.nests.end() || found->second.eggs == 0) return false;
  Nest& nest = found->second;
  nest.eggs -= 1;
  if (nest.eggs == 0) nest.timer = 0;
  return true;
}

void discover_nests(World& world) {
  for (const auto& entry : world.edits) {
    for (const CellEdit edit : *entry.value) {
      if (edit.block != kBlockNest) continue;
      // The column key is the cell's x >> 4, so the world coordinates fit 32 bits.
      const BlockPos cell{static_cast<std::int32_t>(std::int64_t{entry.key.cx} * 16 + (edit.index & 15)),
                          static_cast<std::int32_t>(edit.index >> 8),
                          static_cast<std::int32_t>(std::int64_t{entry.key.cz} * 16 + ((edit.index >> 4) & 15))};
      world.nests.try_emplace(cell);
    }
  }
}

void warm_nests(World& world) {
  if (world.nests.empty()) return;
  TimerScratch& scratch = timer_scratch();
  scratch.keys.clear();
  scratch.removed.clear();
  scratch.hatching.clear();
  for (const auto& [cell, nest] : world.nests) scratch.keys.push_back(cell);
  // The map's order changes from run to run; hatching goes by position.
  std::sort(scratch.keys.begin(), scratch.keys.end());
  for (const BlockPos cell : scratch.keys) {
    if (block_at(world, cell.x, cell.y, cell.z) != kBlockNest) {
      scratch.removed.push_back(cell);
      continue;
    }
    Nest& nest = world.nests.find(cell)->second;
    const bool warm = near_warmth(world, cell_point(cell, 0.5F));
    if (nest.eggs == 0) {
      nest.timer = 0;
    } else if (nest.timer == 0) {
      nest.timer = kHatchSteps;
    } else if (warm) {
      nest.timer -= 1;
      if (nest.timer == 0) scratch.hatching.push_back(cell);
    }
  }
  for (const BlockPos cell : scratch.removed) world.nests.erase(cell);
  std::size_t mobs = mob_count(world);
  for (const BlockPos cell : scratch.hatching) {
    Nest& nest = world.nests.find(cell)->second;
    if (mobs >= kMaxMobs) {
      nest.timer = kHatchRetrySteps;
      continue;
    }
    Entity chick = newborn_mob(MobKind::Chicken, cell_point(cell, 0.6F));
    chick.id = world.next_entity_id++;
    world.entities.push_back(chick);
    mobs += 1;
    const std::uint8_t eggs = nest.eggs;
    nest.eggs = eggs > 0 ? static_cast<std::uint8_t>(eggs - 1) : 0;
    nest.timer = eggs > 1 ? kHatchSteps : 0;
  }
}

}  // namespace brelk
