#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "engine/server.h"
#include "engine/serverapp.h"
#include "platform/tcp.h"
#include "support/files.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace brelk {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A clock that only moves when the loop waits with nothing ready (by the time asked for)
// or when the test moves it. Every such sleep is recorded with the tick counter at that
// moment.
struct FakeClock {
  MonotonicTime time{};
  struct Sleep {
    nanoseconds asked;
    std::uint64_t ticks;
    MonotonicTime at;
  };
  std::vector<Sleep> sleeps;
  // Runs at every sleep, after it was recorded; may move the clock or stop the loop.
  std::function<void()> on_sleep;

  LoopClock loop_clock(const ServerApp& app) {
    return LoopClock{[this] { return time; },
                     [this, &app](nanoseconds asked) {
                       sleeps.push_back({asked, app.room.loop_tick_counter, time});
                       time += asked;
                       if (on_sleep) on_sleep();
                     }};
  }
};

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = TcpListener::bind(0, ListenOn::Loopback);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    listener = std::move(*bound);
    app.config.discovery = false;
  }

  void run(FakeClock& clock) { run_server(app, listener, channel.receiver, stop_flag, clock.loop_clock(app)); }

  ServerApp app{default_config(), Room{}};
  TcpListener listener;
  ConsoleChannel channel = open_console_channel();
  StopFlag stop_flag;
};

TEST_F(LoopTest, FirstTickAtOnceThenOneEveryFiftyMillisecondsWithoutDrift) {
  FakeClock clock;
  const MonotonicTime start = clock.time;
  clock.on_sleep = [&] {
    if (clock.time - start >= milliseconds(1000)) stop_flag.request();
  };
  run(clock);
  ASSERT_FALSE(clock.sleeps.empty());
  EXPECT_EQ(clock.sleeps.front().ticks, 1u);  // the first pass ran one tick before waiting
  // An idle server waits once per tick, exactly until the next one is due.
  for (std::size_t i = 0; i < clock.sleeps.size(); ++i) {
    const auto& sleep = clock.sleeps[i];
    EXPECT_EQ(sleep.ticks, i + 1);
    EXPECT_EQ((sleep.at + sleep.asked - start) % milliseconds(50), nanoseconds::zero());
  }
  // Ticks at 0, 50, ..., 950 ms; the wait that reached 1000 ms stopped the loop.
  EXPECT_EQ(app.room.loop_tick_counter, 20u);
  EXPECT_EQ(clock.sleeps.size(), 20u);
  EXPECT_FALSE(listener.is_open());  // shutdown closes the listener
}

TEST_F(LoopTest, AStallOfOneSecondRunsTwentyTicksBackToBack) {
  FakeClock clock;
  int sleeps_seen = 0;
  clock.on_sleep = [&] {
    ++sleeps_seen;
    // The wait ended at 100 ms, when the third tick is due; then a slow disk, a debugger.
    if (sleeps_seen == 2) clock.time += milliseconds(950);
    if (sleeps_seen == 3) stop_flag.request();
  };
  run(clock);
  ASSERT_EQ(clock.sleeps.size(), 3u);
  EXPECT_EQ(clock.sleeps[1].ticks, 2u);
  // The ticks due at 100, 150, ..., 1050 ms all ran in the one pass after the stall.
  EXPECT_EQ(clock.sleeps[2].ticks, 2u + 20u);
  EXPECT_EQ(clock.sleeps[2].asked, milliseconds(50));  // and the schedule goes on from there
  // The count keeps step with the clock: one tick for every 50 ms started, and one at 0.
  const auto elapsed = clock.sleeps[2].at - MonotonicTime{};
  EXPECT_EQ(app.room.loop_tick_counter, static_cast<std::uint64_t>(elapsed / milliseconds(50)) + 1);
}

TEST_F(LoopTest, ATickThatFallsDueDuringThePassRunsInTheNextPassWithoutWaiting) {
  FakeClock clock;
  bool moved = false;
  // The clock jumps past the next tick right after the tick step, as when a pass takes
  // long; the wait then does not sleep at all.
  LoopClock loop_clock = clock.loop_clock(app);
  int reads = 0;
  loop_clock.now = [&] {
    ++reads;
    if (reads == 3 && !moved) {
      moved = true;
      clock.time += milliseconds(70);
    }
    return clock.time;
  };
  clock.on_sleep = [&] {
    if (clock.sleeps.size() >= 1) stop_flag.request();
  };
  run_server(app, listener, channel.receiver, stop_flag, loop_clock);
  ASSERT_EQ(clock.sleeps.size(), 1u);
  EXPECT_EQ(clock.sleeps[0].ticks, 2u);  // the overdue tick ran before the first sleep
  EXPECT_EQ(clock.sleeps[0].asked, milliseconds(30));
}

