// server_tick of the start-up world with nobody connected: the 7 x 7 columns round the spawn
// point of the default seed and its first animals, as a new server has them. The world lives
// on at 20 Hz whether or not anybody plays, so this is what an empty server costs. Two cases:
// ticks back to back (the world stays in the caches), and ticks with the caches flushed in
// between (a 64 MiB walk, outside the timing), the way the 50 ms sleep of a real server on a
// busy machine leaves them. The time shown is the mean tick.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/room.h"
#include "engine/serverapp.h"
#include "engine/tick.h"

namespace {

using namespace brelk;

constexpr int kWarmUpTicks = 200;
constexpr std::size_t kFlushBytes = std::size_t{64} << 20;

Room start_up_room() {
  ServerConfig config = default_config();
  config.discovery = false;
  auto app = open_or_create_world(config);
  if (!app) std::abort();
  return std::move(app->room);
}

// Writes a buffer larger than the last-level cache, so the next tick finds the world in memory.
void flush_caches(std::vector<std::uint8_t>& buffer) {
  for (std::size_t i = 0; i < buffer.size(); i += 64) buffer[i] = static_cast<std::uint8_t>(buffer[i] + 1);
  benchmark::ClobberMemory();
}

void run_idle(benchmark::State& state, bool cold) {
  Room room = start_up_room();
  for (int i = 0; i < kWarmUpTicks; ++i) server_tick(room);
  std::vector<std::uint8_t> buffer(cold ? kFlushBytes : 0);
  for (auto _ : state) {
    if (cold) flush_caches(buffer);
    const auto start = std::chrono::steady_clock::now();
    server_tick(room);
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
}

void BM_IdleTickWarm(benchmark::State& state) { run_idle(state, false); }
void BM_IdleTickCold(benchmark::State& state) { run_idle(state, true); }

BENCHMARK(BM_IdleTickWarm)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(4000);
BENCHMARK(BM_IdleTickCold)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);

}  // namespace
