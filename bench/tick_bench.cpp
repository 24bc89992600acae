// server_tick for a full room at night: 26 joined players of mixed protocol versions that all
// moved, 24 zombies chasing them and 2000 items lying on a stone floor, all run by the entity
// step, and 200 edited columns (already streamed once the warm-up is over). Reports the mean
// and the 99th percentile tick time, the bytes queued per tick and the heap allocations per
// tick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "engine/room.h"
#include "engine/tick.h"
#include "engine/world.h"

#include "../tests/support/room_fixture.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Counts every heap allocation; the replacement pair below goes straight to malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace brelk;

constexpr std::uint32_t kPlayers = 26;
constexpr int kMobs = 24;
constexpr int kItems = 2000;
constexpr int kColumns = 200;

// A stone floor with its top at y 64 under every column from -8 to 7 on both axes, laid
// straight into the columns (not edits, so nothing is streamed for it).
void lay_floor(World& world) {
  for (std::int32_t cx = -8; cx < 8; ++cx) {
    for (std::int32_t cz = -8; cz < 8; ++cz) {
      if (world.chunks.find(ChunkKey{cx, cz}) == nullptr) world.chunks.insert(ChunkKey{cx, cz}, new_chunk(cx, cz));
      Chunk* chunk = world.chunks.find(ChunkKey{cx, cz});
      for (std::int32_t i = 0; i < 256; ++i) chunk->blocks[cell_index(i & 15, 63, i >> 4)] = kBlockStone;
    }
  }
}

void build_room(Room& room) {
  room.world = new_world(42);
  room.world.time = 14400;  // early night: zombies do not burn
  lay_floor(room.world);
  for (std::uint32_t i = 0; i < kPlayers; ++i) {
    const std::uint32_t id = i + 1;
    Player& player = add_player(room, id, "127.0.0.1");
    player.version = 1 + i % 6;
    player.joined = true;
    player.preamble_seen = true;
    player.name = std::string(1, static_cast<char>('a' + i));
    const Entity entity = test::joined_player_entity(room.world.next_entity_id++, {static_cast<float>(i) * 3.0F, 64.0F, 8.5F});
    room.world.entities.push_back(entity);
    player.entity_id = entity.id;
    player.known.insert(entity.id);
    player.last_pos = entity.pos;
  }
  for (int i = 0; i < kMobs; ++i) {
    Entity mob = new_mob(MobKind::Zombie, {static_cast<float>(i) * 3.0F + 0.5F, 64.0F, -5.0F});
    mob.id = room.world.next_entity_id++;
    room.world.entities.push_back(mob);
  }
  // A block apart (too far to merge) and out of the players' pickup reach.
  for (int i = 0; i < kItems; ++i) {
    spawn_dropped_item(room.world, Stack{.id = 4, .count = 1, .durability = 0},
                       {static_cast<float>(i % 80 - 8) + 0.5F, 64.0F, static_cast<float>(i / 80 + 20) + 0.5F});
  }
  for (int i = 0; i < kColumns; ++i) {
    const std::int32_t cx = i % 15 - 7;
    const std::int32_t cz = i / 15 - 7;
    for (int c = 0; c < 40; ++c) set_block(room.world, cx * 16 + c % 16, 60 + c / 16, cz * 16 + c % 7, 1, 0);
  }
}

// What the players' clients would have sent since the last tick.
void move_everything(Room& room, std::uint64_t step) {
  const float wobble = (step % 2 == 0) ? 0.05F : -0.05F;
  for (Entity& entity : room.world.entities) {
    if (entity.kind != EntityKind::Player) continue;
    entity.pos.x += wobble;
    entity.vel.y = -wobble;
  }
  for (auto& [id, player] : room.players) player.last_pos = entity_by_id(room.world, player.entity_id)->pos;
}

std::uint64_t flush(Room& room) {
  std::uint64_t bytes = 0;
  for (auto& [id, player] : room.players) {
    for (const Frame& frame : player.send_queue) bytes += frame->size();
    player.send_queue.clear();
  }
  return bytes;
}

void BM_ServerTickFullRoom(benchmark::State& state) {
  Room room;
  build_room(room);
  // Warm-up: the first announcements, the streaming of every column, the pools.
  std::uint64_t step = 0;
  for (int i = 0; i < 200; ++i) {
    move_everything(room, step++);
    server_tick(room);
    flush(room);
  }

  std::vector<double> micros;
  std::uint64_t bytes = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    move_everything(room, step++);
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    const auto start = std::chrono::steady_clock::now();
    server_tick(room);
    const auto stop = std::chrono::steady_clock::now();
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    const double seconds = std::chrono::duration<double>(stop - start).count();
    state.SetIterationTime(seconds);
    micros.push_back(seconds * 1e6);
    bytes += flush(room);
  }
  std::sort(micros.begin(), micros.end());
  double sum = 0;
  for (const double m : micros) sum += m;
  const auto n = static_cast<double>(micros.size());
  state.counters["mean_us"] = sum / n;
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, static_cast<std::size_t>(n * 0.99))];
  state.counters["bytes_per_tick"] = static_cast<double>(bytes) / n;
  state.counters["allocs_per_tick"] = static_cast<double>(allocations) / n;
  // What is left at the end, to show the room stayed full.
  double items = 0;
  double mobs = 0;
  for (const Entity& entity : room.world.entities) {
    items += entity.kind == EntityKind::Item ? 1 : 0;
    mobs += entity.kind.is_mob() ? 1 : 0;
  }
  state.counters["items_left"] = items;
  state.counters["mobs_left"] = mobs;
}
BENCHMARK(BM_ServerTickFullRoom)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);

}  // namespace