TEST_F(LoopTest, StopBeforeTheFirstPassRunsNothing) {
  FakeClock clock;
  stop_flag.request();
  run(clock);
  EXPECT_EQ(app.room.loop_tick_counter, 0u);
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_FALSE(listener.is_open());
}

TEST_F(LoopTest, StopLineEndsTheConsoleStepAndLeavesLaterLinesUnrun) {
  FakeClock clock;
  ASSERT_TRUE(channel.sender.send("stop"));
  ASSERT_TRUE(channel.sender.send("list"));
  run(clock);
  EXPECT_TRUE(app.room.stop_request);
  EXPECT_EQ(app.room.loop_tick_counter, 1u);
  EXPECT_TRUE(clock.sleeps.empty());  // the loop ends with that pass, without waiting
  EXPECT_EQ(channel.receiver.try_receive(), "list");
}

TEST_F(LoopTest, ManyConsoleLinesRunSixtyFourPerPassInOrderAndStopStillEndsTheStep) {
  FakeClock clock;
  // 100 unknown commands, then stop, then one more that must never run.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(channel.sender.send("nosuch" + std::to_string(i)));
  ASSERT_TRUE(channel.sender.send("stop"));
  ASSERT_TRUE(channel.sender.send("list"));
  ::testing::internal::CaptureStdout();
  run(clock);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(app.room.stop_request);
  // The first 64 ran in the first pass and the rest in the second, in order, without a
  // sleep between the passes; the tick of the second pass was not due yet.
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_EQ(app.room.loop_tick_counter, 1u);
  std::size_t at = 0;
  for (int i = 0; i < 100; ++i) {
    at = out.find("nosuch" + std::to_string(i) + "」", at);
    ASSERT_NE(at, std::string::npos) << i;
  }
  EXPECT_EQ(channel.receiver.try_receive(), "list");
}

TEST_F(LoopTest, LoopGoesOnWhenConsoleInputEnds) {
  FakeClock clock;
  { ConsoleSender gone = std::move(channel.sender); }
  clock.on_sleep = [&] {
    if (clock.sleeps.size() >= 30) stop_flag.request();
  };
  run(clock);
  EXPECT_FALSE(app.room.stop_request);
  EXPECT_EQ(clock.sleeps.size(), 30u);
}

TEST_F(LoopTest, StopFlagFromAnotherThreadEndsAnIdleLoopWithinOnePass) {
  // An idle loop sleeps until its next tick, up to 50 ms: the flag's setter must wake it.
  // The worst of three tries, at different moments of the tick, stays well below that.
  std::chrono::steady_clock::duration worst{};
  for (int attempt = 0; attempt < 3; ++attempt) {
    ServerApp idle{default_config(), Room{}};
    idle.config.discovery = false;
    auto bound = TcpListener::bind(0, ListenOn::Loopback);
    ASSERT_TRUE(bound);
    StopFlag flag;
    std::thread loop([&] { run_server(idle, *bound, channel.receiver, flag); });
    std::this_thread::sleep_for(milliseconds(120 + 17 * attempt));
    const auto set_at = std::chrono::steady_clock::now();
    flag.request();
    loop.join();
    worst = std::max(worst, std::chrono::steady_clock::now() - set_at);
    EXPECT_GE(idle.room.loop_tick_counter, 2u);
  }
  EXPECT_LT(worst, milliseconds(30));
}

TEST_F(LoopTest, AConsoleLineWakesAnIdleLoop) {
  std::thread loop([&] { run_server(app, listener, channel.receiver, stop_flag); });
  std::this_thread::sleep_for(milliseconds(130));
  const auto sent_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(channel.sender.send("stop"));
  loop.join();
  EXPECT_TRUE(app.room.stop_request);
  EXPECT_LT(std::chrono::steady_clock::now() - sent_at, milliseconds(30));
}

// Bytes to send at a moment of the fake clock, counted from the start of the loop.
struct Scheduled {
  milliseconds at;
  std::string bytes;
};

