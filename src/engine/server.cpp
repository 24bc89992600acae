#include "engine/server.h"

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <utility>

#include "engine/admin.h"
#include "engine/tick.h"

namespace brelk {

// ---- Console channel ----

ConsoleSender::~ConsoleSender() {
  if (!queue_) return;
  const std::lock_guard lock(queue_->mutex);
  queue_->sender_open = false;
}

bool ConsoleSender::send(std::string line) {
  if (!queue_) return false;
  const std::lock_guard lock(queue_->mutex);
  if (!queue_->receiver_open) return false;
  queue_->lines.push_back(std::move(line));
  return true;
}

ConsoleReceiver::~ConsoleReceiver() {
  if (!queue_) return;
  const std::lock_guard lock(queue_->mutex);
  queue_->receiver_open = false;
  queue_->lines.clear();
}

std::optional<std::string> ConsoleReceiver::try_receive() {
  if (!queue_) return std::nullopt;
  const std::lock_guard lock(queue_->mutex);
  if (queue_->lines.empty()) return std::nullopt;
  std::string line = std::move(queue_->lines.front());
  queue_->lines.pop_front();
  return line;
}

ConsoleChannel open_console_channel() {
  auto queue = std::make_shared<detail::ConsoleQueue>();
  return ConsoleChannel{ConsoleSender(queue), ConsoleReceiver(queue)};
}

LoopClock system_loop_clock() { return LoopClock{monotonic_now, sleep_for}; }

void print_lines(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  for (const std::string& line : lines) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
}

// ---- Run loop ----

namespace {

constexpr std::chrono::milliseconds kIdleSleepMax{5};
constexpr std::chrono::milliseconds kIdleSleepDue{1};

bool should_stop(const ServerApp& app, const std::atomic<bool>& stop_flag) {
  return stop_flag.load() || app.room.stop_request;
}


// Step 4: every tick that has fallen due, back to back; no cap on catching up.
void run_due_ticks(LoopState& loop, ServerApp& app, const LoopClock& clock) {
  const MonotonicTime now = clock.now();
  while (loop.next_tick <= now) {
    loop.next_tick += kTickLength;
    ++app.room.loop_tick_counter;
    if (app.room.tick_timer) {
      const MonotonicTime started = clock.now();
      server_tick(app.room);
      app.room.tick_timer(clock.now() - started);
    } else {
      server_tick(app.room);
    }
    run_tick_duties(app);
  }
}

// Step 5: answers LAN discovery queries and sends the periodic announcement.
void run_discovery(LoopState& loop, ServerApp& app, const LoopClock& clock) {
  if (!app.config.discovery) return;
  loop.discovery.step(app, clock.now());
}

// Step 7: runs the waiting console lines; a stop leaves the rest unrun.
void run_console_lines(ServerApp& app, ConsoleReceiver& console) {
  while (auto line = console.try_receive()) {
    print_lines(console_command(app, *line));
    if (app.room.stop_request) return;
  }
}

// Step 9: only after a pass that read nothing: 1 ms when a tick is already due,
// otherwise until the next tick, at most 5 ms.
void idle_sleep(const LoopState& loop, const LoopClock& clock) {
  if (loop.bytes_read_this_pass > 0) return;
  const MonotonicTime now = clock.now();
  if (loop.next_tick <= now) {
    clock.sleep(kIdleSleepDue);
    return;
  }
  clock.sleep(std::min<std::chrono::nanoseconds>(loop.next_tick - now, kIdleSleepMax));
}

// Removes every player as a closing connection would, then closes the sockets and the
// listener. Nothing is flushed any more; admin records still queued reach the log file.
void shut_down(LoopState& loop, ServerApp& app, TcpListener& listener) {
  close_all_connections(loop, app);
  flush_admin_log(app);
  listener.close();
}

}  // namespace

void run_server(ServerApp& app, TcpListener& listener, ConsoleReceiver& console,
                const std::atomic<bool>& stop_flag, const LoopClock& clock) {
  // A blocking listener would only slow the accept step; the loop works either way.
  (void)listener.set_nonblocking();
  LoopState loop;
  loop.next_tick = clock.now();
  while (!should_stop(app, stop_flag)) {
    loop.bytes_read_this_pass = 0;
    accept_connections(loop, app, listener);
    receive_from_connections(loop, app);
    drop_slow_players(loop, app);
    run_due_ticks(loop, app, clock);
    run_discovery(loop, app, clock);
    flush_connections(loop, app);
    run_console_lines(app, console);
    close_finished_connections(loop, app);
    idle_sleep(loop, clock);
  }
  shut_down(loop, app, listener);
}

}  // namespace brelk
