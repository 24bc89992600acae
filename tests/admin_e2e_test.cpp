// Administration end to end through the real binary: console commands on standard input and
// "/" commands from a joined client whose seat the console has made an admin.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/net.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace brelk {
namespace {

using std::chrono::milliseconds;
using testing::ServerOptions;
using testing::ServerProcess;
using testing::TestClient;

// Drives a real server process over two channels: lines written to its standard input, and a
// network client joined to its port. Both tests start the process through start_server, which
// waits for the last banner line, so that what is read afterwards belongs to the commands. The
// first test compares the replies in the order they are printed; the second lets the console grant
// a right that the client then uses in chat. Both finish with the console's stop and expect exit
// status 0.
constexpr std::string_view kBannerLastLine = "输入 help 看命令，stop 关服（关服前会存一次盘）。";

std::unique_ptr<ServerProcess> start_server(std::vector<std::string> arguments) {
  arguments.push_back("--no-save");
  ServerOptions options;
  options.arguments = std::move(arguments);
  auto server = ServerProcess::start(options);
  // Waiting here moves the reader past the start-up output; otherwise the first read_line of a
  // test would get a banner line instead of a reply. A missing banner is recorded as a failure,
  // but the process is still returned.
  if (server && !server->wait_for_line(kBannerLastLine)) ADD_FAILURE() << "no banner: " << server->stderr_text();
  return server;
}

// The next Chat from the server, skipping everything else.
std::optional<std::string> server_chat(TestClient& client) {
  while (auto chat = client.wait_for<msg::Chat>()) {
    // Sender 0 is the server itself. When wait_for comes back empty the function returns nullopt,
    // so a missing reply fails the caller's comparison.
    if (chat->from == 0) return chat->text;
  }
  return std::nullopt;
}

TEST(AdminEndToEnd, ConsoleCommandsOnStandardInput) {
  auto server = start_server({"--max", "3", "--room", "管理房"});
  ASSERT_TRUE(server);
  const struct {
    std::string line;
    std::vector<std::string> reply;
  } steps[] = {
      {"list", {"现在没人（就你一个服在跑）。", "位置：0/3 已排，还剩 3 个（a~z 排满就满员）"}},
      {"SLOTS", {"位置名册（3 个字母位）：", " a. b. c.", "（* = 坐着人，. = 空位；权限看 list）"}},
      {"max 27", {"人数上限只能在 1~26 之间（a~z 一共就 26 个字母）。"}},
      {"time 正午", {"时间定在第 1 天第 6000 刻（白天）。"}},
      {"weather storm", {"天气定在雷雨（一直下，直到有人 weather 自动）。"}},
      {"give 石头", {"控制台 give 要写清楚给谁：give b 石头 64"}},
      {"password 芝麻开门",
       {"密码设好了（这里不显示）。客户端连的时候要在「密码」那一格填它；已经进来的人不受影响（密码只在进门那一下查）。"}},
      {"踢 a", {"不认识的命令「踢」，输入 help 看有哪些。"}},
      {"stop", {"没开存盘，世界直接丢掉。", "关服（管理房）", "服务器已关闭。"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    ASSERT_TRUE(server->send_line(step.line));
    for (const std::string& expected : step.reply) EXPECT_EQ(server->read_line(), expected);
  }
  EXPECT_EQ(server->wait_exit(), 0);
  // The password set in the steps must not be echoed, neither by its own reply nor by a later
  // line.
  EXPECT_EQ(server->stdout_text().find("芝麻开门"), std::string::npos);
  EXPECT_EQ(server->stderr_text(), "");
}

TEST(AdminEndToEnd, AnAdminClientRunsCommandsAndMovesOnAfterATeleport) {
  auto server = start_server({});
  ASSERT_TRUE(server);
  auto connected = TestClient::connect(server->port());
  ASSERT_TRUE(connected);
  TestClient& client = *connected;
  const auto welcome = client.join("admin");
  ASSERT_TRUE(welcome);

  // Without the admin bit a "/" line is refused.
  ASSERT_TRUE(client.send(msg::Chat{.from = welcome->id, .text = "/help"}));
  EXPECT_EQ(client.wait_deny(), "房主没给你「管理」的权限。");

  ASSERT_TRUE(server->send_line("perm " + welcome->name + " +管理"));
  ASSERT_TRUE(server->wait_for_line(welcome->name + " 的权限现在是：挖放·合成·说话·睡觉·管理。（当场生效，已经给他发了一句提示）"));
  EXPECT_EQ(client.wait_deny(), "房主把你这一位的权限改成了：挖放·合成·说话·睡觉·管理。");

  ASSERT_TRUE(client.send(msg::Chat{.from = welcome->id, .text = "//HELP\u30002"}));
  EXPECT_EQ(server_chat(client),
            "管理员命令 2/3：/tp <x y z|~ ~ ~|玩家> · /kick <玩家> · /ban <玩家> [分钟] [理由] · /unban <玩家>（`~` 相对自己）");
  ASSERT_TRUE(client.send(msg::Chat{.from = welcome->id, .text = "/give 石头 3"}));
  EXPECT_EQ(server_chat(client), "给了 " + welcome->name + " 石头 ×3。");

  // Far enough that an ordinary move from the old place would be refused as too fast.
  ASSERT_TRUE(client.send(msg::Chat{.from = welcome->id, .text = "/tp 300 100 -300"}));
  EXPECT_EQ(server_chat(client), "传送到 (300, 100, -300)。");
  // A whole coordinate means the centre of its cell: 300 becomes 300.5 and -300 becomes -299.5,
  // while the height stays as given.
  const Vec3 landed{300.5F, 100.0F, -299.5F};
  std::optional<msg::MoveEntity> told;
  while (auto move = client.wait_for<msg::MoveEntity>(milliseconds{10000})) {
    if (move->id == welcome->id) {
      told = move;
      break;
    }
  }
  ASSERT_TRUE(told) << "the client was never told where it went";
  EXPECT_EQ(told->pos, landed);

  const Vec3 step{landed.x + 1.0F, landed.y, landed.z};
  ASSERT_TRUE(client.send(msg::MoveEntity{.id = welcome->id, .pos = step, .vel = {}, .yaw = 0, .pitch = 0, .hp = 20,
                                          .on_ground = false, .in_water = false}));
  // The Ping is a fence: the test relies on a refusal of the move above arriving before the Pong,
  // so the loop below can stop there.
  ASSERT_TRUE(client.send(msg::Ping{.seq = 77}));
  std::optional<msg::Pong> pong;
  std::vector<std::string> refusals;
  while (auto message = client.next()) {
    if (const auto* deny = std::get_if<msg::Deny>(&*message)) refusals.push_back(deny->reason);
    if (const auto* answer = std::get_if<msg::Pong>(&*message)) {
      pong = *answer;
      break;
    }
  }
  ASSERT_TRUE(pong);
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(refusals.empty()) << refusals.front();

  ASSERT_TRUE(server->send_line("stop"));
  EXPECT_EQ(server->wait_exit(), 0);
}

}  // namespace
}  // namespace brelk