// Sends each client's bytes once the fake clock has reached their moment; called at every
// sleep of the loop, which is at most one tick apart.
void send_due(const FakeClock& clock, std::vector<testing::LoopbackClient>& clients,
              std::vector<std::vector<Scheduled>>& plans) {
  for (std::size_t i = 0; i < clients.size(); ++i) {
    while (!plans[i].empty() && clock.time - MonotonicTime{} >= plans[i].front().at) {
      (void)clients[i].send(plans[i].front().bytes);
      plans[i].erase(plans[i].begin());
    }
  }
  // Loopback hands the bytes over at once; a moment more lets the wait see them.
  std::this_thread::sleep_for(milliseconds(1));
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The preamble of a client of this server's version.
Bytes preamble_bytes() { return {'Q', 'V', static_cast<std::uint8_t>(kProtocolVersion), 0}; }

// A Hello without a password, framed for this server's version.
Bytes hello_bytes() {
  Bytes frame;
  append_frame(frame, msg::Hello{.name = "x", .password = {}}, kProtocolVersion);
  return frame;
}

// Runs the loop on the fake clock in a room with one seat, taken, so that every Hello is
// answered with the full-room refusal. Each client connects before the loop starts (so client
// i has connection id i + 1) and sends its plan on time; the run stops at `until`. Answers, for
// a client and a moment, whether its player was in the room at the last wait before then.
std::function<bool(std::size_t, milliseconds)> run_full_room(ServerApp& app, TcpListener& listener,
                                                             ConsoleChannel& channel, StopFlag& stop_flag,
                                                             std::vector<testing::LoopbackClient>& clients,
                                                             std::vector<std::vector<Scheduled>> plans,
                                                             milliseconds until) {
  app.room.seats.assign(1, Seat{.taken = true, .perms = kPermsAll});
  for (std::size_t i = 0; i < plans.size(); ++i) {
    auto client = testing::LoopbackClient::connect(listener.local_port());
    EXPECT_TRUE(client);
    if (!client) return [](std::size_t, milliseconds) { return false; };
    clients.push_back(std::move(*client));
  }
  // The moment of every wait, with the clients whose players were in the room.
  auto present = std::make_shared<std::vector<std::pair<milliseconds, std::vector<bool>>>>();
  FakeClock clock;
  clock.on_sleep = [&] {
    const auto since = std::chrono::duration_cast<milliseconds>(clock.time - MonotonicTime{});
    std::vector<bool> in_room(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i) in_room[i] = app.room.players.contains(static_cast<std::uint32_t>(i + 1));
    present->emplace_back(since, std::move(in_room));
    send_due(clock, clients, plans);
    if (since >= until) stop_flag.request();
  };
  send_due(clock, clients, plans);
  run_server(app, listener, channel.receiver, stop_flag, clock.loop_clock(app));
  return [present](std::size_t client, milliseconds at) {
    bool in_room = false;
    for (const auto& [when, clients_in_room] : *present) {
      if (when <= at) in_room = clients_in_room[client];
    }
    return in_room;
  };
}

// A client that keeps asking every 3 s stays; one that stops asking is closed 10 s after its
// last answered Hello, as one that never asks is 10 s after its accept.
TEST_F(LoopTest, AClientRefusedForAFullRoomMayAskAgainAndTheJoinTimerRestartsAtEachHello) {
  const std::string preamble = as_text(preamble_bytes());
  const std::string hello = as_text(hello_bytes());
  std::vector<testing::LoopbackClient> clients;
  ::testing::internal::CaptureStdout();
  const auto present = run_full_room(
      app, listener, channel, stop_flag, clients,
      {
          {{milliseconds(0), preamble + hello}, {milliseconds(3000), hello}, {milliseconds(6000), hello},
           {milliseconds(9000), hello}, {milliseconds(12000), hello}, {milliseconds(15000), hello}},
          {{milliseconds(0), preamble + hello}, {milliseconds(5000), hello}},
          {{milliseconds(0), preamble}},
      },
      milliseconds(17000));
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_EQ(clients.size(), 3u);
  EXPECT_TRUE(present(2, milliseconds(9950)));
  EXPECT_FALSE(present(2, milliseconds(10100)));  // the one that never asked
  EXPECT_TRUE(present(1, milliseconds(14950)));
  EXPECT_FALSE(present(1, milliseconds(15100)));  // 10 s after its last Hello
  EXPECT_TRUE(present(0, milliseconds(17000)));   // still asking
  EXPECT_NE(clients[0].receive(65536, milliseconds(200)).find("排满了"), std::string::npos);
  EXPECT_FALSE(clients[0].closed());
}

// More frames in one write than one batch decodes: the Hello among the frames left for the
// next pass is answered there, and restarts the join timer just as a Hello read at once does.
// What the first batch leaves is well within what a connection may hold before its join.
TEST_F(LoopTest, AHelloDecodedInALaterPassThanItsBytesArrivedRestartsTheJoinTimer) {
  const std::string preamble = as_text(preamble_bytes());
  const std::string hello = as_text(hello_bytes());
  Bytes pings;
  for (int i = 0; i < 300; ++i) append_frame(pings, msg::Ping{.seq = 0}, kProtocolVersion);
  ASSERT_GT(300u, kMessageBatchLimit);
  std::vector<testing::LoopbackClient> clients;
  ::testing::internal::CaptureStdout();
  const auto present = run_full_room(app, listener, channel, stop_flag, clients,
                                     {{{milliseconds(0), preamble + hello},
                                       {milliseconds(8000), as_text(pings) + hello}}},
                                     milliseconds(18100));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_TRUE(present(0, milliseconds(17000)));
  EXPECT_FALSE(present(0, milliseconds(18100)));  // 10 s after the Hello of the burst
  EXPECT_NE(out.find("十秒内没进房间，先断开了"), std::string::npos) << out;
  // Every frame was answered: a Deny for each Ping before the join, and both refusals.
  std::string received;
  for (std::string piece; !(piece = clients[0].receive(65536, milliseconds(200))).empty();) received += piece;
  const auto count = [&](std::string_view text) {
    std::size_t found = 0;
    for (std::size_t at = received.find(text); at != std::string::npos; at = received.find(text, at + 1)) ++found;
    return found;
  };
  EXPECT_EQ(count("还没登记名字"), 300u);
  EXPECT_EQ(count("排满了"), 2u);
}

// Each way a connection ends before its join prints its own line, and its player's removal
// shows as a leave only where the player was not marked leaving.
TEST_F(LoopTest, ConnectionsThatEndBeforeTheJoinPrintTheirOwnLines) {
  Bytes too_long = preamble_bytes();
  write_varint(too_long, 2000);  // a frame longer than a handshake ever needs
  too_long.resize(too_long.size() + 100, 0);
  const struct {
    const char* name;
    std::string bytes;
    std::string out;  // a line that must be on standard output
    std::string err;  // one that must be on standard error, empty for none at all
    bool leave_line;
  } cases[] = {
      {"wrong preamble", "GET / HTTP/1.1\r\n\r\n", "", "发来的字节解不开，先收了", true},
      {"frame too long for a handshake", as_text(too_long), "还没进房间就发来太多字节，先断开了", "", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ServerApp fresh{default_config(), Room{}};
    fresh.config.discovery = false;
    auto bound = TcpListener::bind(0, ListenOn::Loopback);
    ASSERT_TRUE(bound);
    auto client = testing::LoopbackClient::connect(bound->local_port());
    ASSERT_TRUE(client && client->send(test.bytes));
    std::this_thread::sleep_for(milliseconds(5));
    FakeClock clock;
    StopFlag stop;
    clock.on_sleep = [&] {
      if (clock.sleeps.size() >= 4) stop.request();
    };
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    run_server(fresh, *bound, channel.receiver, stop, clock.loop_clock(fresh));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fresh.room.players.empty());
    if (!test.out.empty()) {
      EXPECT_NE(out.find(test.out), std::string::npos) << out;
    }
    if (test.err.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(test.err), std::string::npos) << err;
    }
    EXPECT_EQ(out.find("· 有人 走了") != std::string::npos, test.leave_line) << out;
  }
}

