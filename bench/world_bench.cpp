/*
 * Measures the world code with Google Benchmark: opening a world, generating and relighting
 * columns, and writing, decoding and opening a save. The save measurements all draw on
 * big_contents, so their times refer to one large world. Filling that world and writing the file
 * to be opened happen before the timed loops. The benchmarks that use the disk share one directory
 * per process, and each deletes it at its end, so the next one starts with an empty one.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/light.h"
#include "engine/server.h"
#include "engine/serverapp.h"
#include "engine/world.h"
#include "platform/durable_file.h"

namespace {

namespace fs = std::filesystem;

// Opening a new world: spawn search, 49 columns generated and lit, the first animals.
void BM_CreateWorld(benchmark::State& state) {
  brelk::ServerConfig config = brelk::default_config();
  for (auto _ : state) {
    // The result is destroyed at the end of the loop body, so tearing the world down counts in the
    // time too.
    auto app = brelk::open_or_create_world(config);
    benchmark::DoNotOptimize(app);
  }
}
BENCHMARK(BM_CreateWorld)->Unit(benchmark::kMillisecond);

void BM_GenerateColumn(benchmark::State& state) {
  // Moves on with each pass, so the generator works on a new column every time: (0, 3), (1, 3),
  // (2, 3) and so on.
  std::int32_t cx = 0;
  for (auto _ : state) {
    auto chunk = brelk::new_chunk(cx++, 3);
    brelk::generate_terrain(20261025, *chunk);
    benchmark::DoNotOptimize(chunk->blocks[0]);
  }
}
BENCHMARK(BM_GenerateColumn)->Unit(benchmark::kMicrosecond);

void BM_RelightSpawnSquare(benchmark::State& state) {
  brelk::World world = brelk::new_world(20261025);
  // These 49 columns are generated once, before timing. The loop below relights the same world
  // again and again, so later passes start from light already computed.
  for (std::int32_t cx = -3; cx <= 3; ++cx) {
    for (std::int32_t cz = -3; cz <= 3; ++cz) brelk::generate_chunk(world, cx, cz);
  }
  for (auto _ : state) brelk::relight_area(world, 0, 0, 3);
}
BENCHMARK(BM_RelightSpawnSquare)->Unit(benchmark::kMillisecond);

// 100 columns with every cell edited and 10 000 entities.
brelk::SaveContents big_contents() {
  brelk::World world = brelk::new_world(1);
  // The fixed seed repeats the same draws on every call, which lets the plain write take its size
  // from a separate call and still match the save.
  std::mt19937 rng(7);
  for (std::int32_t c = 0; c < 100; ++c) {
    // Lays the columns out as a 10 by 10 square: c = 37 gives column (7, 3), so no key comes up
    // twice.
    brelk::ChunkEdits& edits = world.edits.get_or_create({c % 10, c / 10});
    for (std::uint32_t i = 0; i < brelk::kChunkCells; ++i) {
      edits.set(i, static_cast<std::uint8_t>(rng() % 96), static_cast<std::uint8_t>(rng() % 16));
    }
  }
  for (std::uint32_t id = 1; id <= 10000; ++id) {
    brelk::Entity e;
    e.id = id;
    e.kind = brelk::EntityKind::of_mob(brelk::MobKind::Cow);
    e.pos = {static_cast<float>(rng() % 100), 64.0F, static_cast<float>(rng() % 100)};
    e.width = 0.9F;
    e.height = 0.9F;
    e.hp = 10;
    world.entities.push_back(e);
  }
  return brelk::collect_save_contents(world, {});
}

fs::path bench_dir() {
  // The process id keeps two runs at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("brelk-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

void BM_SaveBigWorld(benchmark::State& state) {
  const brelk::SaveContents contents = big_contents();
  const fs::path path = bench_dir() / "big.qvsv";
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto written = brelk::write_save_files(path, contents, {});
    if (!written) state.SkipWithError(written.error().c_str());
    bytes = fs::file_size(path);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_SaveBigWorld)->Unit(benchmark::kMillisecond);

// The floor for the save: the same number of bytes in one plain write and fsync.
void BM_PlainWriteSameBytes(benchmark::State& state) {
  const std::size_t size = brelk::encode_save(big_contents())->size();
  const std::vector<std::uint8_t> bytes(size, 0x5a);
  const fs::path path = bench_dir() / "plain.bin";
  for (auto _ : state) {
    const auto written = brelk::write_file_synced(path, bytes);
    if (!written) state.SkipWithError(written.error().c_str());
  }
  state.counters["bytes"] = static_cast<double>(size);
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_PlainWriteSameBytes)->Unit(benchmark::kMillisecond);

void BM_DecodeBigSave(benchmark::State& state) {
  // Encoded once and kept in memory, so the loop measures decoding without any file access.
  const auto bytes = *brelk::encode_save(big_contents());
  for (auto _ : state) {
    auto read = brelk::decode_save(bytes);
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_DecodeBigSave)->Unit(benchmark::kMillisecond);

// Opening the saved big world: read, verify, apply, 49 columns, light, animals.
void BM_OpenBigSave(benchmark::State& state) {
  const fs::path path = bench_dir() / "open.qvsv";
  (void)brelk::write_save_files(path, big_contents(), {});
  brelk::ServerConfig config = brelk::default_config();
  config.save = path;
  // The same seed as the world in big_contents.
  config.seed = 1;
  for (auto _ : state) {
    auto app = brelk::open_or_create_world(config);
    if (!app) state.SkipWithError(app.error().c_str());
    benchmark::DoNotOptimize(app);
  }
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_OpenBigSave)->Unit(benchmark::kMillisecond);

}  // namespace
