#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/server.h"
#include "engine/serverapp.h"
#include "platform/tcp.h"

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
