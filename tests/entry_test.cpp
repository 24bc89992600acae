/*
 * Runs the server program as a child process and checks its command line, exit codes and console
 * from the outside. Start-up tests let run_to_exit finish the process and then compare exit code,
 * stdout and stderr; console tests keep a ServerProcess alive, feed it lines on stdin and read the
 * replies. The expected codes are 0 for help or an ordinary stop, 2 for bad arguments and 1 for a
 * port that cannot be opened.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bin_server/options.h"
#include "platform/tcp.h"
#include "support/server_process.h"

namespace brelk {
namespace {

using std::chrono::milliseconds;
using testing::FinishedRun;
using testing::LoopbackClient;
using testing::ServerOptions;
using testing::ServerProcess;
using testing::run_to_exit;

TEST(Entry, HelpAnywherePrintsTheUsageAndExitsZero) {
  const std::vector<std::vector<std::string>> lines = {
      {"--help"},
      {"-h"},
      {"--port", "bad", "--help"},     // the bad port is never parsed
      {"--room", "-h"},                // even as an option's value
      {"bogus", "\xFF", "-h"},
      {"--selfcheck", "--help"},
  };
  for (const auto& arguments : lines) {
    SCOPED_TRACE(arguments.front());
    const FinishedRun run = run_to_exit(arguments);
    EXPECT_EQ(run.exit_code, 0);
    // Compared with usage_text() rather than a copy, so rewording the usage needs no edit here.
    EXPECT_EQ(run.out, usage_text());
    EXPECT_EQ(run.err, "");
  }
}

TEST(Entry, BadArgumentsPrintTheErrorAnEmptyLineAndTheUsageAndExitTwo) {
  const struct {
    std::vector<std::string> arguments;
    // Messages must be valid UTF-8 even when the argument is not. In "\xC3(" the first byte opens
    // a two-byte sequence that "(" cannot continue, so only that byte becomes U+FFFD and "("
    // survives. The password of 65 bytes is one over the limit.
    std::string message;
  } cases[] = {
      {{"--max", "x"}, "「--max」的值看不懂：x"},
      {{"port"}, "port 是个什么参数？输入 --help 看用法"},
      {{"--port=1"}, "不认识的选项「--port=1」"},
      {{"--room"}, "--room 后面要跟一个值"},
      {{"--room", "ok", "\xC3("}, "\xEF\xBF\xBD( 是个什么参数？输入 --help 看用法"},
      {{"--config", "\xFF.cfg"}, "\xEF\xBF\xBD.cfg 是个什么参数？输入 --help 看用法"},
      {{"--password", std::string(65, 's')}, "「--password」的值看不懂：太长了，最多 64 字节"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.message);
    const FinishedRun run = run_to_exit(test.arguments);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, "起不来：" + test.message + "\n\n");
    EXPECT_EQ(run.out, usage_text());
  }
}

TEST(Entry, PortHeldByAnotherProcessFailsWithExitOne) {
  // Port 0 lets the system pick a free port; held must outlive the child's run, or the port would
  // be free again.
  auto held = TcpListener::bind(0, ListenOn::AllInterfaces);
  ASSERT_TRUE(held.has_value()) << held.error();
  const std::string port = std::to_string(held->local_port());
  const FinishedRun run = run_to_exit({"--port", port});
  EXPECT_EQ(run.exit_code, 1);
  const std::string first = "端口 " + port + " 开不起来：";
  EXPECT_TRUE(run.err.starts_with(first)) << run.err;
  // Only the start and end are compared, which leaves the reason for the failure between them
  // open.
  EXPECT_TRUE(run.err.ends_with("\n多半是这台机器上已经有一个服务器在跑了。换个端口：brelk-server --port " +
                                std::to_string(held->local_port() + 1) + "\n"))
      << run.err;
  EXPECT_EQ(run.out, "");
}

TEST(Entry, PortHintBelowTheTopPort) {
  auto held = TcpListener::bind(65535, ListenOn::AllInterfaces);
  if (!held) GTEST_SKIP() << "port 65535 is in use here";
  const FinishedRun run = run_to_exit({"--port", "65535"});
  EXPECT_EQ(run.exit_code, 1);
  // 65535 is the highest port number, so the hint steps down instead of up.
  EXPECT_TRUE(run.err.ends_with("换个端口：brelk-server --port 65534\n")) << run.err;
}

// The start-up notes and the banner come first; console replies follow this line.
constexpr std::string_view kBannerLastLine = "输入 help 看命令，stop 关服（关服前会存一次盘）。";

TEST(Entry, StopWordsEndTheServer) {
  // Case, surrounding blanks and a trailing carriage return must not matter.
  const std::vector<std::string> words = {"stop", "quit", "EXIT", "  stop \r"};
  // The servers start side by side; each then gets its word.
  std::vector<std::unique_ptr<ServerProcess>> servers;
  for (std::size_t i = 0; i < words.size(); ++i) {
    ServerOptions options;
    options.arguments = {"--no-save"};
    servers.push_back(ServerProcess::start(options));
    ASSERT_TRUE(servers.back());
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i]);
    ServerProcess& server = *servers[i];
    ASSERT_TRUE(server.wait_listening());
    ASSERT_TRUE(server.send_line(words[i]));
    // Waiting for the exit first means the output is complete when its ending is checked.
    ASSERT_EQ(server.wait_exit(), 0);
    const std::string out = server.stdout_text();
    EXPECT_TRUE(out.ends_with("没开存盘，世界直接丢掉。\n关服（BRELK 服务器）\n服务器已关闭。\n")) << out;
    EXPECT_EQ(server.stderr_text(), "");
  }
}

TEST(Entry, ConsoleRepliesArriveAtOnceThroughAPipe) {
  ServerOptions options;
  options.arguments = {"--room", "测试房", "--no-save"};
  auto server = ServerProcess::start(options);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->wait_for_line(kBannerLastLine));
  // Blank, counting the ideographic space U+3000: it gets no reply, so the next line read already
  // answers "Hello there".
  ASSERT_TRUE(server->send_line("   \u3000"));
  ASSERT_TRUE(server->send_line("Hello there"));
  EXPECT_EQ(server->read_line(), "不认识的命令「hello」，输入 help 看有哪些。");
  // Words after the command do not stop it from working.
  ASSERT_TRUE(server->send_line("quit now"));
  EXPECT_EQ(server->read_line(), "没开存盘，世界直接丢掉。");
  EXPECT_EQ(server->read_line(), "关服（测试房）");
  EXPECT_EQ(server->read_line(), "服务器已关闭。");
  EXPECT_EQ(server->wait_exit(), 0);
}

TEST(Entry, KeepsRunningWhenConsoleInputEnds) {
  auto server = ServerProcess::start();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->wait_listening());
  server->close_stdin();
  // nullopt means the process was still running after 300 ms.
  EXPECT_EQ(server->wait_exit(milliseconds(300)), std::nullopt);
  EXPECT_TRUE(LoopbackClient::connect(server->port()).has_value());
}

// A stray byte costs only its own line: the operator is told, and a later stop still saves.
TEST(Entry, ALineThatIsNotUtf8IsAnsweredAndTheConsoleGoesOn) {
  auto server = ServerProcess::start();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->wait_for_line(kBannerLastLine));
  ASSERT_TRUE(server->send_line("before"));
  EXPECT_EQ(server->read_line(), "不认识的命令「before」，输入 help 看有哪些。");
  // Dropping the bad byte would leave "stop", so this also shows that the line is not repaired and
  // run.
  ASSERT_TRUE(server->send_line("st\xFFop"));
  EXPECT_EQ(server->read_line(), "这一行不是 UTF-8 文本，没有执行");
  ASSERT_TRUE(server->send_line("stop"));
  EXPECT_EQ(server->wait_exit(), 0);
  // Started without --no-save, so shutting down must leave a world file.
  EXPECT_TRUE(std::filesystem::exists(server->directory() / "world.qvsv")) << server->stdout_text();
}

}  // namespace
}  // namespace brelk
