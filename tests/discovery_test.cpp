// Discovery is tested on loopback only: the state under test is aimed at a loopback socket
// instead of the broadcast address, and the end-to-end run with discovery switched on
// happens inside a network namespace of its own that has nothing but loopback.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "engine/server.h"

namespace brelk {
namespace {

using Bytes8 = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Bytes8 bytes_of(std::string_view text) { return Bytes8(text.begin(), text.end()); }

// Port 0 lets the kernel pick a free port, so tests do not compete for a fixed number; port_of
// reads the choice back. The socket is non-blocking because drain polls it and would otherwise
// hang when nothing arrives.
UdpSocket loopback_socket() {
  auto socket = UdpSocket::bind(Ipv4Endpoint{kLoopbackAddress, 0});
  if (!socket) ADD_FAILURE() << socket.error();
  (void)socket->make_nonblocking();
  return std::move(*socket);
}

std::uint16_t port_of(const UdpSocket& socket) { return socket.local_endpoint().value().port; }

// Every datagram that arrives at `socket` within `wait`.
std::vector<Bytes8> drain(UdpSocket& socket, std::chrono::milliseconds wait = 50ms) {
  std::vector<Bytes8> got;
  const auto until = std::chrono::steady_clock::now() + wait;
  std::array<std::uint8_t, 1024> buffer;
  // Keeps polling for the full wait even after a datagram has come in, so an unexpected second one
  // is counted too. Each call therefore costs the whole wait, 50 ms by default.
  while (std::chrono::steady_clock::now() < until) {
    if (const auto received = socket.receive(buffer)) {
      // Only the received length is copied, because the buffer may still hold the tail of an
      // earlier, longer datagram.
      got.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received->length));
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  return got;
}

TEST(DiscoveryAnswer, GoldenBytes) {
  DiscoveryInfo info;
  info.room = "R";
  info.host = "";
  info.version = 6;
  info.port = 25566;
  info.has_password = 1;
  info.players = 2;
  info.capacity = 26;
  // Numbers go out low byte first: version 6 takes four bytes, and port 25566 is 0x63DE, sent as
  // DE 63. Both strings carry a one-byte length, so the empty host is a single 0 between the
  // capacity and the password flag.
  EXPECT_EQ(discovery_answer(info),
            (Bytes8{'Q', 'V', 'A', 'D', 6, 0, 0, 0, 0xDE, 0x63, 1, 'R', 2, 26, 0, 1}));

  // 30 three-byte characters keep their first 21 (63 bytes); 65 ASCII bytes keep 64.
  std::string room;
  // Each character is three bytes in UTF-8, so a 64-byte limit has room for 21 of them (63 bytes).
  // Cutting at exactly 64 would split the 22nd and send invalid text.
  for (int i = 0; i < 30; ++i) room += "房";
  info.room = room;
  info.host = std::string(65, 'h');
  const Bytes8 answer = discovery_answer(info);
  // The fixed part is 10 bytes: tag 4, version 4, port 2. The room length sits at index 10 with
  // its text at 11 to 73, players and capacity at 74 and 75, and the host length at 76.
  ASSERT_EQ(answer.size(), 10u + 1 + 63 + 2 + 1 + 64 + 1);
  EXPECT_EQ(answer[10], 63);
  EXPECT_EQ(std::string(answer.begin() + 11, answer.begin() + 74), room.substr(0, 63));
  EXPECT_EQ(answer[76], 64);
  EXPECT_EQ(answer.back(), 1);
}

TEST(DiscoveryInfoOf, TakesTheRunningRoom) {
  ServerApp app;
  app.config.room = "房间";
  app.config.host = "主机";
  app.config.port = 30000;
  app.config.capacity = 5;
  for (std::uint32_t id = 1; id <= 3; ++id) {
    Player player;
    player.id = id;
    player.joined = id != 3;  // 3 is still in its handshake
    // Player 2 has joined but is on the way out, so of the three entries only player 1 counts and
    // the expected total is 1.
    player.leaving = id == 2;
    app.room.players.emplace(id, std::move(player));
  }
  DiscoveryInfo info = discovery_info(app);
  EXPECT_EQ(info.room, "房间");
  EXPECT_EQ(info.host, "主机");
  EXPECT_EQ(info.version, 6u);
  EXPECT_EQ(info.port, 30000);
  EXPECT_EQ(info.players, 1);
  EXPECT_EQ(info.capacity, 5);
  EXPECT_EQ(info.has_password, 0);
  // The flag follows the password held by the room, not the configuration, so it changes without a
  // restart.
  app.room.password = "set at run time";
  EXPECT_EQ(discovery_info(app).has_password, 1);
}

class DiscoveryStateTest : public ::testing::Test {
 protected:
  void SetUp() override { app_.config.room = "R"; }

