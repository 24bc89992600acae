// The world step under fluid, redstone and fire load: 50 water and 20 lava sources spreading
// on a plane, a dig into the floor of a deep lake (whose interior then turns to falling
// water, 4096 cells per step at most), a 64 x 64 wire grid switched on and off, and 64
// fires burning down. Each run of a scenario times every step; the counters give the mean
// and the worst step in microseconds. The block changes a tick would send and the relight
// queue it would drain are emptied between steps, outside the timing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>

#include "engine/tick.h"
#include "engine/world.h"

namespace {

using namespace brelk;

// Columns 0..chunks-1 on both axes, air in full sky light over a stone floor at `floor`, and
// stone below it.
World plane_world(std::int32_t chunks, std::int32_t floor) {
  World world = new_world(42);
  world.fixed_weather = Weather{};
  for (std::int32_t cx = 0; cx < chunks; ++cx) {
    for (std::int32_t cz = 0; cz < chunks; ++cz) {
      Chunk& chunk = world.chunks.get_or_create({cx, cz});
      chunk.light.fill(0xF0);
      for (std::int32_t y = 0; y <= floor; ++y) {
        std::fill_n(chunk.blocks.begin() + static_cast<std::ptrdiff_t>(cell_index(0, y, 0)), 256, kBlockStone);
      }
    }
  }
  return world;
}

void put(World& world, std::int32_t x, std::int32_t y, std::int32_t z, std::uint8_t id, std::uint8_t data = 0) {
  Chunk& chunk = world.chunks.get_or_create(chunk_key_of(x, z));
  chunk.blocks[cell_index(x, y, z)] = id;
  chunk.data[cell_index(x, y, z)] = data;
}

struct StepTimes {
  double total_us = 0;
  double worst_us = 0;
  std::int64_t steps = 0;
};

// Runs `steps` world steps, timing each into `times`.
void run_steps(World& world, int steps, StepTimes& times) {
  TickDamage damage;
  for (int i = 0; i < steps; ++i) {
    const auto start = std::chrono::steady_clock::now();
    world_step(world, damage);
    const auto end = std::chrono::steady_clock::now();
    const double us = std::chrono::duration<double, std::micro>(end - start).count();
    times.total_us += us;
    times.worst_us = std::max(times.worst_us, us);
    ++times.steps;
    world.block_changes.clear();
    world.relight_queue.clear();
    world.fx_queue.clear();
    damage.clear();
  }
}

// One scenario per iteration: `build` (untimed) then `steps` timed steps, with `poke` run
// (untimed) before every step when given.
void run_scenario(benchmark::State& state, const std::function<World()>& build, int steps,
                  const std::function<void(World&, int)>& poke = {}) {
  StepTimes times;
  for (auto _ : state) {
    World world = build();
    world.block_changes.clear();
    world.relight_queue.clear();
    const double before_us = times.total_us;
    for (int i = 0; i < steps; ++i) {
      if (poke) poke(world, i);
      run_steps(world, 1, times);
    }
    state.SetIterationTime((times.total_us - before_us) / 1e6);
    benchmark::DoNotOptimize(world.time);
    state.counters["left_queued"] = static_cast<double>(world.pending_updates.size() + world.redstone_updates.size());
  }
  state.counters["mean_step_us"] = times.total_us / static_cast<double>(std::max<std::int64_t>(times.steps, 1));
  state.counters["worst_step_us"] = times.worst_us;
  state.counters["steps"] = static_cast<double>(times.steps);
}

void BM_SourcesOnAPlane(benchmark::State& state) {
  run_scenario(
      state,
      [] {
        World world = plane_world(8, 10);
        // 70 sources on a 10 x 7 lattice 12 cells apart: the first 50 water, the rest lava.
        for (int i = 0; i < 70; ++i) {
          const std::int32_t x = 8 + (i % 10) * 12;
          const std::int32_t z = 8 + (i / 10) * 12;
          set_block(world, x, 11, z, i < 50 ? kBlockWater : kBlockLava, 0);
        }
        return world;
      },
      40);
}

void BM_DigIntoADeepLakeFloor(benchmark::State& state) {
  run_scenario(
      state,
      [] {
        // A lake 64 x 64 and 40 deep (y 21..60) of still sources over a stone floor at 20.
        World world = plane_world(6, 20);
        for (std::int32_t x = 16; x < 80; ++x) {
          for (std::int32_t z = 16; z < 80; ++z) {
            for (std::int32_t y = 21; y <= 60; ++y) put(world, x, y, z, kBlockWater);
          }
        }
        for (std::int32_t y = 21; y <= 60; ++y) {
          for (std::int32_t i = 15; i <= 80; ++i) {
            put(world, 15, y, i, kBlockStone);
            put(world, 80, y, i, kBlockStone);
            put(world, i, y, 15, kBlockStone);
            put(world, i, y, 80, kBlockStone);
          }
        }
        set_block(world, 48, 20, 48, kBlockAir, 0);  // the dig
        return world;
      },
      200);
}

void BM_WireGridToggled(benchmark::State& state) {
  run_scenario(
      state,
      [] {
        World world = plane_world(5, 10);
        for (std::int32_t x = 8; x < 72; ++x) {
          for (std::int32_t z = 8; z < 72; ++z) put(world, x, 11, z, kBlockRedstoneWire);
        }
        return world;
      },
      120,
      [](World& world, int step) {
        // Sixteen torches, 16 cells apart inside the grid so that power covers all of it,
        // go in, later out, later in again.
        if (step != 0 && step != 40 && step != 80) return;
        const std::uint8_t block = step == 40 ? kBlockAir : kBlockRedstoneTorch;
        for (std::int32_t i = 0; i < 4; ++i) {
          for (std::int32_t j = 0; j < 4; ++j) set_block(world, 16 + 16 * i, 11, 16 + 16 * j, block, 0);
        }
      });
}

void BM_SixtyFourFires(benchmark::State& state) {
  run_scenario(
      state,
      [] {
        World world = plane_world(2, 10);
        for (std::int32_t i = 0; i < 64; ++i) {
          const std::int32_t x = 2 + (i % 8) * 3;
          const std::int32_t z = 2 + (i / 8) * 3;
          for (std::int32_t y = 11; y <= 13; ++y) put(world, x, y, z, kBlockLogOak);
          ignite(world, {x, 11, z});
        }
        return world;
      },
      310);
}

BENCHMARK(BM_SourcesOnAPlane)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);
BENCHMARK(BM_DigIntoADeepLakeFloor)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);
BENCHMARK(BM_WireGridToggled)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);
BENCHMARK(BM_SixtyFourFires)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5);

}  // namespace
