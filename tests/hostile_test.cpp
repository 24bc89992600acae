// What hostile clients can do to the real server over loopback: each attack runs while an
// honest player keeps pinging, and every one of its Pings must be answered quickly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/net.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace brelk {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::LoopbackClient;
using testing::ServerProcess;
using testing::TestClient;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers make every pass (and every tick of the simulation) many times slower, and
// keep freed memory for a while: there the test shows that the honest player is still
// answered, not how fast.
constexpr milliseconds kPingBound{5000};
constexpr milliseconds kPingPatience{10000};
constexpr std::uint64_t kGrowthBoundKib = 256 * 1024;
constexpr milliseconds kLeftBound{5000};
#else
constexpr milliseconds kPingBound{50};
constexpr milliseconds kPingPatience{2000};
constexpr std::uint64_t kGrowthBoundKib = 32 * 1024;
constexpr milliseconds kLeftBound{1000};
#endif

// Resident memory of a process in KiB, 0 when it cannot be read.
std::uint64_t rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// An honest player on a thread of its own: one Ping every 10 ms, each answer timed. Like a
// real client it reads all the time, between its Pings too, so whatever the attack makes the
// room send it never piles up on the server's side.
class Pinger {
 public:
  explicit Pinger(std::uint16_t port) {
    auto client = TestClient::connect(port);
    if (!client || !client->join("honest")) return;
    client_ = std::make_unique<TestClient>(std::move(*client));
    thread_ = std::thread([this] { run(); });
  }
  ~Pinger() { stop(); }

  [[nodiscard]] bool joined() const { return client_ != nullptr; }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] milliseconds worst() const { return milliseconds(worst_ms_.load()); }
  [[nodiscard]] std::uint64_t answered() const { return answered_.load(); }
  [[nodiscard]] std::uint64_t lost() const { return lost_.load(); }

 private:
  void run() {
    std::uint64_t seq = 1;
    while (!done_) {
      const auto sent = steady_clock::now();
      if (!client_->send(msg::Ping{.seq = seq})) {
        ++lost_;
        return;
      }
      bool answered = false;
      while (!answered && steady_clock::now() - sent < kPingPatience) {
        std::optional<Message> message = client_->next(kPingPatience);
        if (!message) break;
        if (const auto* pong = std::get_if<msg::Pong>(&*message); pong && pong->seq == seq) answered = true;
      }
      client_->seen.clear();
      if (!answered) {
        ++lost_;
        return;
      }
      const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - sent).count();
      worst_ms_ = std::max<std::int64_t>(worst_ms_.load(), took);
      ++answered_;
      ++seq;
      if (!client_->read_for(milliseconds(10))) {
        ++lost_;
        return;
      }
    }
  }

  std::unique_ptr<TestClient> client_;
  std::atomic<bool> done_{false};
  std::atomic<std::int64_t> worst_ms_{0};
  std::atomic<std::uint64_t> answered_{0};
  std::atomic<std::uint64_t> lost_{0};
  std::thread thread_;
};

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ServerProcess::start();
    ASSERT_NE(server_, nullptr);
    ASSERT_TRUE(server_->wait_listening());
    pinger_ = std::make_unique<Pinger>(server_->port());
    ASSERT_TRUE(pinger_->joined());
  }

  // The honest player was answered every time, within `ping_bound`, and a newcomer can still
  // join.
  void expect_unharmed(milliseconds ping_bound = kPingBound) {
    const auto until = steady_clock::now() + 3 * kPingPatience;
    while (pinger_->answered() < 10 && pinger_->lost() == 0 && steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    pinger_->stop();
    EXPECT_EQ(pinger_->lost(), 0u);
    EXPECT_GE(pinger_->answered(), 10u);
    EXPECT_LE(pinger_->worst(), ping_bound);
    auto newcomer = TestClient::connect(server_->port());
    ASSERT_TRUE(newcomer);
    EXPECT_TRUE(newcomer->join("late"));
  }

  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<Pinger> pinger_;
};

// A move the room accepts: the player's entity a quarter block either side of its spawn, in
// turn with each step.
msg::MoveEntity shuffle(const msg::Welcome& welcome, std::uint64_t step) {
  msg::MoveEntity move;
  move.id = welcome.id;
  move.pos = welcome.spawn;
  move.pos.x += (step % 2) != 0 ? 0.25F : -0.25F;
  return move;
}

