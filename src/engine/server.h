#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/serverapp.h"
#include "platform/clock.h"
#include "platform/tcp.h"
#include "platform/udp.h"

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

// ---- Configuration file, per-tick duties and LAN discovery ----

// Replaces the whole file at `path` with `text`: written to a temporary file beside it,
// then renamed over it, so a crash leaves the old file or the new one, never half of one.
// A new file is readable by its owner only (it holds the room password); an existing one
// keeps its mode. On failure returns the system's text and leaves `path` untouched.
[[nodiscard]] std::expected<void, std::string> replace_file_privately(const std::filesystem::path& path,
                                                                      std::string_view text);

// The whole content of the file at `path`, which must be UTF-8 text. On failure returns
// the system's text (or the UTF-8 complaint).
[[nodiscard]] std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// The commented configuration template holding `config`'s values, 20 lines each ended
// by a line feed. A line break inside a value is written as a space.
[[nodiscard]] std::string config_template(const ServerConfig& config);

// Rewrites the `banned=` line of the run's configuration file from `app.config.banned`
// (writing the whole template when the file is missing). Returns the text to show the
// operator on success, or the error text; the file is unchanged on failure.
[[nodiscard]] std::expected<std::string, std::string> write_banned_line(const ServerApp& app);

// The name the log file is moved to for `date`: "<stem>-<date>.log", else
// "<stem>-<date>-<n>.log" for the first n = 2, 3, ... that does not exist yet, in the
// log file's directory.
[[nodiscard]] std::filesystem::path rotated_log_name(const std::filesystem::path& log_path,
                                                     std::string_view date);

// The UTC wall clock the duties stamp the log file's date with; tests substitute one.
using WallClock = std::function<UtcDateTime()>;

// Everything the loop does after one tick except printing: appends the queued admin
// records to the log file (rotating it by date and size), reports released bans and
// rewrites the `banned=` line, turns the room's events into lines and autosaves every
// `autosave` ticks. Returns the tick's lines in order; empties the room's lists it read.
// A failed autosave prints the save error on standard error at once.
[[nodiscard]] std::vector<std::string> tick_duties(ServerApp& app, const WallClock& wall_clock);

// tick_duties with the real clock, then prints the lines on standard output.
void run_tick_duties(ServerApp& app);

// Writes the admin records still queued (the loop is stopping) and prints any error line.
void flush_admin_log(ServerApp& app, const WallClock& wall_clock = utc_now);

// The UDP port the server answers discovery queries on and sends its announcement to.
inline constexpr std::uint16_t DISCOVERY_PORT = 4445;

// What the discovery announcement tells about the room.
struct DiscoveryInfo {
  std::string room;
  std::string host;
  std::uint32_t version = 6;
  std::uint16_t port = 0;
  std::uint8_t has_password = 0;
  std::uint8_t players = 0;
  std::uint8_t capacity = 0;
};

// The announcement bytes: "QVAD", version (u32 LE), port (u16 LE), room, players,
// capacity, host, has_password; room and host as a varint length and UTF-8 bytes cut on a
// character boundary to 64 bytes.
[[nodiscard]] std::vector<std::uint8_t> discovery_answer(const DiscoveryInfo& info);

// The announcement's fields taken from the running room now.
[[nodiscard]] DiscoveryInfo discovery_info(const ServerApp& app);

// The loop's LAN discovery: one UDP socket, opened on the first step, that answers
// "QVAD" queries and announces the room about once a second.
class DiscoveryState {
 public:
  // Listens on `listen_port` (or any free port when it is taken, then only announcing)
  // and announces to `announce_to`. The defaults are the real ones; tests aim at loopback.
  explicit DiscoveryState(std::uint16_t listen_port = DISCOVERY_PORT,
                          std::vector<Ipv4Endpoint> announce_to = {{kBroadcastAddress, DISCOVERY_PORT},
                                                                   {kLoopbackAddress, DISCOVERY_PORT}});

  // One pass: opens the socket when it is not open yet (silently retried next pass on
  // failure), answers up to 64 waiting datagrams, and announces when a second has passed
  // since the last announcement (or none was sent yet). Every network failure is silent.
  void step(const ServerApp& app, MonotonicTime now);

  // The port the socket is bound to, or nullopt while it is not open.
  [[nodiscard]] std::optional<std::uint16_t> bound_port() const;

 private:
  std::uint16_t listen_port_;
  std::vector<Ipv4Endpoint> announce_to_;
  std::optional<UdpSocket> socket_;
  std::optional<std::uint16_t> bound_port_;
  std::optional<MonotonicTime> last_announcement_;
};

}  // namespace brelk
