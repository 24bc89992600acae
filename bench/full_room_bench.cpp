// A full room with the whole simulation: the real run loop in this process on a loopback
// port, 26 scripted clients speaking the protocol (walking, placing water and lava, covering
// and digging it out, crafting, chatting, pinging), 24 mobs and 300 dropped items, for 2000
// ticks. The loop times every server_tick through the room's tick timer. Figures: tick time
// (mean, p50, p99, max), CPU of the loop thread per second of play, bytes the server sent
// per client per second, and the peak resident memory of the process (server and clients).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/text.h"
#include "engine/entity.h"
#include "engine/net.h"
#include "engine/room.h"
#include "engine/world.h"
#include "loopback.h"

namespace {

using namespace brelk;
using bench::Client;
using bench::LoopbackServer;

constexpr int kClients = 26;
constexpr std::size_t kTicks = 2000;
constexpr int kItems = 300;
constexpr std::array<MobKind, 24> kMobs = {
    MobKind::Pig,     MobKind::Pig,     MobKind::Pig,     MobKind::Pig,     MobKind::Pig,   MobKind::Cow,
    MobKind::Cow,     MobKind::Cow,     MobKind::Cow,     MobKind::Cow,     MobKind::Sheep, MobKind::Sheep,
    MobKind::Sheep,   MobKind::Sheep,   MobKind::Sheep,   MobKind::Chicken, MobKind::Chicken, MobKind::Chicken,
    MobKind::Chicken, MobKind::Chicken, MobKind::Zombie,  MobKind::Zombie,  MobKind::Zombie, MobKind::Zombie};
// Players live on a ring round the spawn point, each walking a small circle at its home.
constexpr float kHomeRing = 14.0F;
constexpr float kWalkRadius = 1.5F;
constexpr float kStepsPerTurn = 60.0F;
constexpr float kMaxStride = 1.5F;
// One work cycle: water placed, crafted with, covered with cobblestone, the stone dug out.
constexpr std::uint64_t kCycle = 40;
constexpr std::uint64_t kChatEvery = 100;
constexpr std::uint64_t kPingEvery = 20;
// Every fifth player also pours lava, a little away from its walk.
constexpr int kLavaEvery = 5;

// Standing heights round the spawn point, read from the world before the loop starts,
// so the clients walk on the ground without asking the server.
class HeightMap {
 public:
  static constexpr std::int32_t kHalf = 40;

  void read(const World& world) {
    origin_x_ = static_cast<std::int32_t>(std::floor(world.spawn.x)) - kHalf;
    origin_z_ = static_cast<std::int32_t>(std::floor(world.spawn.z)) - kHalf;
    for (std::int32_t dz = 0; dz < kSide; ++dz) {
      for (std::int32_t dx = 0; dx < kSide; ++dx) {
        const Vec3 top{static_cast<float>(origin_x_ + dx) + 0.5F, 127.0F, static_cast<float>(origin_z_ + dz) + 0.5F};
        heights_[static_cast<std::size_t>(dz * kSide + dx)] = ground_height(world, top).value_or(80);
      }
    }
  }

  // The cell a player stands in at column (x, z); the spawn's height outside the map.
  [[nodiscard]] std::int32_t at(std::int32_t x, std::int32_t z) const {
    const std::int32_t dx = x - origin_x_;
    const std::int32_t dz = z - origin_z_;
    if (dx < 0 || dz < 0 || dx >= kSide || dz >= kSide) return heights_[heights_.size() / 2];
    return heights_[static_cast<std::size_t>(dz * kSide + dx)];
  }

 private:
  static constexpr std::int32_t kSide = 2 * kHalf + 1;
  std::int32_t origin_x_ = 0;
  std::int32_t origin_z_ = 0;
  std::array<std::int32_t, static_cast<std::size_t>(kSide * kSide)> heights_{};
};

// Tick times as the loop reports them, and the loop thread's CPU over the same span.
struct TickRecord {
  std::atomic<bool> measuring{false};
  std::atomic<std::size_t> count{0};
  std::vector<std::int64_t> nanos;
  std::chrono::nanoseconds cpu_first{};
  std::chrono::nanoseconds cpu_last{};
  MonotonicTime wall_first{};
  MonotonicTime wall_last{};

  static std::chrono::nanoseconds thread_cpu() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  }

