#include "engine/server.h"

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <span>
#include <utility>

#include "engine/admin.h"
#include "engine/light.h"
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
  if (queue_->wakeup) queue_->wakeup->signal();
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
  if (auto wakeup = Wakeup::open()) queue->wakeup = std::move(*wakeup);
  return ConsoleChannel{ConsoleSender(queue), ConsoleReceiver(queue)};
}

LoopClock system_loop_clock() { return LoopClock{monotonic_now, {}}; }

StopFlag::StopFlag() {
  if (auto wakeup = Wakeup::open()) wakeup_ = std::move(*wakeup);
}

void StopFlag::request() {
  requested_.store(true);
  if (wakeup_) wakeup_->signal();
}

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

// Tokens of the loop's own descriptors in the wait, after the listener's.
constexpr std::uint64_t kConsoleToken = kListenerToken + 1;
constexpr std::uint64_t kStopToken = kListenerToken + 2;
constexpr std::uint64_t kDiscoveryToken = kListenerToken + 3;

bool should_stop(const ServerApp& app, const StopFlag& stop_flag) {
  return stop_flag.requested() || app.room.stop_request;
}

// Registers the loop's own descriptors. Without a poller (the system refused one) the
// loop still runs: every pass looks at every connection, as if each were ready.
void open_wait(LoopState& loop, TcpListener& listener, const ConsoleReceiver& console, const StopFlag& stop_flag) {
  auto poller = Poller::open();
  if (!poller) return;
  loop.poller = std::move(*poller);
  (void)loop.poller->add(listener.descriptor(), kListenerToken, Interest::Read);
  if (const Wakeup* wakeup = console.wakeup()) (void)loop.poller->add(wakeup->descriptor(), kConsoleToken, Interest::Read);
  if (const Wakeup* wakeup = stop_flag.wakeup()) (void)loop.poller->add(wakeup->descriptor(), kStopToken, Interest::Read);
}

// Step 4: every tick that has fallen due, back to back; no cap on catching up. Answers
// whether a tick ran.
bool run_due_ticks(LoopState& loop, ServerApp& app, const LoopClock& clock) {
  const MonotonicTime now = clock.now();
  bool ran = false;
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
    ran = true;
  }
  return ran;
}

// Step 5: answers LAN discovery queries and sends the periodic announcement; the socket,
// once open, is watched by the wait so that a query wakes the loop.
void run_discovery(LoopState& loop, ServerApp& app, const LoopClock& clock) {
  if (!app.config.discovery) return;
  loop.discovery.step(app, clock.now());
  const int descriptor = loop.discovery.descriptor();
  if (descriptor == loop.discovery_descriptor || !loop.poller) return;
  if (descriptor >= 0) (void)loop.poller->add(descriptor, kDiscoveryToken, Interest::Read);
  loop.discovery_descriptor = descriptor;
}

// Step 7: runs the waiting console lines, at most kConsoleLinesPerPass of them; a stop
// leaves the rest unrun.
void run_console_lines(LoopState& loop, ServerApp& app, ConsoleReceiver& console) {
  loop.console_waiting = false;
  for (std::size_t run = 0; run < kConsoleLinesPerPass; ++run) {
    auto line = console.try_receive();
    if (!line) return;
    print_lines(console_command(app, *line));
    // A reply, a chat line or a kick for the players leaves in the next pass at once.
    loop.flush_all = true;
    if (app.room.stop_request) return;
  }
  loop.console_waiting = true;
}

// How long the wait may sleep: until the next tick or the next frame due for writing,
// and not at all while work is left over (a tick already due, console lines, frames
// still to decode).
std::chrono::nanoseconds wait_time(const LoopState& loop, const LoopClock& clock) {
  if (loop.console_waiting || loop.flush_all) return std::chrono::nanoseconds::zero();
  for (const Connection& connection : loop.connections) {
    if (connection.backlog) return std::chrono::nanoseconds::zero();
  }
  MonotonicTime until = loop.next_tick;
  if (loop.flush_due) until = std::min(until, *loop.flush_due);
  return std::max(until - clock.now(), std::chrono::nanoseconds::zero());
}

