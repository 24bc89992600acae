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

Xorshift128Plus seeded_rng(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ULL;
  constexpr std::uint64_t kMul = 0x1000000001b3ULL;
  std::uint64_t h = (a ^ kGamma) * kMul;
  h = (h ^ (h >> 31) ^ b) * kMul;
  h = (h ^ (h >> 31) ^ c) * kMul;
  h = h ^ (h >> 31);
  Xorshift128Plus rng;
  // An all-zero xorshift state would only ever give zeros.
  rng.s0 = h + kGamma == 0 ? 0x123456789abcdef0ULL : mix64(h + kGamma);
  rng.s1 = mix64((h ^ 0xa5a5a5a55a5a5a5aULL) + kGamma);
  return rng;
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

Entity dropped_item(World& world, Stack stack, Vec3 at) {
  Entity item;
  item.id = world.next_entity_id++;
  item.kind = EntityKind::Item;
  item.pos = at;
  item.vel = Vec3{0.0F, 0.2F, 0.0F};
  item.width = 0.25F;
  item.height = 0.25F;
  item.pickup_delay = 30;
  item.hp = 1;
  item.stack = stack;
  return item;
}

void spawn_dropped_item(World& world, Stack stack, Vec3 at) {
  Entity item = dropped_item(world, stack, at);
  world.entities.push_back(item);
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
