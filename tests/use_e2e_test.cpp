// Use and Sleep end to end through the real binary: a thrown snowball reaches the others,
// the snowball switch stops throwing, eating and milk answer their sender, and a night's
// sleep moves everyone's time on while only newer clients hear of the homes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/number.h"
#include "engine/chunk.h"
#include "engine/net.h"
#include "support/files.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace brelk {
namespace {

using std::chrono::milliseconds;
using testing::ServerOptions;
using testing::ServerProcess;
using testing::TestClient;
using testing::all_of;

constexpr std::string_view kBannerLastLine = "输入 help 看命令，stop 关服（关服前会存一次盘）。";
constexpr std::uint64_t kDay = 24000;

constexpr std::uint8_t kSnowballSlot = 0;
constexpr std::uint8_t kBreadSlot = 1;
constexpr std::uint8_t kMilkSlot = 2;
constexpr std::uint8_t kBedSlot = 3;

// Every seat starts with snowballs, bread, milk and a bed.
Inventory starting_inventory() {
  Inventory inventory;
  inventory.s[kSnowballSlot] = Stack{kItemSnowball, 16, 0};
  inventory.s[kBreadSlot] = Stack{kItemBread, 3, 0};
  inventory.s[kMilkSlot] = Stack{kItemMilkBucket, 1, 0};
  inventory.s[kBedSlot] = Stack{kBlockBed, 1, 0};
  return inventory;
}

struct Game {
  testing::TempDir directory;
  std::unique_ptr<ServerProcess> server;
};

std::unique_ptr<Game> start_game() {
  auto game = std::make_unique<Game>();
  const std::filesystem::path save = game->directory.path() / "world.qvsv";
  if (!testing::write_seat_save(save, starting_inventory())) ADD_FAILURE() << "no save file";
  game->server = ServerProcess::start(ServerOptions{.arguments = {"--save", save.string()}, .with_port = true, .directory = std::nullopt});
  if (!game->server || !game->server->wait_for_line(kBannerLastLine)) ADD_FAILURE() << "no banner";
  return game;
}

struct Joined {
  TestClient client;
  msg::Welcome welcome;
};

Joined join(const ServerProcess& server, std::uint32_t version = kProtocolVersion) {
  auto client = TestClient::connect(server.port(), version);
  if (!client) ADD_FAILURE() << "no connection";
  auto welcome = client->join("tester");
  if (!welcome) ADD_FAILURE() << "no Welcome";
  return Joined{std::move(*client), welcome.value_or(msg::Welcome{})};
}

Vec3 standing(const msg::Welcome& welcome) {
  return Vec3{welcome.spawn.x, static_cast<float>(welcome.spawn_ground), welcome.spawn.z};
}

// Moves the player `dx` along x from where it joined, looking at `pitch`.
void move(Joined& player, float pitch, float dx = 0) {
  Vec3 at = standing(player.welcome);
  at.x += dx;
  ASSERT_TRUE(player.client.send(msg::MoveEntity{.id = player.welcome.id, .pos = at, .vel = {}, .yaw = 0,
                                                 .pitch = pitch, .hp = 20, .on_ground = true, .in_water = false}));
}

// Reads until a Deny or an Inventory answers the last request; empty when neither came.
std::optional<Message> answer(TestClient& client) {
  while (auto message = client.next()) {
    if (std::holds_alternative<msg::Deny>(*message) || std::holds_alternative<msg::Inventory>(*message)) return message;
  }
  return std::nullopt;
}

// The next AddEntity of a snowball.
std::optional<Entity> next_snowball(TestClient& client) {
  while (auto add = client.wait_for<msg::AddEntity>()) {
    if (add->entity.kind == EntityKind::Snowball) return add->entity;
  }
  return std::nullopt;
}

TEST(UseEndToEnd, AThrownSnowballReachesTheOthersUntilTheSwitchIsTurnedOff) {
  auto game = start_game();
  ASSERT_TRUE(game->server);
  Joined a = join(*game->server);
  Joined b = join(*game->server);
  // b steps out of the way and a looks up into the sky, so the snowball is still flying at
  // the sync.
  move(b, 0, 3.0F);
  move(a, 1.2F);
  ASSERT_TRUE(a.client.send(msg::Use{.slot = kSnowballSlot}));
  const auto inventory = a.client.wait_for<msg::Inventory>();
  ASSERT_TRUE(inventory);
  EXPECT_EQ(inventory->inventory.s[kSnowballSlot], (Stack{kItemSnowball, 15, 0}));
  for (TestClient* client : {&a.client, &b.client}) {
    const auto ball = next_snowball(*client);
    ASSERT_TRUE(ball);
    EXPECT_EQ(ball->owner, a.welcome.id);
    EXPECT_NEAR(ball->pos.y, standing(a.welcome).y + 1.53F, 1.5F);
    EXPECT_GT(ball->vel.y, 0.5F);
  }

  ASSERT_TRUE(game->server->send_line("perm " + a.welcome.name + " +管理"));
  EXPECT_EQ(a.client.wait_deny(), "房主把你这一位的权限改成了：挖放·合成·说话·睡觉·管理。");
  ASSERT_TRUE(a.client.send(msg::Chat{.from = a.welcome.id, .text = "/snowball off"}));
  std::optional<msg::Chat> reply;
  while ((reply = a.client.wait_for<msg::Chat>()) && reply->from != 0) {}
  ASSERT_TRUE(reply);
  ASSERT_TRUE(a.client.send(msg::Use{.slot = kSnowballSlot}));
  EXPECT_EQ(a.client.wait_deny(), "房主把打雪仗关了，雪球先收着吧。");
  ASSERT_TRUE(a.client.send(msg::Ping{.seq = 5}));
  ASSERT_TRUE(a.client.wait_for<msg::Pong>());
  const auto inventories = all_of<msg::Inventory>(a.client.seen);
  EXPECT_EQ(inventories.back().inventory.s[kSnowballSlot], (Stack{kItemSnowball, 15, 0}));
}

TEST(UseEndToEnd, EatingAnswersWithTheInventoryAndMilkIsKeptAtFullHealth) {
  auto game = start_game();
  ASSERT_TRUE(game->server);
  Joined a = join(*game->server);
  move(a, 1.2F);
  ASSERT_TRUE(a.client.send(msg::Use{.slot = kBreadSlot}));
  const auto eaten = answer(a.client);
  ASSERT_TRUE(eaten);
  ASSERT_TRUE(std::holds_alternative<msg::Inventory>(*eaten));
  EXPECT_EQ(std::get<msg::Inventory>(*eaten).inventory.s[kBreadSlot], (Stack{kItemBread, 2, 0}));
  // The eater's own entity is in the changed set: its client hears of its hp at the sync.
  std::optional<msg::MoveEntity> own;
  while ((own = a.client.wait_for<msg::MoveEntity>()) && own->id != a.welcome.id) {}
  ASSERT_TRUE(own);
  EXPECT_EQ(own->hp, 20);

  const struct {
    std::uint8_t slot;
    std::string deny;
  } cases[] = {
      {kMilkSlot, "现在不冷也没受伤，牛奶先留着。"},
      {kBedSlot, "对着某个面放，别空挥"},
      {51, "格子号不对"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.deny);
    ASSERT_TRUE(a.client.send(msg::Use{.slot = test.slot}));
    const auto refused = answer(a.client);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(std::holds_alternative<msg::Deny>(*refused));
    EXPECT_EQ(std::get<msg::Deny>(*refused).reason, test.deny);
  }
}

TEST(UseEndToEnd, ASleepAtNightMovesEveryonesTimeAndOnlyNewerClientsHearOfTheHomes) {
  auto game = start_game();
  ASSERT_TRUE(game->server);
  Joined a = join(*game->server);
  Joined old = join(*game->server, 1);
  ASSERT_TRUE(a.client.send(msg::Select{.slot = kBedSlot}));
  // A bed beside the sleeper, on the first free ground cell next to it.
  const std::int32_t x = floor_to<std::int32_t>(a.welcome.spawn.x);
  const std::int32_t z = floor_to<std::int32_t>(a.welcome.spawn.z);
  const std::int32_t ground = a.welcome.spawn_ground - 1;
  std::optional<HomeCell> bed;
  for (const auto& [dx, dz] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, -1}, {1, -1}, {-1, 1}}) {
    ASSERT_TRUE(a.client.send(msg::Place{.x = x + dx, .y = ground, .z = z + dz, .face = 1, .id = kBlockBed, .data = 0}));
    const auto placed = answer(a.client);
    ASSERT_TRUE(placed);
    if (std::holds_alternative<msg::Inventory>(*placed)) {
      bed = HomeCell{x + dx, ground + 1, z + dz};
      break;
    }
  }
  ASSERT_TRUE(bed) << "no free cell round the spawn point";
  const msg::Sleep sleep{.x = bed->x, .y = bed->y, .z = bed->z};

  ASSERT_TRUE(game->server->send_line("time 正午"));
  ASSERT_TRUE(a.client.send(sleep));
  EXPECT_EQ(a.client.wait_deny(), "现在还不是晚上，睡不着。");

  ASSERT_TRUE(game->server->send_line("time 夜晚"));
  std::optional<msg::Time> evening;
  while ((evening = a.client.wait_for<msg::Time>()) && evening->time % kDay != kDay * 3 / 5) {}
  ASSERT_TRUE(evening);
  const std::uint64_t morning = evening->time - evening->time % kDay + 23200;
  ASSERT_TRUE(a.client.send(sleep));
  const auto slept = a.client.wait_for<msg::Slept>();
  ASSERT_TRUE(slept);
  EXPECT_EQ(slept->id, a.welcome.id);
  EXPECT_TRUE(slept->skipped);
  EXPECT_EQ(slept->homes, std::vector<HomeCell>{*bed});
  // The sleep's Time came before Slept; later ticks only count on from there.
  const auto times = all_of<msg::Time>(a.client.seen);
  ASSERT_FALSE(times.empty());
  EXPECT_EQ(times.back().time, morning);

  std::optional<msg::Time> heard;
  while ((heard = old.client.wait_for<msg::Time>()) && heard->time < morning) {}
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->time, morning);
  ASSERT_TRUE(old.client.send(msg::Ping{.seq = 9}));
  ASSERT_TRUE(old.client.wait_for<msg::Pong>());
  EXPECT_TRUE(all_of<msg::Slept>(old.client.seen).empty());
  EXPECT_FALSE(old.client.decode_failed());
}

}  // namespace
}  // namespace brelk