  ServerApp app_;
  UdpSocket listener_ = loopback_socket();  // stands where the broadcast would go
  UdpSocket client_ = loopback_socket();
  // Tests add offsets to this one instant and pass the sum to step, so the announcement schedule
  // is checked without waiting real seconds.
  MonotonicTime start_ = monotonic_now();
};

TEST_F(DiscoveryStateTest, AnswersExactlyTheFourByteQuery) {
  // With no announcement targets, whatever the client receives must be an answer to its own query.
  DiscoveryState state(0, {});
  state.step(app_, start_);
  ASSERT_TRUE(state.bound_port());
  const Ipv4Endpoint server{kLoopbackAddress, *state.bound_port()};
  const Bytes8 expected = discovery_answer(discovery_info(app_));

  // One byte too long, one too short, the right length with the wrong text, and an empty datagram.
  // The client is drained after each, so a stray answer is blamed on the query that caused it.
  for (std::string_view ignored : {"QVADX", "QVA", "ABCD", ""}) {
    ASSERT_TRUE(client_.send_to(bytes_of(ignored), server));
    std::this_thread::sleep_for(5ms);
    state.step(app_, start_);
    EXPECT_TRUE(drain(client_).empty()) << ignored;
  }

  ASSERT_TRUE(client_.send_to(bytes_of("QVAD"), server));
  std::this_thread::sleep_for(5ms);
  state.step(app_, start_);
  // Comparing the whole list also proves that one query gets exactly one answer.
  EXPECT_EQ(drain(client_), std::vector<Bytes8>{expected});

  // A password set while running shows in the next answer.
  app_.room.password = "x";
  ASSERT_TRUE(client_.send_to(bytes_of("QVAD"), server));
  std::this_thread::sleep_for(5ms);
  state.step(app_, start_);
  const auto answers = drain(client_);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].back(), 1);
}

TEST_F(DiscoveryStateTest, AnnouncesOnTheFirstPassThenOncePerSecond) {
  // Two targets show that a single announcement goes to each address in the list, with the same
  // bytes as an answer.
  DiscoveryState state(0, {{kLoopbackAddress, port_of(listener_)}, {kLoopbackAddress, port_of(client_)}});
  const Bytes8 expected = discovery_answer(discovery_info(app_));
  state.step(app_, start_);
  EXPECT_EQ(drain(listener_), std::vector<Bytes8>{expected});
  EXPECT_EQ(drain(client_), std::vector<Bytes8>{expected});

  for (auto at : {1ms, 500ms, 999ms}) state.step(app_, start_ + at);
  EXPECT_TRUE(drain(listener_).empty());

  // The step at 1000 ms is due and the one at 1500 ms is only half a second later, so the two
  // together yield one datagram.
  state.step(app_, start_ + 1000ms);
  state.step(app_, start_ + 1500ms);
  EXPECT_EQ(drain(listener_).size(), 1u);
  state.step(app_, start_ + 2000ms);
  EXPECT_EQ(drain(listener_).size(), 1u);
}

TEST_F(DiscoveryStateTest, ATakenPortOnlyAnnounces) {
  auto holder = UdpSocket::bind(Ipv4Endpoint{kAnyAddress, 0});
  ASSERT_TRUE(holder);
  (void)holder->make_nonblocking();
  const std::uint16_t taken = port_of(*holder);

  DiscoveryState state(taken, {{kLoopbackAddress, port_of(listener_)}});
  state.step(app_, start_);
  ASSERT_TRUE(state.bound_port());
  // A taken port is not fatal: the state settles on another one and can still send announcements
  // from it.
  EXPECT_NE(*state.bound_port(), taken);
  EXPECT_EQ(drain(listener_).size(), 1u);

  ASSERT_TRUE(client_.send_to(bytes_of("QVAD"), {kLoopbackAddress, taken}));
  std::this_thread::sleep_for(5ms);
  state.step(app_, start_ + 1ms);
  EXPECT_TRUE(drain(client_).empty());
  EXPECT_EQ(drain(*holder).size(), 1u);  // the query went to the other program
}