// Step 9: the one wait of the pass, on the listener, every connection, the discovery
// socket and the wake-ups of the console and the stop flag, until one is ready or the
// next timer is due. Marks what is ready for the steps of the next pass.
void wait_for_events(LoopState& loop, const LoopClock& clock, const ConsoleReceiver& console,
                     const StopFlag& stop_flag) {
  const std::chrono::nanoseconds timeout = wait_time(loop, clock);
  for (Connection& connection : loop.connections) {
    connection.readable = false;
    connection.writable = false;
  }
  loop.listener_readable = false;
  if (!loop.poller) {
    // Nothing tells what is ready: look at everything, after a short nap.
    if (clock.sleep) {
      clock.sleep(std::min<std::chrono::nanoseconds>(timeout, std::chrono::milliseconds(5)));
    } else {
      sleep_for(std::min<std::chrono::nanoseconds>(timeout, std::chrono::milliseconds(5)));
    }
    for (Connection& connection : loop.connections) connection.readable = connection.writable = true;
    loop.listener_readable = true;
    return;
  }
  // A driven clock is only looked at: the descriptors are checked without waiting, and
  // the clock's own sleep passes the time when nothing is ready.
  std::span<const Readiness> ready = loop.poller->wait(clock.sleep ? std::chrono::nanoseconds::zero() : timeout);
  if (ready.empty() && clock.sleep && timeout > std::chrono::nanoseconds::zero()) {
    clock.sleep(timeout);
    ready = loop.poller->wait(std::chrono::nanoseconds::zero());
  }
  // Connections are few and the ready ones fewer; ids are found by a search in the
  // list, which is in acceptance order but for the gaps that removals filled.
  for (const Readiness& event : ready) {
    if (event.token == kListenerToken) {
      loop.listener_readable = true;
    } else if (event.token == kConsoleToken) {
      if (const Wakeup* wakeup = console.wakeup()) wakeup->drain();
    } else if (event.token == kStopToken) {
      if (const Wakeup* wakeup = stop_flag.wakeup()) wakeup->drain();
    } else if (event.token < kListenerToken) {
      const auto id = static_cast<std::uint32_t>(event.token);
      for (Connection& connection : loop.connections) {
        if (connection.id != id) continue;
        connection.readable = event.readable;
        connection.writable = event.writable;
        break;
      }
    }
  }
}

// Removes every player as a closing connection would, then closes the sockets and the
// listener. Nothing is flushed any more; admin records still queued reach the log file,
// and a save still being written is finished.
void shut_down(LoopState& loop, ServerApp& app, TcpListener& listener) {
  close_all_connections(loop, app);
  flush_admin_log(app);
  listener.close();
  loop.saver.wait_idle();
  report_finished_save(app.room);
  app.room.saver = nullptr;
}

}  // namespace

void run_server(ServerApp& app, TcpListener& listener, ConsoleReceiver& console, const StopFlag& stop_flag,
                const LoopClock& clock) {
  // A blocking listener would only slow the accept step; the loop works either way.
  (void)listener.set_nonblocking();
  // The opening's lighting of the whole start area is done; later edits relight little.
  release_light_scratch();
  LoopState loop;
  app.room.saver = &loop.saver;
  open_wait(loop, listener, console, stop_flag);
  loop.next_tick = clock.now();
  while (!should_stop(app, stop_flag)) {
    loop.now = clock.now();
    loop.bytes_read_this_pass = 0;
    report_finished_save(app.room);
    accept_connections(loop, app, listener);
    receive_from_connections(loop, app);
    drop_slow_players(loop, app);
    const bool ticked = run_due_ticks(loop, app, clock);
    if (ticked) resume_accepting(loop, listener);
    run_discovery(loop, app, clock);
    flush_connections(loop, app);
    run_console_lines(loop, app, console);
    close_finished_connections(loop, app);
    if (should_stop(app, stop_flag)) break;
    wait_for_events(loop, clock, console, stop_flag);
  }
  shut_down(loop, app, listener);
}

}  // namespace brelk