TEST_F(LoopTest, AConnectionThatNeverJoinsIsClosedTenSecondsAfterItWasAccepted) {
  FakeClock clock;
  auto client = TcpSocket::connect("127.0.0.1", listener.local_port());
  ASSERT_TRUE(client);
  std::size_t players_at_9900 = 0;
  clock.on_sleep = [&] {
    const auto since = clock.time - MonotonicTime{};
    if (since >= milliseconds(9900) && since < milliseconds(9950)) players_at_9900 = app.room.players.size();
    if (since >= milliseconds(10100)) stop_flag.request();
  };
  ::testing::internal::CaptureStdout();
  run(clock);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(players_at_9900, 1u);
  EXPECT_NE(out.find("十秒内没进房间，先断开了"), std::string::npos) << out;
  EXPECT_NE(out.find("· 有人 走了"), std::string::npos) << out;
}

// ---- The real loop with a real world, over loopback ----

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A world opened as the server opens it (without discovery) and a loopback listener for it;
// a failure fails the test and leaves `app` null.
void open_world_and_listener(ServerConfig config, std::unique_ptr<ServerApp>& app, TcpListener& listener) {
  config.discovery = false;
  auto opened = open_or_create_world(config);
  if (!opened) {
    ADD_FAILURE() << opened.error();
    return;
  }
  auto bound = TcpListener::bind(0, ListenOn::Loopback);
  if (!bound) {
    ADD_FAILURE() << bound.error();
    return;
  }
  app = std::make_unique<ServerApp>(std::move(*opened));
  listener = std::move(*bound);
}