// A joined client that sends moves and chat lines in batches and reads everything back, so
// that it is never the slow one itself. Like a real client it sends its next batch only once
// the server has answered the last one (a Ping rides along), and not within 10 ms of it: the
// room is flooded as fast as the server takes it, and a server slowed by a busy machine is
// not buried under a backlog no real client would send.
void move_and_read(TestClient& client, const msg::Welcome& welcome, const std::atomic<bool>& done) {
  Bytes batch;
  std::uint64_t step = 0;
  // Long lines fill a peer that never reads quickly.
  std::string line;
  for (int i = 0; i < 160; ++i) line += "字";
  for (std::uint64_t seq = 1; !done; ++seq) {
    batch.clear();
    for (int i = 0; i < 20; ++i, ++step) {
      append_frame(batch, shuffle(welcome, step), client.version());
      if (step % 2 == 0) append_frame(batch, msg::Chat{.from = 0, .text = line}, client.version());
    }
    append_frame(batch, msg::Ping{.seq = seq}, client.version());
    const auto sent = steady_clock::now();
    if (!client.send_raw(batch)) return;
    bool answered = false;
    while (!answered && !done) {
      const std::optional<Message> message = client.next(milliseconds(100));
      if (!message && client.closed()) return;
      const auto* pong = message ? std::get_if<msg::Pong>(&*message) : nullptr;
      answered = pong != nullptr && pong->seq == seq;
    }
    client.seen.clear();
    const auto left = std::chrono::duration_cast<milliseconds>(sent + milliseconds(10) - steady_clock::now());
    if (left.count() > 0 && !client.read_for(left)) return;
  }
}

TEST_F(HostileTest, AJoinedClientThatNeverReadsIsDroppedAndTheServerStaysSmall) {
  auto silent = TestClient::connect(server_->port());
  ASSERT_TRUE(silent);
  const auto silent_welcome = silent->join("silent");
  ASSERT_TRUE(silent_welcome);
  const std::string silent_left = "· " + silent_welcome->name + " 走了";
  const std::string silent_dropped = "· 127.0.0.1:" + std::to_string(silent->local_port()) + " 收得太慢（或者发得太快），先请出去了";

  std::atomic<bool> done{false};
  std::vector<std::thread> movers;
  for (int i = 0; i < 3; ++i) {
    movers.emplace_back([&, i] {
      auto client = TestClient::connect(server_->port());
      if (!client) return;
      const auto welcome = client->join("mover" + std::to_string(i));
      if (!welcome) return;
      move_and_read(*client, *welcome, done);
    });
  }
  const std::uint64_t rss_before = rss_kib(server_->pid());
  std::uint64_t rss_peak = rss_before;
  bool dropped = false;
  // The room fills the silent peer's buffers in seconds, but under the sanitizers on a busy
  // machine it may take the better part of a minute.
  const auto give_up = steady_clock::now() + 2 * testing::kPatience;
  while (!dropped && steady_clock::now() < give_up) {
    rss_peak = std::max(rss_peak, rss_kib(server_->pid()));
    const std::optional<std::string> line = server_->read_line(milliseconds(100));
    dropped = line == silent_dropped;
  }
  // Nothing more is sent to a peer let go as too slow, while the room goes on: it is closed
  // and its player removed at once, without the grace a kicked peer gets for its last words.
  bool left = false;
  const auto dropped_at = steady_clock::now();
  while (dropped && !left && steady_clock::now() - dropped_at < kLeftBound) {
    left = server_->read_line(milliseconds(100)) == silent_left;
  }
  done = true;
  for (std::thread& mover : movers) mover.join();
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(left);
  // What waits for one slow peer is bounded (a few MiB), not what the room sent it.
  EXPECT_LT(rss_peak, rss_before + kGrowthBoundKib) << rss_before << " KiB at the start";
  std::printf("server memory %llu KiB at the start, at most %llu KiB\n", static_cast<unsigned long long>(rss_before),
              static_cast<unsigned long long>(rss_peak));
  EXPECT_TRUE(silent->wait_closed(milliseconds(20000)));
  expect_unharmed();
}