  // Called on the loop thread after each tick.
  void take(std::chrono::nanoseconds took) {
    if (!measuring.load() || nanos.size() == nanos.capacity()) return;
    if (nanos.empty()) {
      cpu_first = thread_cpu();
      wall_first = monotonic_now();
    }
    nanos.push_back(took.count());
    cpu_last = thread_cpu();
    wall_last = monotonic_now();
    count.store(nanos.size());
  }
};

// What one scripted client counts.
struct ClientTally {
  std::uint64_t bytes = 0;
  std::uint64_t denies = 0;
  bool kicked = false;
};

// One scripted player: after the join, a batch of requests every 50 ms (its phase shifted
// by its index, as real clients are not in step with the tick) until `stop` is set.
class Script {
 public:
  Script(int index, Client& client, const msg::Welcome& welcome, const HeightMap& heights, Vec3 spawn)
      : index_(index), client_(client), heights_(heights), entity_(welcome.id), pos_(welcome.spawn),
        inventory_(welcome.inventory) {
    const float angle = 2.0F * std::numbers::pi_v<float> * static_cast<float>(index) / kClients;
    home_ = Vec3{spawn.x + kHomeRing * std::cos(angle), 0.0F, spawn.z + kHomeRing * std::sin(angle)};
    work_x_ = static_cast<std::int32_t>(std::floor(home_.x)) + 4;
    work_z_ = static_cast<std::int32_t>(std::floor(home_.z));
    lava_x_ = static_cast<std::int32_t>(std::floor(home_.x)) - 4;
    lava_z_ = static_cast<std::int32_t>(std::floor(home_.z));
  }