// ---- End to end, inside a private network namespace ----

constexpr int kSkipped = 77;

bool bring_loopback_up() {
  const int handle = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (handle < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that IFF_UP is added to them instead of replacing them.
  bool up = ::ioctl(handle, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(handle, SIOCSIFFLAGS, &request) == 0;
  ::close(handle);
  return up;
}

// Runs in a forked child: enters a new network namespace (or gives up with kSkipped before
// starting anything), starts the server there with discovery on and queries it on
// 127.0.0.1:4445. Returns the child's exit code.
int query_server_in_namespace(const std::filesystem::path& dir) {
  // The first call needs privileges. The second also creates a user namespace, which gives an
  // ordinary user the rights over the new network namespace where the system permits it.
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return kSkipped;
  if (!bring_loopback_up()) return kSkipped;

  // The pipe becomes the server's standard input, so the console command that ends it can be
  // written from here.
  int input[2];
  if (::pipe(input) != 0) return 1;
  const pid_t server = ::fork();
  if (server < 0) return 1;
  if (server == 0) {
    ::dup2(input[0], STDIN_FILENO);
    ::close(input[0]);
    ::close(input[1]);
    // Running in the temporary directory keeps files with relative names out of the caller's
    // working directory.
    if (::chdir(dir.c_str()) != 0) ::_exit(1);
    ::unsetenv("HOSTNAME");
    ::unsetenv("COMPUTERNAME");
    const int out = ::open("/dev/null", O_WRONLY);
    ::dup2(out, STDOUT_FILENO);
    ::execl(BRELK_SERVER_BINARY, BRELK_SERVER_BINARY, "--room", "命名空间", "--no-save", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(input[0]);

  // Failure is assumed until a matching answer arrives, so a timeout or a client socket that
  // cannot be opened needs no handling of its own.
  int result = 1;
  auto client = UdpSocket::bind(Ipv4Endpoint{kLoopbackAddress, 0});
  if (client && client->make_nonblocking()) {
    std::array<std::uint8_t, 1024> buffer;
    const auto until = std::chrono::steady_clock::now() + 10s;
    // The server may not be listening yet, so the query is repeated about every 50 ms for up to 10
    // seconds.
    while (result != 0 && std::chrono::steady_clock::now() < until) {
      (void)client->send_to(bytes_of("QVAD"), {kLoopbackAddress, DISCOVERY_PORT});
      std::this_thread::sleep_for(50ms);
      while (const auto received = client->receive(buffer)) {
        const std::string_view got(reinterpret_cast<const char*>(buffer.data()), received->length);
        // The sender's port is checked as well, so a datagram sent from any other port does not
        // count.
        if (got.starts_with("QVAD") && got.find("命名空间") != std::string_view::npos &&
            received->from.port == DISCOVERY_PORT) {
          result = 0;
        }
      }
    }
  }
  (void)!::write(input[1], "stop\n", 5);
  ::close(input[1]);
  int status = 0;
  ::waitpid(server, &status, 0);
  // A correct answer is not enough: the server must also exit with 0 after the stop command. A
  // failed exec shows up here as 127.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result = 1;
  return result;
}

TEST(DiscoveryEndToEnd, TheServerAnswersInsideANetworkNamespace) {
  // mkdtemp replaces the X characters in place, so the string must be writable and holds the real
  // path afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "brelk-discovery-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it never returns into the test runner or runs the exit
  // handlers inherited from the parent.
  if (child == 0) ::_exit(query_server_in_namespace(dir));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Removed before the result is judged, so a failed or skipped run leaves no directory behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkipped) GTEST_SKIP() << "network namespaces are not available here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace brelk
