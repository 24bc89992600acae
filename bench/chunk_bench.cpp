#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/world.h"

namespace {

// A world with the 7 x 7 columns round the origin loaded and filled like terrain: stone up to
// y 60, some ores, air above.
brelk::World loaded_world() {
  brelk::World world = brelk::new_world(42);
  std::mt19937 rng(1);
  for (int cx = -3; cx <= 3; ++cx) {
    for (int cz = -3; cz <= 3; ++cz) {
      brelk::Chunk& chunk = *world.chunks.insert({cx, cz}, brelk::new_chunk(cx, cz)).first;
      for (std::size_t i = 0; i < brelk::kChunkCells; ++i) {
        const std::size_t y = i / 256;
        chunk.blocks[i] = y <= 60 ? (rng() % 50 == 0 ? brelk::kBlockOreIron : brelk::kBlockStone) : 0;
        chunk.light[i] = y <= 60 ? 0 : 0xF0;
      }
    }
  }
  return world;
}

struct Cell {
  std::int32_t x, y, z;
};

// Random cells inside the loaded square, with a few outside it and outside the height.
std::vector<Cell> random_cells(std::size_t n, bool inside_only) {
  std::mt19937 rng(2);
  std::vector<Cell> cells(n);
  for (Cell& c : cells) {
    c.x = static_cast<std::int32_t>(rng() % 112) - 48;
    c.z = static_cast<std::int32_t>(rng() % 112) - 48;
    c.y = static_cast<std::int32_t>(rng() % 128);
    if (!inside_only && rng() % 16 == 0) c.x += 1000;
  }
  return cells;
}

void BM_BlockAtRandom(benchmark::State& state) {
  const brelk::World world = loaded_world();
  const std::vector<Cell> cells = random_cells(1 << 16, false);
  std::size_t i = 0;
  for (auto _ : state) {
    const Cell& c = cells[i++ & (cells.size() - 1)];
    benchmark::DoNotOptimize(brelk::block_at(world, c.x, c.y, c.z));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockAtRandom);

// A physics-like neighbourhood read: the 27 cells round a point, all in one or two columns.
void BM_BlockAtNeighbourhood(benchmark::State& state) {
  const brelk::World world = loaded_world();
  const std::vector<Cell> cells = random_cells(1 << 12, true);
  std::size_t i = 0;
  for (auto _ : state) {
    const Cell& c = cells[i++ & (cells.size() - 1)];
    unsigned sum = 0;
    for (int dx = -1; dx <= 1; ++dx) {
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dz = -1; dz <= 1; ++dz) sum += brelk::block_at(world, c.x + dx, c.y + dy, c.z + dz);
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 27);
}
BENCHMARK(BM_BlockAtNeighbourhood);

// Bursts of set_block on random cells of the loaded square, each a real change (the id
// alternates between bursts), with the tick's lists emptied after each burst as the tick does.
void BM_SetBlockBurst(benchmark::State& state) {
  brelk::World world = loaded_world();
  const auto burst = static_cast<std::size_t>(state.range(0));
  const std::vector<Cell> cells = random_cells(burst, true);
  bool flip = false;
  for (auto _ : state) {
    const std::uint8_t id = flip ? brelk::kBlockGlass : brelk::kBlockPlanksOak;
    flip = !flip;
    for (const Cell& c : cells) brelk::set_block(world, c.x, c.y, c.z, id, 0);
    world.block_changes.clear();
    world.pending_updates.clear();
    world.redstone_updates.clear();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(burst));
}
BENCHMARK(BM_SetBlockBurst)->Arg(64)->Arg(4096);

// Water bursts also queue fluid updates.
void BM_SetBlockWaterBurst(benchmark::State& state) {
  brelk::World world = loaded_world();
  const std::vector<Cell> cells = random_cells(4096, true);
  bool flip = false;
  for (auto _ : state) {
    const std::uint8_t id = flip ? brelk::kBlockWater : brelk::kBlockAir;
    flip = !flip;
    for (const Cell& c : cells) brelk::set_block(world, c.x, c.y, c.z, id, 0);
    world.block_changes.clear();
    world.pending_updates.clear();
  }
  state.SetItemsProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_SetBlockWaterBurst);

}  // namespace
