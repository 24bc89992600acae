#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/serverapp.h"
#include "platform/clock.h"
#include "platform/tcp.h"

namespace brelk {

// Length of one tick of the room.
inline constexpr std::chrono::milliseconds kTickLength{50};

namespace detail {
struct ConsoleQueue {
  std::mutex mutex;
  std::deque<std::string> lines;
  bool receiver_open = true;
  bool sender_open = true;
};
}  // namespace detail

// The console reader's end of the console channel. Sending never blocks.
class ConsoleSender {
 public:
  explicit ConsoleSender(std::shared_ptr<detail::ConsoleQueue> queue) : queue_(std::move(queue)) {}
  ConsoleSender(ConsoleSender&&) noexcept = default;
  ConsoleSender& operator=(ConsoleSender&&) noexcept = default;
  ConsoleSender(const ConsoleSender&) = delete;
  ConsoleSender& operator=(const ConsoleSender&) = delete;
  ~ConsoleSender();

  // Queues `line`; false (and nothing queued) once the receiving end is gone.
  [[nodiscard]] bool send(std::string line);

 private:
  std::shared_ptr<detail::ConsoleQueue> queue_;
};

// The run loop's end of the console channel.
class ConsoleReceiver {
 public:
  explicit ConsoleReceiver(std::shared_ptr<detail::ConsoleQueue> queue) : queue_(std::move(queue)) {}
  ConsoleReceiver(ConsoleReceiver&&) noexcept = default;
  ConsoleReceiver& operator=(ConsoleReceiver&&) noexcept = default;
  ConsoleReceiver(const ConsoleReceiver&) = delete;
  ConsoleReceiver& operator=(const ConsoleReceiver&) = delete;
  ~ConsoleReceiver();

  // The oldest waiting line, without waiting; nullopt when none is waiting (also for
  // good once the sending end is gone and the queue is drained).
  [[nodiscard]] std::optional<std::string> try_receive();

 private:
  std::shared_ptr<detail::ConsoleQueue> queue_;
};

// An unbounded first-in first-out channel of console lines between the console reader
// thread and the run loop. Each end may outlive the other.
struct ConsoleChannel {
  ConsoleSender sender;
  ConsoleReceiver receiver;
};

// A new, empty channel with both ends open.
[[nodiscard]] ConsoleChannel open_console_channel();

// The clock the run loop schedules ticks by. A run uses the monotonic clock and a real
// sleep; tests substitute a clock they move themselves.
struct LoopClock {
  std::function<MonotonicTime()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// The platform's monotonic clock and sleep.
[[nodiscard]] LoopClock system_loop_clock();

// The server's main loop: passes of accept, receive, slow players, due ticks, discovery,
// flush, console lines, close and idle sleep, until `stop_flag` or the room's stop
// request is set (looked at before the first pass and after each pass); then every
// connection and the listener are closed. Does not save. Runs on the calling thread.
void run_server(ServerApp& app, TcpListener& listener, ConsoleReceiver& console,
                const std::atomic<bool>& stop_flag, const LoopClock& clock = system_loop_clock());

// Prints each line followed by a line break on standard output and flushes, so a pipe
// reader sees the batch at once.
void print_lines(const std::vector<std::string>& lines);

}  // namespace brelk