// A world opened as the server opens it, served by run_server on a thread of its own.
class LiveLoop {
 public:
  explicit LiveLoop(ServerConfig config, LoopClock clock = system_loop_clock()) {
    open_world_and_listener(std::move(config), app_, listener_);
    if (!app_) return;
    port_ = listener_.local_port();
    thread_ = std::thread([this, clock] { run_server(*app_, listener_, channel_.receiver, stop_, clock); });
  }
  ~LiveLoop() { stop(); }
  void stop() {
    stop_.request();
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Only while the loop is stopped.
  [[nodiscard]] ServerApp& app() { return *app_; }

 private:
  std::unique_ptr<ServerApp> app_;
  TcpListener listener_;
  std::uint16_t port_ = 0;
  ConsoleChannel channel_ = open_console_channel();
  StopFlag stop_;
  std::thread thread_;
};

// Frames that leave within 5 ms: the rule keeps every one within that, but scheduling on a
// machine busy with the whole suite may delay some. Frames that waited for the next tick would
// spread evenly over 0 to 50 ms, so the median and the few slowest still tell the two apart.
void expect_within_five_milliseconds(std::vector<std::chrono::steady_clock::duration> took, std::size_t slowest_spared) {
  ASSERT_GT(took.size(), slowest_spared);
  std::sort(took.begin(), took.end());
  EXPECT_LT(took[took.size() / 2], milliseconds(kSanitized ? 15 : 8));
  EXPECT_LT(took[took.size() - 1 - slowest_spared], milliseconds(30));
}

TEST(LiveLoopTest, ARelayedMoveLeavesWithinFiveMilliseconds) {
  ServerConfig config = default_config();
  config.save.reset();
  LiveLoop loop(config);
  auto mover = testing::TestClient::connect(loop.port());
  auto watcher = testing::TestClient::connect(loop.port());
  ASSERT_TRUE(mover && watcher);
  const auto welcome = mover->join("mover");
  ASSERT_TRUE(welcome);
  ASSERT_TRUE(watcher->join("watcher"));
  (void)watcher->drain(milliseconds(200));
  // Moves at many phases of the tick; each is relayed to the watcher on its own, not with
  // the next tick.
  std::vector<std::chrono::steady_clock::duration> took;
  for (int i = 0; i < 24; ++i) {
    msg::MoveEntity move;
    move.id = welcome->id;
    move.pos = welcome->spawn;
    move.pos.x += (i % 2 == 0) ? 0.3F : -0.3F;
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(mover->send(move));
    while (true) {
      const auto moved = watcher->wait_for<msg::MoveEntity>(milliseconds(2000));
      ASSERT_TRUE(moved);
      if (moved->id == welcome->id && moved->pos.x == move.pos.x) break;
    }
    took.push_back(std::chrono::steady_clock::now() - sent);
    std::this_thread::sleep_for(milliseconds(7 + (i * 13) % 23));
  }
  expect_within_five_milliseconds(took, 4);
}

// A player whose connection ends is removed in the close step, after the pass's flush; the
// others' Bye leaves at once all the same, not with the next tick.
TEST(LiveLoopTest, TheByeOfAPlayerWhoseConnectionEndsLeavesWithinFiveMilliseconds) {
  ServerConfig config = default_config();
  config.save.reset();
  LiveLoop loop(config);
  auto watcher = testing::TestClient::connect(loop.port());
  ASSERT_TRUE(watcher && watcher->join("watcher"));
  std::vector<std::chrono::steady_clock::duration> took;
  for (int i = 0; i < 12; ++i) {
    auto leaver = testing::TestClient::connect(loop.port());
    ASSERT_TRUE(leaver);
    const auto welcome = leaver->join("leaver");
    ASSERT_TRUE(welcome);
    // At many phases of the tick.
    std::this_thread::sleep_for(milliseconds(3 + (i * 17) % 47));
    const auto closed = std::chrono::steady_clock::now();
    leaver->close();
    while (true) {
      const auto bye = watcher->wait_for<msg::Bye>(milliseconds(2000));
      ASSERT_TRUE(bye);
      if (bye->id == welcome->id) break;
    }
    took.push_back(std::chrono::steady_clock::now() - closed);
  }
  expect_within_five_milliseconds(took, 3);
}

// A client joins, sends megabytes of Pings without ever reading a Pong and shuts its sending
// side. The loop works through them as fast as the machine lets it, then sees the end with
// Pings still undecoded and Pongs still waiting: the connection is closed and waits out its
// grace, and meanwhile the loop must sleep as an idle one does. It reads its clock a few times
// a pass, so the reads a second count its passes: about 60 idle, some hundreds while it
// decodes, millions if it never sleeps.
TEST(LiveLoopTest, AClosingConnectionWithFramesLeftUndecodedDoesNotKeepTheLoopAwake) {
  ServerConfig config = default_config();
  config.save.reset();
  auto clock_reads = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Idle is about 60; decoding, under sanitizers, some hundreds.
  constexpr std::uint64_t kQuietSecond = 200;
  ::testing::internal::CaptureStdout();
  std::uint64_t fewest = std::numeric_limits<std::uint64_t>::max();
  {
    LiveLoop loop(config, LoopClock{[clock_reads] {
                                      ++*clock_reads;
                                      return monotonic_now();
                                    },
                                    {}});
    auto attacker = testing::LoopbackClient::connect(loop.port(), 2048);
    ASSERT_TRUE(attacker);
    Bytes bytes = preamble_bytes();
    append_frame(bytes, msg::Hello{.name = "flood", .password = {}}, kProtocolVersion);
    for (std::uint64_t seq = 1; bytes.size() < 6 * 1024 * 1024; ++seq) append_frame(bytes, msg::Ping{.seq = seq}, kProtocolVersion);
    (void)attacker->send(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    attacker->shut_down_sending();
    // How long the decoding takes depends on the machine (seconds under sanitizers on a busy
    // one); the first quiet second comes once it is done, and must come within the grace.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (fewest >= kQuietSecond && std::chrono::steady_clock::now() < deadline) {
      const std::uint64_t before = clock_reads->load();
      std::this_thread::sleep_for(milliseconds(1000));
      fewest = std::min(fewest, clock_reads->load() - before);
    }
    std::fputs("-- quiet --\n", stdout);
    std::fflush(stdout);
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::printf("clock reads in the quiet second: %llu\n", static_cast<unsigned long long>(fewest));
  EXPECT_LT(fewest, kQuietSecond);
  // The connection was still waiting out its grace: its leave line came after the quiet
  // second, not before it (a loop that spins until the connection is gone is quiet only then).
  const std::size_t quiet = out.find("-- quiet --");
  ASSERT_NE(quiet, std::string::npos);
  EXPECT_GT(out.find("走了"), quiet) << out;
}

// A save file of 62 columns with half of each column's cells edited: about a million.
void write_large_save(const std::filesystem::path& path) {
  SaveContents contents;
  contents.name = "large";
  contents.seed = 7;
  contents.spawn = Vec3{8.5F, 80.0F, 8.5F};
  for (std::int32_t c = 0; c < 62; ++c) {
    SavedChunk chunk{c / 8 - 4, c % 8 - 4, {}};
    for (std::uint32_t index = 0; index < 32768; index += 2) {
      chunk.cells.push_back(CellEdit{static_cast<std::uint16_t>(index), 1, 0});
    }
    contents.edits.push_back(std::move(chunk));
  }
  auto bytes = encode_save(contents);
  ASSERT_TRUE(bytes);
  testing::write_all(path, std::string(bytes->begin(), bytes->end()));
}

TEST(LiveLoopTest, AnAutosaveOfALargeWorldLeavesTheTicksOnTimeAndTheFileWhole) {
  // Unoptimised and instrumented, listing and encoding a million cells every four ticks keeps
  // the save thread busy for longer than the ticks, so the timing says nothing there.
  if (kSanitized) GTEST_SKIP() << "a timing test";
  testing::TempDir dir;
  const std::filesystem::path save = dir.path() / "world.qvsv";
  write_large_save(save);
  ServerConfig config = default_config();
  config.save = save;
  config.autosave = 4;
  LiveLoop loop(config);
  auto client = testing::TestClient::connect(loop.port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->join("pinger"));
  std::filesystem::remove(save);  // whatever is there at the end, an autosave wrote
  // A Ping every 2 ms: the slow answers are about the longest passes of the loop. About
  // seven autosaves fall in this time, so the second slowest answer shows a stall that
  // each of them causes, not one hiccup of a busy machine.
  std::vector<std::chrono::steady_clock::duration> answers;
  const auto until = std::chrono::steady_clock::now() + milliseconds(1500);
  for (std::uint64_t seq = 1; std::chrono::steady_clock::now() < until; ++seq) {
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->send(msg::Ping{.seq = seq}));
    while (true) {
      const auto pong = client->wait_for<msg::Pong>(milliseconds(5000));
      ASSERT_TRUE(pong);
      if (pong->seq == seq) break;
    }
    client->seen.clear();
    answers.push_back(std::chrono::steady_clock::now() - sent);
    std::this_thread::sleep_for(milliseconds(2));
  }
  loop.stop();
  // Writing these 4.6 MB with a flush to disk takes tens of milliseconds; the loop only
  // shares the edited columns with the image and waits for nothing.
  std::sort(answers.begin(), answers.end());
  ASSERT_GE(answers.size(), 2u);
  if (!kSanitized) {
    EXPECT_LT(answers[answers.size() - 2], milliseconds(25)) << "the second slowest Pong";
  }
  EXPECT_GE(loop.app().room.loop_tick_counter, 25u);
  const std::string bytes = testing::read_all(save);
  const auto decoded = decode_save(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(decoded) << save_error_debug(decoded.error());
  std::size_t cells = 0;
  for (const SavedChunk& chunk : decoded->edits) cells += chunk.cells.size();
  EXPECT_EQ(decoded->edits.size(), 62u);
  EXPECT_EQ(cells, 62u * 16384u);
  EXPECT_NE(loop.app().room.last_save_text.find("已存盘"), std::string::npos) << loop.app().room.last_save_text;
}

TEST_F(LoopTest, AFailedBackgroundSaveIsReportedAndTheOldFileKept) {
  testing::TempDir dir;
  const std::filesystem::path save = dir.path() / "world.qvsv";
  app.config.save = save;
  app.config.autosave = 2;
  ASSERT_TRUE(save_world(app));
  const std::string old_bytes = testing::read_all(save);
  ASSERT_FALSE(old_bytes.empty());
  // The temporary file cannot be created where a directory stands in its way.
  std::filesystem::create_directory(dir.path() / "world.qvsv.tmp");
  app.room.world.time += 1000;  // the next save would differ
  FakeClock clock;
  clock.on_sleep = [&] {
    // Real time for the save thread to fail.
    std::this_thread::sleep_for(milliseconds(2));
    if (clock.sleeps.size() >= 12) stop_flag.request();
  };
  ::testing::internal::CaptureStderr();
  run(clock);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("存到 " + save.string() + " 失败："), std::string::npos) << err;
  EXPECT_EQ(app.room.last_save_text.rfind("存到 ", 0), 0u) << app.room.last_save_text;
  EXPECT_EQ(testing::read_all(save), old_bytes);
}

// The loop's steps run by hand on a fresh world, one pass at a time and with every
// connection looked at as if the wait had found it ready, so that a test decides what
// lands in the same pass.
class SteppedLoop {
 public:
  SteppedLoop() {
    ServerConfig config = default_config();
    config.save.reset();
    open_world_and_listener(config, app_, listener_);
    if (app_) (void)listener_.set_nonblocking();
  }