  void run(MonotonicTime start, const std::atomic<bool>& stop, ClientTally& tally) {
    const auto offset = std::chrono::microseconds(50'000 * index_ / kClients);
    const std::uint64_t first_bytes = client_.bytes_received();
    for (std::uint64_t step = 0; !stop.load() && !tally.kicked; ++step) {
      const MonotonicTime due = start + offset + step * std::chrono::milliseconds(50);
      while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - monotonic_now());
        if (left.count() <= 0) break;
        if (!client_.poll(left, [&](const Message& message) { take(message, tally); })) {
          tally.kicked = true;
          break;
        }
      }
      batch_.clear();
      act(step);
      if (!batch_.empty()) client_.send(batch_);
    }
    tally.bytes = client_.bytes_received() - first_bytes;
    batch_.clear();
    append_frame(batch_, msg::Bye{}, kProtocolVersion);
    client_.send(batch_);
  }

 private:
  void take(const Message& message, ClientTally& tally) {
    if (const auto* move = std::get_if<msg::MoveEntity>(&message)) {
      // The server put us somewhere else (a respawn, a snap back): walk on from there.
      if (move->id == entity_) pos_ = move->pos;
    } else if (const auto* inventory = std::get_if<msg::Inventory>(&message)) {
      inventory_ = inventory->inventory;
    } else if (std::holds_alternative<msg::Deny>(message)) {
      ++tally.denies;
    } else if (std::holds_alternative<msg::Kick>(message)) {
      tally.kicked = true;
    }
  }

  void send(const Message& message) { append_frame(batch_, message, kProtocolVersion); }

  // Puts the first stack of `id` in the hand (through the last hotbar slot when it is
  // stored further back); false when there is none.
  bool hold(std::uint16_t id) {
    for (std::size_t slot = 0; slot < kCarrySlots; ++slot) {
      if (inventory_.s[slot].id != id || inventory_.s[slot].empty()) continue;
      std::size_t hand = slot;
      if (slot >= kHotbarSlots) {
        hand = kHotbarSlots - 1;
        send(msg::MoveInv{.a = static_cast<std::uint8_t>(slot), .b = static_cast<std::uint8_t>(hand)});
        std::swap(inventory_.s[slot], inventory_.s[hand]);
      }
      send(msg::Select{.slot = static_cast<std::uint8_t>(hand)});
      return true;
    }
    return false;
  }

  void place_on_ground(std::int32_t x, std::int32_t z, std::uint8_t id) {
    if (!hold(id)) return;
    send(msg::Place{.x = x, .y = heights_.at(x, z) - 1, .z = z, .face = 1, .id = id});
  }

  void craft_planks() {
    for (std::size_t slot = 0; slot < kCarrySlots; ++slot) {
      if (inventory_.s[slot].id != kBlockLogOak || inventory_.s[slot].empty()) continue;
      const auto from = static_cast<std::uint8_t>(slot);
      const auto grid = static_cast<std::uint8_t>(kGridSlot);
      send(msg::MoveInv{.a = from, .b = grid});
      send(msg::Craft{.large = false});
      send(msg::MoveInv{.a = grid, .b = from});
      return;
    }
  }

  void walk(std::uint64_t step) {
    const float angle = 2.0F * std::numbers::pi_v<float> * static_cast<float>(step) / kStepsPerTurn;
    const float target_x = home_.x + kWalkRadius * std::cos(angle);
    const float target_z = home_.z + kWalkRadius * std::sin(angle);
    float dx = target_x - pos_.x;
    float dz = target_z - pos_.z;
    const float length = std::sqrt(dx * dx + dz * dz);
    if (length > kMaxStride) {
      dx *= kMaxStride / length;
      dz *= kMaxStride / length;
    }
    const Vec3 next{pos_.x + dx, 0.0F, pos_.z + dz};
    const std::int32_t cell_y = heights_.at(static_cast<std::int32_t>(std::floor(next.x)),
                                            static_cast<std::int32_t>(std::floor(next.z)));
    const Vec3 moved{next.x, static_cast<float>(cell_y), next.z};
    send(msg::MoveEntity{.id = entity_,
                         .pos = moved,
                         .vel = Vec3{dx, 0.0F, dz},
                         .yaw = std::atan2(-dx, dz),
                         .pitch = 0.3F,
                         .hp = 20,
                         .on_ground = true,
                         .in_water = false});
    pos_ = moved;
  }

  void act(std::uint64_t step) {
    walk(step);
    const bool pours_lava = index_ % kLavaEvery == 0;
    switch (step) {
      case 1: send(msg::Chat{.from = 0, .text = "/give water 64"}); break;
      case 2: send(msg::Chat{.from = 0, .text = "/give cobblestone 64"}); break;
      case 3: send(msg::Chat{.from = 0, .text = "/give log_oak 64"}); break;
      case 4: if (pours_lava) send(msg::Chat{.from = 0, .text = "/give lava 64"}); break;
      default: break;
    }
    if (step % kPingEvery == static_cast<std::uint64_t>(index_) % kPingEvery) send(msg::Ping{.seq = step});
    if ((step + 13 * static_cast<std::uint64_t>(index_)) % kChatEvery == 0) {
      send(msg::Chat{.from = 0, .text = fill("第 {} 步，这边一切正常", {to_text(step)})});
    }
    if (step < kCycle / 2) return;  // still walking to its home
    const std::uint64_t phase = (step + 7 * static_cast<std::uint64_t>(index_)) % kCycle;
    if (phase == 0) place_on_ground(work_x_, work_z_, kBlockWater);
    if (phase == 10) craft_planks();
    if (phase == 20) place_on_ground(work_x_, work_z_, kBlockCobblestone);
    if (phase == 30) send(msg::Dig{.x = work_x_, .y = heights_.at(work_x_, work_z_), .z = work_z_});
    if (pours_lava && phase == 5) {
      const auto cycle = static_cast<std::int32_t>(step / kCycle);
      place_on_ground(lava_x_ - cycle % 2, lava_z_ + cycle % 7 - 3, kBlockLava);
    }
  }

  int index_;
  Client& client_;
  const HeightMap& heights_;
  std::uint32_t entity_;
  Vec3 pos_;
  Inventory inventory_;
  Vec3 home_;
  std::int32_t work_x_ = 0;
  std::int32_t work_z_ = 0;
  std::int32_t lava_x_ = 0;
  std::int32_t lava_z_ = 0;
  Bytes batch_;
};

// The mobs and the dropped items round the spawn point, on the ground.
void populate(World& world, const HeightMap& heights) {
  Xorshift128Plus rng = seeded_rng(world.seed, 0x42, 0);
  const auto around = [&](float radius) {
    const float angle = static_cast<float>(rng.next() % 3600) * std::numbers::pi_v<float> / 1800.0F;
    const float distance = radius * static_cast<float>(rng.next() % 1000) / 1000.0F;
    const float x = world.spawn.x + distance * std::cos(angle);
    const float z = world.spawn.z + distance * std::sin(angle);
    const std::int32_t y = heights.at(static_cast<std::int32_t>(std::floor(x)), static_cast<std::int32_t>(std::floor(z)));
    return Vec3{x, static_cast<float>(y), z};
  };
  for (const MobKind kind : kMobs) {
    Entity mob = new_mob(kind, around(24.0F));
    mob.id = world.next_entity_id++;
    world.entities.push_back(mob);
  }
  constexpr std::array<std::uint16_t, 5> kLoose = {kBlockDirt, kBlockCobblestone, kBlockSand, kBlockLogOak, kBlockPlanksOak};
  for (int item = 0; item < kItems; ++item) {
    const std::optional<Stack> stack =
        make_stack(kLoose[rng.next() % kLoose.size()], static_cast<std::uint16_t>(1 + rng.next() % 4));
    Vec3 at = around(30.0F);
    at.y += 1.0F;
    if (stack) spawn_dropped_item(world, *stack, at);
  }
}

