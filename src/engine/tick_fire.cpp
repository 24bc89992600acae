// Fire: the fire phase of the world step.
//
// A fire is a record in the world's fire list; its block stays as it is until the fire has
// burnt down, then turns to air and the fire may climb to the block above. Rain on a fire
// open to the sky shortens it thirteenfold.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/room.h"
#include "engine/tick.h"

namespace brelk {
namespace {

constexpr std::uint16_t kFireSteps = 100;
constexpr std::uint16_t kRainLoss = 13;
constexpr std::uint16_t kFlameEvery = 20;

// Fires that burnt out in this step, in the order they did. The storage is kept.
std::vector<BlockPos>& burnt_scratch() {
  thread_local std::vector<BlockPos> burnt;
  return burnt;
}

[[nodiscard]] Vec3 fire_point(const Fire& fire, float height) {
  return Vec3{static_cast<float>(fire.x) + 0.5F, static_cast<float>(fire.y) + height,
              static_cast<float>(fire.z) + 0.5F};
}

}  // namespace

bool flammable(std::uint8_t block) {
  return (block >= kBlockLogOak && block <= kBlockLeavesSpruce) || block == kBlockCraftingTable ||
         block == kBlockChest || (block >= kBlockBookshelf && block <= kBlockDoorWoodTop) ||
         block == kBlockFenceOak || block == kBlockBed || (block >= kBlockFenceGate && block <= kBlockNest);
}

bool covered_above(const World& world, BlockPos cell) {
  for (std::int64_t up = 1; up <= 3; ++up) {
    const std::int64_t y = std::int64_t{cell.y} + up;
    if (y >= kChunkHeight) return false;
    const std::uint8_t block = block_at_wide(world, cell.x, y, cell.z);
    if (!flammable(block) && block_info(block).full_face) return true;
  }
  return false;
}

void ignite(World& world, BlockPos cell) {
  if (world.fires.size() >= kMaxFires) return;
  if (!flammable(block_at(world, cell.x, cell.y, cell.z))) return;
  const auto burning = [&](const Fire& f) { return f.x == cell.x && f.y == cell.y && f.z == cell.z; };
  if (std::any_of(world.fires.begin(), world.fires.end(), burning)) return;
  const Fire fire{cell.x, cell.y, cell.z, kFireSteps};
  world.fires.push_back(fire);
  push_fx(world, FxRecord{.kind = FxRecord::Flame, .at = fire_point(fire, 0.5F)});
}

void fire_phase(World& world) {
  std::vector<BlockPos>& burnt = burnt_scratch();
  burnt.clear();
  // The weather is the same for every fire of the step.
  const bool rain = wet(world);
  std::vector<Fire>& fires = world.fires;
  std::size_t i = 0;
  while (i < fires.size()) {
    Fire& fire = fires[i];
    const BlockPos cell{fire.x, fire.y, fire.z};
    const bool gone = !flammable(block_at(world, fire.x, fire.y, fire.z));
    if (gone || fire.timer <= 1) {
      if (!gone) burnt.push_back(cell);
      // The last record takes the slot and is aged in this same walk.
      fire = fires.back();
      fires.pop_back();
      continue;
    }
    const std::uint16_t before = fire.timer;
    const bool exposed = rain && !covered_above(world, cell);
    const std::uint16_t loss = exposed ? kRainLoss : 1;
    fire.timer = before > loss ? static_cast<std::uint16_t>(std::max<int>(before - loss, 1)) : 1;
    if (exposed) {
      push_fx(world, FxRecord{.kind = FxRecord::Splash, .at = fire_point(fire, 0.8F)});
    } else if (before % kFlameEvery == 0) {
      push_fx(world, FxRecord{.kind = FxRecord::Flame, .at = fire_point(fire, 0.8F)});
    }
    ++i;
  }
  for (const BlockPos cell : burnt) {
    set_block(world, cell.x, cell.y, cell.z, kBlockAir, 0);
    const std::int64_t above = std::int64_t{cell.y} + 1;
    if (above >= kChunkHeight) continue;
    const BlockPos up{cell.x, static_cast<std::int32_t>(above), cell.z};
    if (flammable(block_at(world, up.x, up.y, up.z)) && !covered_above(world, up)) ignite(world, up);
  }
}

}  // namespace brelk