  // Accept, receive, slow players, flush and close, after the bytes sent so far arrived.
  void pass() {
    if (!app_) return;
    std::this_thread::sleep_for(milliseconds(20));
    loop_.now = monotonic_now();
    loop_.listener_readable = true;
    accept_connections(loop_, *app_, listener_);
    for (Connection& connection : loop_.connections) connection.readable = connection.writable = true;
    receive_from_connections(loop_, *app_);
    drop_slow_players(loop_, *app_);
    flush_connections(loop_, *app_);
    close_finished_connections(loop_, *app_);
  }

  // A client that has joined, the others' news of it drained; nullopt when the join failed.
  std::optional<testing::TestClient> join(std::string_view name, std::uint32_t* entity_id) {
    if (!app_) return std::nullopt;
    auto client = testing::TestClient::connect(listener_.local_port());
    if (!client) return std::nullopt;
    pass();
    if (!client->send_preamble() || !client->send(msg::Hello{.name = std::string(name), .password = {}})) return std::nullopt;
    pass();
    const auto welcome = client->wait_for<msg::Welcome>(milliseconds(2000));
    if (!welcome) return std::nullopt;
    *entity_id = welcome->id;
    return client;
  }

  [[nodiscard]] std::size_t connections() const { return loop_.connections.size(); }
  [[nodiscard]] std::size_t players() const { return app_ ? app_->room.players.size() : 0; }

