// Bans end to end through the real binary: a console ban lands in server.cfg, keeps the
// player out after a restart, and a console unban lets it back in.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/net.h"
#include "support/files.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace brelk {
namespace {

using testing::ServerOptions;
using testing::ServerProcess;
using testing::TempDir;
using testing::TestClient;

constexpr std::string_view kBannerLastLine = "输入 help 看命令，stop 关服（关服前会存一次盘）。";

// The server in `directory`, reading the server.cfg there, once its banner is out.
std::unique_ptr<ServerProcess> start_in(const TempDir& directory) {
  auto server = ServerProcess::start(ServerOptions{.arguments = {"--no-save"}, .directory = directory.path()});
  if (server && !server->wait_for_line(kBannerLastLine)) ADD_FAILURE() << "no banner: " << server->stderr_text();
  return server;
}

// The banned= line of the configuration file in `directory`.
std::string banned_line(const TempDir& directory) {
  const std::string text = testing::read_all(directory.path() / "server.cfg");
  const std::size_t at = text.find("\nbanned=");
  if (at == std::string::npos) return {};
  return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

void stop(ServerProcess& server) {
  ASSERT_TRUE(server.send_line("stop"));
  EXPECT_EQ(server.wait_exit(), 0);
}

TEST(AdminBansEndToEnd, AConsoleBanSurvivesARestartThroughTheConfiguration) {
  TempDir directory;
  testing::write_all(directory.path() / "server.cfg", "room=封禁房\nbanned=\n");
  std::string letter;
  {
    auto server = start_in(directory);
    ASSERT_TRUE(server);
    auto client = TestClient::connect(server->port());
    ASSERT_TRUE(client);
    const auto welcome = client->join("tester");
    ASSERT_TRUE(welcome);
    letter = welcome->name;

    ASSERT_TRUE(server->send_line("ban " + letter + " 30 刷屏"));
    EXPECT_TRUE(server->wait_for_line("封了「" + letter + "」，30 分钟，理由：刷屏；并把他请出了房间。"));
    EXPECT_TRUE(server->wait_for_line("已记到 server.cfg"));
    const auto kick = client->wait_for<msg::Kick>();
    ASSERT_TRUE(kick);
    EXPECT_EQ(kick->reason, "你被这台服务器封了（30 分钟）：刷屏");
    // The same ban again changes no text, so the file is left alone.
    ASSERT_TRUE(server->send_line("ban " + letter + " 30 刷屏"));
    EXPECT_TRUE(server->wait_for_line("「" + letter + "」的封禁改成了30 分钟，理由：刷屏。"));
    stop(*server);
  }
  // The player was online, so its address is banned with its letter.
  EXPECT_EQ(banned_line(directory), "banned=" + letter + "|刷屏|36000|127.0.0.1");

  {
    // After the restart every loopback client is kept out by the address ban.
    auto server = start_in(directory);
    ASSERT_TRUE(server);
    auto client = TestClient::connect(server->port());
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->join("tester"));
    const std::vector<msg::Kick> kicks = testing::all_of<msg::Kick>(client->seen);
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(kicks[0].reason, "你被这台服务器封了（还剩 30 分钟）：刷屏");

    ASSERT_TRUE(server->send_line("unban " + letter));
    EXPECT_TRUE(server->wait_for_line("给「" + letter + "」解封了，下一次握手就放行。"));
    EXPECT_TRUE(server->wait_for_line("已记到 server.cfg"));
    auto again = TestClient::connect(server->port());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->join("tester"));
    stop(*server);
  }
  EXPECT_EQ(banned_line(directory), "banned=");
}

}  // namespace
}  // namespace brelk
