// The world step: the order of its phases, the batch rule of the position lists, the seeded
// generator, the weather tests and the defaults of items the step drops.
#include <algorithm>
#include <array>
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

// A set of positions for dropping repeats before a batch is sorted: a change queues its
// cell and six neighbours, so most of a busy fluid list is repeats, and sorting them all
// costs more than finding them. Open addressing over a power-of-two table; a slot belongs
// to the current pass when its stamp matches, so starting a pass clears nothing.
class RepeatFilter {
 public:
  // Keeps the first occurrence of every position of `positions`, in order. Lists larger
  // than half the table are left as they are (the sort then drops their repeats).
  void drop_repeats(std::vector<BlockPos>& positions) {
    if (positions.size() > kSlots / 2) return;
    if (++pass_ == 0) {
      slots_.fill(Slot{});
      pass_ = 1;
    }
    std::size_t kept = 0;
    for (const BlockPos pos : positions) {
      if (insert(pos)) positions[kept++] = pos;
    }
    positions.resize(kept);
  }

 private:
  static constexpr std::size_t kSlots = 4096;

  // A position with the pass it was put in, side by side so a probe reads one line.
  struct Slot {
    BlockPos pos;
    std::uint32_t pass = 0;
  };

  // True when `pos` was not in the set yet.
  bool insert(BlockPos pos) {
    std::uint64_t hash = static_cast<std::uint32_t>(pos.x) * 0x9E3779B97F4A7C15ULL;
    hash ^= static_cast<std::uint32_t>(pos.z) * 0xC2B2AE3D27D4EB4FULL;
    hash ^= static_cast<std::uint32_t>(pos.y) * 0x165667B19E3779F9ULL;
    for (std::size_t slot = (hash ^ (hash >> 29)) & (kSlots - 1);; slot = (slot + 1) & (kSlots - 1)) {
      if (slots_[slot].pass != pass_) {
        slots_[slot] = Slot{pos, pass_};
        return true;
      }
      if (slots_[slot].pos == pos) return false;
    }
  }

  std::array<Slot, kSlots> slots_{};
  std::uint32_t pass_ = 0;
};

RepeatFilter& repeat_filter() {
  thread_local RepeatFilter filter;
  return filter;
}

// The (x, y, z) order of positions as one 128-bit number, so the sort compares without
// branching on each coordinate in turn: each coordinate's sign bit is flipped, which
// turns signed order into unsigned order.
[[nodiscard]] unsigned __int128 sort_key(BlockPos pos) {
  const auto unsigned_of = [](std::int32_t value) { return static_cast<std::uint32_t>(value) ^ 0x8000'0000U; };
  return (static_cast<unsigned __int128>(unsigned_of(pos.x)) << 64) |
         (static_cast<unsigned __int128>(unsigned_of(pos.y)) << 32) | unsigned_of(pos.z);
}

}  // namespace

void take_batch(std::vector<BlockPos>& list, std::vector<BlockPos>& batch) {
  batch.clear();
  // The phase's own list becomes the batch and the emptied scratch takes its place, so both
  // keep their storage.
  std::swap(list, batch);
  if (batch.size() > 1) {
    repeat_filter().drop_repeats(batch);
    std::sort(batch.begin(), batch.end(), [](BlockPos a, BlockPos b) { return sort_key(a) < sort_key(b); });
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