  ~SteppedLoop() {
    if (app_) close_all_connections(loop_, *app_);
  }

 private:
  std::unique_ptr<ServerApp> app_;
  TcpListener listener_;
  LoopState loop_;
};

// What one client heard until its connection went quiet.
struct Heard {
  std::vector<std::uint64_t> pongs;
  std::vector<std::uint32_t> byes;
  bool kicked = false;
};

Heard hear(testing::TestClient& client) {
  Heard heard;
  for (const Message& message : client.drain(milliseconds(100))) {
    if (const auto* pong = std::get_if<msg::Pong>(&message)) heard.pongs.push_back(pong->seq);
    if (const auto* bye = std::get_if<msg::Bye>(&message)) heard.byes.push_back(bye->id);
    if (std::holds_alternative<msg::Kick>(message)) heard.kicked = true;
  }
  return heard;
}

// The steps of one pass keep each connection's player at hand; a player removed (Bye) or
// kicked in the pass, with the connections closed and moved about after it, must leave every
// other connection with its own player and its own answers, in this pass and the next.
TEST(SteppedLoopTest, AByeAndAKickInThePassOfOtherTrafficMisrouteNothing) {
  SteppedLoop loop;
  std::uint32_t leaver_entity = 0;
  std::uint32_t entity = 0;
  auto leaver = loop.join("leaver", &leaver_entity);
  auto first = loop.join("first", &entity);
  auto second = loop.join("second", &entity);
  auto cheat = loop.join("cheat", &entity);
  ASSERT_TRUE(leaver && first && second && cheat);
  for (testing::TestClient* client : {&*leaver, &*first, &*second, &*cheat}) (void)client->drain(milliseconds(50));

  // All in one pass: the first connection says Bye (its Ping after it is dropped), two others
  // ping, and the last earns its fortieth strike, a kick.
  Bytes goodbye = leaver->frame(msg::Bye{});
  const Bytes late_ping = leaver->frame(msg::Ping{.seq = 1});
  goodbye.insert(goodbye.end(), late_ping.begin(), late_ping.end());
  ASSERT_TRUE(leaver->send_raw(goodbye));
  ASSERT_TRUE(first->send(msg::Ping{.seq = 2}));
  ASSERT_TRUE(second->send(msg::Ping{.seq = 3}));
  msg::MoveEntity not_its_own;
  not_its_own.id = leaver_entity;
  const Bytes move = cheat->frame(not_its_own);
  Bytes strikes;
  for (std::uint32_t i = 0; i < kStrikeLimit; ++i) strikes.insert(strikes.end(), move.begin(), move.end());
  ASSERT_TRUE(cheat->send_raw(strikes));
  loop.pass();

  EXPECT_TRUE(leaver->wait_closed(milliseconds(2000)));
  EXPECT_TRUE(testing::all_of<msg::Pong>(leaver->seen).empty());
  const Heard first_heard = hear(*first);
  const Heard second_heard = hear(*second);
  EXPECT_EQ(first_heard.pongs, std::vector<std::uint64_t>{2});
  EXPECT_EQ(second_heard.pongs, std::vector<std::uint64_t>{3});
  EXPECT_EQ(first_heard.byes, std::vector<std::uint32_t>{leaver_entity});
  EXPECT_EQ(second_heard.byes, std::vector<std::uint32_t>{leaver_entity});
  EXPECT_TRUE(cheat->wait_closed(milliseconds(2000)));
  EXPECT_TRUE(cheat->seen.size() >= kStrikeLimit && std::holds_alternative<msg::Kick>(cheat->seen.back()));
  EXPECT_EQ(loop.connections(), 2u);
  EXPECT_EQ(loop.players(), 2u);

  // The next pass, with the two left in new places: each still hears only its own answers,
  // also when one of them leaves in the same pass as the other's ping.
  ASSERT_TRUE(first->send(msg::Ping{.seq = 4}));
  ASSERT_TRUE(second->send(msg::Ping{.seq = 5}));
  loop.pass();
  EXPECT_EQ(hear(*first).pongs, std::vector<std::uint64_t>{4});
  EXPECT_EQ(hear(*second).pongs, std::vector<std::uint64_t>{5});
  ASSERT_TRUE(second->send(msg::Bye{}));
  ASSERT_TRUE(first->send(msg::Ping{.seq = 6}));
  loop.pass();
  const Heard last = hear(*first);
  EXPECT_EQ(last.pongs, std::vector<std::uint64_t>{6});
  EXPECT_EQ(last.byes.size(), 1u);
  EXPECT_TRUE(second->wait_closed(milliseconds(2000)));
  EXPECT_EQ(loop.connections(), 1u);
}

TEST(ConsoleChannel, EndsSeeEachOtherGo) {
  ConsoleChannel channel = open_console_channel();
  ASSERT_TRUE(channel.sender.send("a"));
  ASSERT_TRUE(channel.sender.send("b"));
  EXPECT_EQ(channel.receiver.try_receive(), "a");
  { ConsoleSender gone = std::move(channel.sender); }
  EXPECT_EQ(channel.receiver.try_receive(), "b");  // lines sent before the end still arrive
  EXPECT_EQ(channel.receiver.try_receive(), std::nullopt);

  ConsoleChannel second = open_console_channel();
  { ConsoleReceiver gone = std::move(second.receiver); }
  EXPECT_FALSE(second.sender.send("x"));
}

}  // namespace
}  // namespace brelk
