// End to end through the real binary: a player that dies of a fall comes back at the spawn
// point with full hp and can walk on from there.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "engine/net.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace brelk {
namespace {

using std::chrono::milliseconds;
using testing::ServerOptions;
using testing::ServerProcess;
using testing::TestClient;
using testing::all_of;

// Long enough for at least one tick to see each position of the fall.
constexpr milliseconds kTickGap{120};
constexpr std::chrono::seconds kPatience{10};

// The first MoveEntity of entity `id` that `accept` takes, read within kPatience (other
// entities' moves are skipped); nullopt when none comes.
template <typename Accept>
std::optional<msg::MoveEntity> wait_move(TestClient& client, std::uint32_t id, Accept accept) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto move = client.wait_for<msg::MoveEntity>();
    if (!move) return std::nullopt;
    if (move->id == id && accept(*move)) return move;
  }
  return std::nullopt;
}

struct Joined {
  TestClient client;
  msg::Welcome welcome;
};

std::optional<Joined> join(const ServerProcess& server, std::string_view name) {
  auto client = TestClient::connect(server.port());
  if (!client) return std::nullopt;
  auto welcome = client->join(name);
  if (!welcome) return std::nullopt;
  return Joined{std::move(*client), *welcome};
}

msg::MoveEntity move_of(const Joined& player, Vec3 pos, bool on_ground) {
  return msg::MoveEntity{.id = player.welcome.id, .pos = pos, .vel = {}, .yaw = 0, .pitch = 0, .hp = 20,
                         .on_ground = on_ground, .in_water = false};
}

TEST(DamageEndToEnd, ALethalFallRespawnsThePlayerWhoCanMoveOn) {
  auto server = ServerProcess::start(ServerOptions{.arguments = {"--no-save"}, .with_port = true, .directory = std::nullopt});
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->wait_listening()) << server->stderr_text();
  auto faller = join(*server, "faller");
  auto watcher = join(*server, "watcher");
  ASSERT_TRUE(faller && watcher);
  const Vec3 spawn = faller->welcome.spawn;

  // Up 30 blocks while drifting 20 east, then straight down, every move within the 5-block
  // limit of one move, and land far from the spawn point.
  Vec3 at = spawn;
  for (int step = 0; step < 8; ++step) {
    at = Vec3{at.x + 2.5F, at.y + 3.75F, at.z};
    ASSERT_TRUE(faller->client.send(move_of(*faller, at, false)));
    std::this_thread::sleep_for(kTickGap);
  }
  for (int step = 0; step < 8; ++step) {
    at = Vec3{at.x, at.y - 3.75F, at.z};
    ASSERT_TRUE(faller->client.send(move_of(*faller, at, step == 7)));
    std::this_thread::sleep_for(kTickGap);
  }

  // Its own client learns that it is back at the spawn point with full hp.
  const auto back = wait_move(faller->client, faller->welcome.id,
                              [&](const msg::MoveEntity& move) { return move.pos == spawn; });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->hp, 20);
  EXPECT_EQ(back->vel, Vec3{});

  // Its next ordinary move, one block from the spawn point (20 from where it landed), is
  // accepted: the watcher sees it and the faller gets no refusal.
  const Vec3 step{spawn.x + 1.0F, spawn.y, spawn.z};
  ASSERT_TRUE(faller->client.send(move_of(*faller, step, true)));
  EXPECT_TRUE(wait_move(watcher->client, faller->welcome.id, [&](const msg::MoveEntity& move) { return move.pos == step; }));
  ASSERT_TRUE(faller->client.send(msg::Ping{.seq = 7}));
  ASSERT_TRUE(faller->client.wait_for<msg::Pong>());
  EXPECT_TRUE(all_of<msg::Deny>(faller->client.seen).empty());
  // The landing showed its hurt (the effects of a tick follow its entity sync).
  bool hurt_shown = false;
  for (const msg::Fx& fx : all_of<msg::Fx>(faller->client.seen)) {
    hurt_shown = hurt_shown || std::holds_alternative<fx::Hurt>(fx.ev);
  }
  EXPECT_TRUE(hurt_shown);
}

}  // namespace
}  // namespace brelk
