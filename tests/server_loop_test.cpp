#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "engine/server.h"
#include "engine/serverapp.h"
#include "platform/tcp.h"

namespace brelk {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A clock that only moves when the loop sleeps (by the time asked for) or when the
// test moves it. Every sleep is recorded with the tick counter at that moment.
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
  std::atomic<bool> stop_flag{false};
};

TEST_F(LoopTest, FirstTickAtOnceThenOneEveryFiftyMillisecondsInSleepsOfAtMostFive) {
  FakeClock clock;
  const MonotonicTime start = clock.time;
  clock.on_sleep = [&] {
    if (clock.time - start >= milliseconds(1000)) stop_flag = true;
  };
  run(clock);
  ASSERT_FALSE(clock.sleeps.empty());
  EXPECT_EQ(clock.sleeps.front().ticks, 1u);  // the first pass ran one tick before sleeping
  for (const auto& sleep : clock.sleeps) EXPECT_LE(sleep.asked, milliseconds(5));
  // Ticks at 0, 50, ..., 950 ms; the sleep that reached 1000 ms stopped the loop.
  EXPECT_EQ(app.room.loop_tick_counter, 20u);
  // The idle server sleeps ten pieces of 5 ms between two ticks.
  std::uint64_t sleeps_at_tick_one = 0;
  for (const auto& sleep : clock.sleeps) sleeps_at_tick_one += sleep.ticks == 1 ? 1 : 0;
  EXPECT_EQ(sleeps_at_tick_one, 10u);
  EXPECT_FALSE(listener.is_open());  // shutdown closes the listener
}

TEST_F(LoopTest, AStallOfOneSecondRunsTwentyTicksBackToBack) {
  FakeClock clock;
  int sleeps_seen = 0;
  clock.on_sleep = [&] {
    ++sleeps_seen;
    if (sleeps_seen == 9) clock.time += milliseconds(1000);  // a slow save, a debugger
    if (sleeps_seen == 10) stop_flag = true;
  };
  run(clock);
  // Before the stall only the tick at 0 ran; the stall ends at 1045 ms.
  ASSERT_EQ(clock.sleeps.size(), 10u);
  EXPECT_EQ(clock.sleeps[8].ticks, 1u);
  // The ticks due at 50, 100, ..., 1000 ms all ran in the one pass after the stall.
  EXPECT_EQ(clock.sleeps[9].ticks, 1u + 20u);
  EXPECT_EQ(clock.sleeps[9].asked, milliseconds(5));  // and the schedule goes on from there
  EXPECT_EQ(app.room.loop_tick_counter, 21u);
  // The count keeps step with the clock: one tick for every 50 ms started, and one at 0.
  const auto elapsed = clock.sleeps[9].at - MonotonicTime{};
  EXPECT_EQ(app.room.loop_tick_counter, static_cast<std::uint64_t>(elapsed / milliseconds(50)) + 1);
}

TEST_F(LoopTest, SleepsOneMillisecondWhenATickIsAlreadyDue) {
  FakeClock clock;
  bool moved = false;
  // The clock jumps past the next tick between the tick step and the idle sleep, as
  // when a pass takes long; the idle sleep then only yields for 1 ms.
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
  clock.on_sleep = [&] { stop_flag = clock.sleeps.size() >= 3; };
  run_server(app, listener, channel.receiver, stop_flag, loop_clock);
  ASSERT_GE(clock.sleeps.size(), 2u);
  EXPECT_EQ(clock.sleeps[0].asked, milliseconds(1));
  EXPECT_EQ(clock.sleeps[0].ticks, 1u);
  EXPECT_EQ(clock.sleeps[1].ticks, 2u);  // the overdue tick ran in the next pass
}

TEST_F(LoopTest, StopBeforeTheFirstPassRunsNothing) {
  FakeClock clock;
  stop_flag = true;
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
  EXPECT_EQ(clock.sleeps.size(), 1u);  // the pass still finished with its idle sleep
  EXPECT_EQ(channel.receiver.try_receive(), "list");
}

TEST_F(LoopTest, LoopGoesOnWhenConsoleInputEnds) {
  FakeClock clock;
  { ConsoleSender gone = std::move(channel.sender); }
  clock.on_sleep = [&] { stop_flag = clock.sleeps.size() >= 30; };
  run(clock);
  EXPECT_FALSE(app.room.stop_request);
  EXPECT_EQ(clock.sleeps.size(), 30u);
}

TEST_F(LoopTest, StopFlagFromAnotherThreadEndsAnIdleLoopQuickly) {
  std::atomic<bool> stopped{false};
  std::chrono::steady_clock::time_point set_at;
  std::thread loop([&] {
    run_server(app, listener, channel.receiver, stop_flag);
    stopped = true;
  });
  std::this_thread::sleep_for(milliseconds(120));
  set_at = std::chrono::steady_clock::now();
  stop_flag = true;
  loop.join();
  const auto took = std::chrono::steady_clock::now() - set_at;
  EXPECT_TRUE(stopped);
  EXPECT_LT(took, milliseconds(100));
  EXPECT_GE(app.room.loop_tick_counter, 2u);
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
