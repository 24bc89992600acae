/*
 * Tests the server's self-check at three levels: a single join attempt against a scripted peer,
 * the whole run in-process with an altered config, and the real binary as a child process. In the
 * join tests a loopback thread answers one client with prepared bytes, and selfcheck_join turns
 * what comes back into an outcome and a socket, which is open only when the client was let in. The
 * other two tests judge by the exit code and the printed text, so rewording a message there means
 * changing it here too.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "bin_server/selfcheck.h"
#include "engine/net.h"
#include "platform/tcp.h"
#include "platform/udp.h"
#include "support/server_process.h"

namespace brelk {
namespace {

using testing::ServerOptions;
using testing::ServerProcess;
using testing::TempDir;

// A one-shot fake server on loopback: accepts one connection, reads the client's
// preamble and Hello, then answers with `reply` (nothing at all when empty) and closes.
class FakeServer {
 public:
  explicit FakeServer(Bytes reply) {
    auto bound = TcpListener::bind(0, ListenOn::Loopback);
    EXPECT_TRUE(bound.has_value());
    listener_ = std::move(*bound);
    port_ = listener_.local_port();
    thread_ = std::jthread([this, reply = std::move(reply)] {
      auto accepted = listener_.accept();
      if (!accepted) return;
      TcpSocket socket = std::move(*accepted);
      // Wait for the client's bytes so the answer comes after the Hello, as a server's would.
      std::array<std::uint8_t, 256> chunk{};
      // With a 1 ms sleep after each empty read, this waits at least five seconds in all. The
      // first read that yields bytes ends the wait, whatever they are, and when the tries run out
      // the reply is sent anyway.
      for (int tries = 0; tries < 5000; ++tries) {
        const IoResult got = socket.read(chunk);
        if (got.status == IoStatus::Done && got.bytes > 0) break;
        if (got.status == IoStatus::Closed || got.status == IoStatus::Failed) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::span<const std::uint8_t> left(reply);
      // A write may take just part of the bytes, so the span shrinks by what was sent and the rest
      // goes round again. An empty reply skips the loop, and the socket closing as the lambda ends
      // is then the whole answer.
      while (!left.empty()) {
        const IoResult sent = socket.write(left);
        if (sent.status == IoStatus::Done) {
          left = left.subspan(sent.bytes);
        } else if (sent.status != IoStatus::WouldBlock && sent.status != IoStatus::Interrupted) {
          return;
        }
      }
    });
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  TcpListener listener_;
  std::uint16_t port_ = 0;
  // Declared last so that it is destroyed first: the jthread joins in its destructor while
  // listener_, which the thread uses through `this`, still exists.
  std::jthread thread_;
};

Bytes frame_of(const Message& message) { return encode_message(message, kProtocolVersion).value(); }

TEST(SelfcheckJoin, EachUnansweredJoinIsAFailureWithItsText) {
  // No server: the port of a listener that was closed again.
  std::uint16_t closed_port = 0;
  {
    auto bound = TcpListener::bind(0, ListenOn::Loopback);
    ASSERT_TRUE(bound.has_value());
    closed_port = bound->local_port();
  }
  auto [no_server, no_socket] = selfcheck_join(closed_port, "", "谁");
  ASSERT_TRUE(std::holds_alternative<join_outcome::Failed>(no_server));
  // Just the prefix is compared, which leaves the reason that follows it free to vary.
  EXPECT_TRUE(std::get<join_outcome::Failed>(no_server).message.starts_with("连不上："));
  EXPECT_FALSE(no_socket.is_open());

  FakeServer silent(Bytes{});
  auto [closed, closed_socket] = selfcheck_join(silent.port(), "", "谁");
  EXPECT_EQ(closed, JoinOutcome{join_outcome::Failed{"服务端收了连接，没回话"}});
  EXPECT_FALSE(closed_socket.is_open());

  const Message chat = msg::Chat{0, "你好"};
  FakeServer chatty(frame_of(chat));
  auto [unexpected, unexpected_socket] = selfcheck_join(chatty.port(), "", "谁");
  EXPECT_EQ(unexpected, JoinOutcome{join_outcome::Failed{"回了条没料到的：" + debug_text(chat)}});
  EXPECT_FALSE(unexpected_socket.is_open());
}

TEST(SelfcheckJoin, WelcomeLetsInWithoutTheAdminBitAndKickRefuses) {
  msg::Welcome welcome;
  welcome.name = "b";
  // 31 is binary 11111; the outcome below holds 15, binary 01111, so the bit worth 16 is the one
  // dropped on the way.
  welcome.perms = 31;
  FakeServer welcoming(frame_of(welcome));
  auto [in, socket] = selfcheck_join(welcoming.port(), "pw", "谁");
  // The inner parentheses keep the comma in the braces from splitting the macro's arguments.
  EXPECT_EQ(in, JoinOutcome{(join_outcome::In{"b", 15})});
  EXPECT_TRUE(socket.is_open());
  EXPECT_EQ(debug_text(in), "In { name: \"b\", perms: Perms(15) }");

  FakeServer kicking(frame_of(msg::Kick{"密码不对"}));
  auto [refused, refused_socket] = selfcheck_join(kicking.port(), "pw", "谁");
  EXPECT_EQ(refused, JoinOutcome{join_outcome::Refused{"密码不对"}});
  EXPECT_FALSE(refused_socket.is_open());
  EXPECT_EQ(debug_text(refused), "Refused(\"密码不对\")");
}

TEST(Selfcheck, ARoomThatLetsAFourthClientInFails) {
  ServerConfig config = selfcheck_config();
  // One seat more than the three the self-check fills, so its fourth client is admitted where it
  // expects a refusal.
  config.capacity = 4;
  ::testing::internal::CaptureStdout();
  const int result = run_selfcheck_with(config);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 1) << out;
  EXPECT_NE(out.find("  ✗ 3 个位置都占着，第 4 位居然排到了「"), std::string::npos) << out;
  // The count of 1 also shows that no other check failed under the changed capacity.
  EXPECT_NE(out.find("自检有 1 项不对，见上面 ✗。"), std::string::npos) << out;
  // The capacity failure ends the join checks: the seat-freeing check never runs.
  EXPECT_EQ(out.find("补位"), std::string::npos) << out;
}

TEST(SelfcheckBinary, PassesOnLoopbackAloneAndLeavesTheDirectoryEmpty) {
  // Another process's game port and discovery port must not matter (each is held here
  // when it is free; a test elsewhere holding it does as well).
  auto game_port = TcpListener::bind(25566, ListenOn::Loopback);
  // Both results stay in scope to the end of the test, so a port taken here remains held while the
  // child process runs.
  auto discovery_port = UdpSocket::bind(Ipv4Endpoint{kLoopbackAddress, 4445});

  TempDir directory;
  ServerOptions options;
  options.with_port = false;
  options.directory = directory.path();
  options.arguments = {"--selfcheck"};
  auto server = ServerProcess::start(options);
  ASSERT_NE(server, nullptr);
  // Waiting for the exit first means the output read next is complete. An empty optional never
  // equals 0, so a run without an exit code fails too.
  const std::optional<int> exit_code = server->wait_exit();
  const std::string out = server->stdout_text();
  EXPECT_EQ(exit_code, 0) << out << server->stderr_text();

  for (const char* line : {"BRELK 服务器自检（只连回环，不占着 4445，也不碰存档）",
                           "  ✓ time 夜晚：世界刻挪到了夜里",
                           "  ✓ weather 雷：天气定成了雷雨",
                           "  ✓ 控制台 give 要先写清给谁：",
                           "  ✓ 控制台 tp 认坐标也认人：",
                           "  ✓ 控制台 clear 认得出人：",
                           "  ✓ 错密码进不来：",
                           "  ✓ 对密码进来了：排到的名字「",
                           "  ✓ 待遇照配置给的（没给睡觉，挖放/合成/说话都在）",
                           "  ✓ 三个人同时在场，字母一个都不撞",
                           "  ✓ 排满之后有句话等着后来的人：",
                           "  ✓ 有人退出去，位置立刻腾出来了（补位排到「",
                           "自检通过：密码、排位、名额、权限、管理员命令都对得上。"}) {
    // Each text is searched from the start of the output, so their order is not checked. Several
    // stop where a name or other varying text begins.
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  // Catches a failed check that the list above does not name.
  EXPECT_EQ(out.find("✗"), std::string::npos) << out;
  EXPECT_EQ(out.find("试连暗号"), std::string::npos) << out;
  EXPECT_NE(out.find("  同时占住的字母位：[\""), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::is_empty(directory.path()));
}

}  // namespace
}  // namespace brelk