// Moves the room accepts, from two players as fast as their sockets take them: in one pass
// the server handles thousands of each and relays every one to every other player, far more
// frames than a pass usually queues for one. The honest player reads them all and must not
// be let go for it.
TEST_F(HostileTest, BurstsOfMovesRelayedToTheOthersDropNobodyWhoReads) {
  std::vector<std::thread> movers;
  for (int i = 0; i < 2; ++i) {
    auto client = TestClient::connect(server_->port());
    ASSERT_TRUE(client);
    const auto welcome = client->join("mover" + std::to_string(i));
    ASSERT_TRUE(welcome);
    movers.emplace_back([client = std::move(*client), welcome = *welcome]() mutable {
      Bytes burst;
      for (int step = 0; step < 12000; ++step) {
        append_frame(burst, shuffle(welcome, step), client.version());
      }
      for (int round = 0; round < 5 && client.send_raw(burst); ++round) std::this_thread::sleep_for(milliseconds(100));
    });
  }
  for (std::thread& mover : movers) mover.join();
  // Handling a hundred thousand moves takes the server a while, and the Pings wait their turn:
  // what counts here is that the honest player is still there.
  expect_unharmed(kPingPatience);
}

TEST_F(HostileTest, AFloodOfTwoByteFramesLeavesTheOthersAlone) {
  auto flooder = TestClient::connect(server_->port());
  ASSERT_TRUE(flooder);
  ASSERT_TRUE(flooder->join("flood"));
  // Length 1, tag 0: the smallest frame there is, a message the server ignores.
  const std::string frames = [] {
    std::string bytes;
    for (int i = 0; i < 32768; ++i) bytes += std::string("\x01\x00", 2);
    return bytes;
  }();
  const auto until = steady_clock::now() + milliseconds(3000);
  while (steady_clock::now() < until && flooder->send_raw(frames)) {
  }
  expect_unharmed();
}

TEST_F(HostileTest, ConnectionsThatNeverSendAPreambleAreClosedAfterTheTimeout) {
  std::vector<LoopbackClient> idle;
  for (int i = 0; i < 100; ++i) {
    auto client = LoopbackClient::connect(server_->port());
    ASSERT_TRUE(client) << i;
    idle.push_back(std::move(*client));
  }
  // A new player gets in while they wait: at most 64 of them are kept at once.
  std::this_thread::sleep_for(milliseconds(500));
  auto player = TestClient::connect(server_->port());
  ASSERT_TRUE(player);
  EXPECT_TRUE(player->join("newcomer"));
  // Ten seconds after they were accepted every one of them is gone.
  std::this_thread::sleep_for(milliseconds(10500));
  for (std::size_t i = 0; i < idle.size(); ++i) {
    (void)idle[i].receive(16, milliseconds(2000));
    EXPECT_TRUE(idle[i].closed()) << i;
  }
  EXPECT_FALSE(player->closed());
  expect_unharmed();
}

TEST_F(HostileTest, AnAlmostOneMebibyteFrameBeforeTheJoinIsRefusedAtOnce) {
  auto client = TestClient::connect(server_->port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send_preamble());
  // The length prefix of a frame of 1 MiB less 16 bytes, then the body a byte at a time.
  Bytes prefix;
  write_varint(prefix, 1024 * 1024 - 16);
  ASSERT_TRUE(client->send_raw(prefix));
  const auto sent = steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    if (!client->send_raw(std::string_view("x", 1))) closed = true;
    closed = closed || (!client->next(milliseconds(50)) && client->closed());
  }
  EXPECT_TRUE(closed || client->wait_closed(milliseconds(100)));
  EXPECT_LT(steady_clock::now() - sent, milliseconds(3000));
  expect_unharmed();
}

TEST_F(HostileTest, RandomBytesAfterAValidJoinCloseOnlyThatConnection) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 12; ++round) {
    auto client = TestClient::connect(server_->port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->join("noise" + std::to_string(round)));
    std::string noise(4096, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    (void)client->send_raw(noise);
    // Either the bytes do not decode and the connection ends, or they were taken as
    // requests; the server answers the honest player the same either way.
    (void)client->drain(milliseconds(50));
  }
  expect_unharmed();
}

}  // namespace
}  // namespace brelk
