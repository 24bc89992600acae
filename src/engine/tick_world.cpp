// The world step: the order of its phases, the batch rule of the position lists, the seeded
// generator, the weather tests and the defaults of items the step drops.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/tick.h"

namespace brelk {
namespace {

// The batches handed to the fluid and redstone phases. They keep their capacity from step to
// step, so taking a batch allocates nothing once the lists have reached their working size.
// One set per thread: every thread that runs a world owns its worlds alone.
struct StepScratch {
  std::vector<BlockPos> fluid_batch;
  std::vector<BlockPos> redstone_batch;
};

StepScratch& step_scratch() {
  thread_local StepScratch scratch;
  return scratch;
}

}  // namespace

void take_batch(std::vector<BlockPos>& list, std::vector<BlockPos>& batch) {
  batch.clear();
  // The phase's own list becomes the batch and the emptied scratch takes its place, so both
  // keep their storage.
  std::swap(list, batch);
  if (batch.size() > 1) {
    std::sort(batch.begin(), batch.end());
    batch.erase(std::unique(batch.begin(), batch.end()), batch.end());
  }
  if (batch.size() > kBatchLimit) {
    // The tail goes back now, so that whatever the phase queues lands behind it.
    list.insert(list.end(), batch.begin() + static_cast<std::ptrdiff_t>(kBatchLimit), batch.end());
    batch.resize(kBatchLimit);
  }
}

bool wet(const World& world) {
  if (world.fixed_weather) {
    return world.fixed_weather->precip == Precip::Rain && world.fixed_weather->intensity >= 0.5F;
  }
  return weather_roll(world.seed, world.time) >= kRainRoll && weather_ramp(world.time) >= 0.5F;
}

bool precipitating(const World& world) {
  if (world.fixed_weather) return world.fixed_weather->precip != Precip::Clear;
  return weather_roll(world.seed, world.time) >= kRainRoll && weather_ramp(world.time) > 0.0F;
}

bool stormy(const World& world) {
  return weather_roll(world.seed, world.time) >= kStormRoll && weather_ramp(world.time) >= 0.5F;
}

void world_step(World& world, TickDamage& damage) {
  StepScratch& scratch = step_scratch();
  world.time += 1;

  take_batch(world.pending_updates, scratch.fluid_batch);
  fluid_phase(world, scratch.fluid_batch);

  take_batch(world.redstone_updates, scratch.redstone_batch);
  redstone_phase(world, scratch.redstone_batch);

  random_ticks(world);
  fence_gate_timers(world);
  fire_phase(world);
  entity_step(world, damage);
  arrow_hits(world, damage);
  snowball_hits(world);
  if (world.time % 2 == 0) {
    if (world.time % 4 == 0) press_snow_layers(world);
    crack_thin_ice(world);
  }
  breeding(world);
  if (world.time % 100 == 0) discover_nests(world);
  warm_nests(world);
  if (world.time % 20 == 0) spawn_mobs(world);
}

}  // namespace brelk