double peak_rss_megabytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_FullRoom(benchmark::State& state) {
  for (auto _ : state) {
    auto record = std::make_unique<TickRecord>();
    record->nanos.reserve(kTicks);
    HeightMap heights;
    ServerConfig config = bench::loopback_config();
    config.perms = kPermsAll | kPermAdmin;
    Vec3 spawn;
    LoopbackServer server(config, [&](ServerApp& app) {
      app.room.default_perms = config.perms;
      heights.read(app.room.world);
      populate(app.room.world, heights);
      spawn = app.room.world.spawn;
      app.room.tick_timer = [recorder = record.get()](std::chrono::nanoseconds took) { recorder->take(took); };
    });

    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::unique_ptr<Script>> scripts;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<Client>(server.port()));
      const msg::Welcome welcome = clients.back()->join(fill("bot{}", {to_text(static_cast<std::uint64_t>(i))}));
      scripts.push_back(std::make_unique<Script>(i, *clients.back(), welcome, heights, spawn));
    }

    std::atomic<bool> stop{false};
    std::vector<ClientTally> tallies(kClients);
    const MonotonicTime start = monotonic_now() + std::chrono::milliseconds(20);
    record->measuring = true;
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] { scripts[static_cast<std::size_t>(i)]->run(start, stop, tallies[static_cast<std::size_t>(i)]); });
    }
    while (record->count.load() < kTicks) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double played = std::chrono::duration<double>(monotonic_now() - start).count();
    stop = true;
    for (std::thread& thread : threads) thread.join();
    server.stop();

    std::vector<std::int64_t> sorted = record->nanos;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (const std::int64_t value : sorted) sum += static_cast<double>(value);
    const auto percentile = [&](double share) {
      const auto rank = static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1) + 0.5);
      return static_cast<double>(sorted[rank]) / 1e6;
    };
    const double mean_ms = sum / static_cast<double>(sorted.size()) / 1e6;
    const double wall = std::chrono::duration<double>(record->wall_last - record->wall_first).count();
    const double cpu = std::chrono::duration<double>(record->cpu_last - record->cpu_first).count();
    std::uint64_t bytes = 0;
    std::uint64_t denies = 0;
    int kicked = 0;
    for (const ClientTally& tally : tallies) {
      bytes += tally.bytes;
      denies += tally.denies;
      kicked += tally.kicked ? 1 : 0;
    }
    std::size_t mobs = 0;
    std::size_t items = 0;
    for (const Entity& entity : server.app().room.world.entities) {
      mobs += entity.kind.is_mob() ? 1 : 0;
      items += entity.kind.tag == EntityKind::Item ? 1 : 0;
    }

    state.SetIterationTime(mean_ms / 1e3);
    state.counters["ticks"] = static_cast<double>(sorted.size());
    state.counters["mean_ms"] = mean_ms;
    state.counters["p50_ms"] = percentile(0.50);
    state.counters["p99_ms"] = percentile(0.99);
    state.counters["max_ms"] = static_cast<double>(sorted.back()) / 1e6;
    state.counters["loop_cpu_per_s"] = wall > 0 ? cpu / wall : 0;
    state.counters["bytes_per_client_s"] = static_cast<double>(bytes) / kClients / played;
    state.counters["peak_rss_MB"] = peak_rss_megabytes();
    state.counters["mobs_end"] = static_cast<double>(mobs);
    state.counters["items_end"] = static_cast<double>(items);
    state.counters["denies"] = static_cast<double>(denies);
    state.counters["kicked"] = kicked;
  }
}
// One run of 2000 ticks; the time column is the mean tick time.
BENCHMARK(BM_FullRoom)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
