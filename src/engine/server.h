#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/net.h"
#include "engine/serverapp.h"
#include "platform/clock.h"
#include "platform/tcp.h"

namespace brelk {

// Length of one tick of the room.
inline constexpr std::chrono::milliseconds kTickLength{50};

namespace detail {
// The state both ends of the console channel share; each end marks its own departure.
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

// ===========================================================================
// Connections
// ===========================================================================

// Reads from a socket are at most this long.
inline constexpr std::size_t kReadChunk = 16384;
// Reading from one connection stops for the pass once this many bytes came in.
inline constexpr std::size_t kReadBudgetPerPass = 262144;
// Most messages decoded from one connection before they are handled.
inline constexpr std::size_t kMessageBatchLimit = 256;
// Writes to a socket are at most this long.
inline constexpr std::size_t kWriteChunk = 65536;
// Most bytes that may wait for one connection's socket; past it the player is too slow.
inline constexpr std::size_t kOutboundLimit = 4 * 1024 * 1024;
// While more undecoded bytes than this wait in a player's receive buffer, its socket is
// not read; the waiting frames are decoded first.
inline constexpr std::size_t kRecvBacklogLimit = 1024 * 1024 + 16 * 1024;
// A closing connection whose bytes cannot drain is closed after this long all the same.
inline constexpr std::chrono::seconds kClosingGrace{10};

// The bytes waiting to be written to one socket, oldest first. Appending is amortised O(1);
// the consumed front is dropped lazily, so the bytes stay contiguous for the writer.
class ByteQueue {
 public:
  // Appends `bytes` at the back.
  void append(std::span<const std::uint8_t> bytes);
  // Up to `max` bytes from the front, valid until the next change of the queue.
  [[nodiscard]] std::span<const std::uint8_t> front(std::size_t max) const;
  // Drops `count` bytes from the front (at most what is held).
  void consume(std::size_t count);
  // Drops everything and gives the memory back.
  void clear();
  [[nodiscard]] std::size_t size() const { return bytes_.size() - head_; }
  [[nodiscard]] bool empty() const { return size() == 0; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t head_ = 0;
};

// The run loop's record of one accepted socket. Its player lives in the room's players map
// under the same id; the bytes coming in are the player's, the bytes going out are here.
struct Connection {
  ByteQueue outbound;
  std::string peer;  // "a.b.c.d:port", or "某个地址" when the socket cannot tell
  TcpSocket socket;
  std::uint32_t id = 0;
  bool closing = false;                   // closed as soon as `outbound` is empty
  MonotonicTime closing_since{};          // when `closing` was set
  bool backlog = false;                   // complete frames wait in the receive buffer
};

// What the run loop keeps between passes that is not part of the room.
struct LoopState {
  std::vector<Connection> connections;    // acceptance order, but a removal moves the last into the gap
  std::uint32_t next_connection_id = 1;   // also the player id of the connection
  MonotonicTime next_tick{};
  std::uint64_t bytes_read_this_pass = 0; // decides the idle sleep
};

// Marks the connection closing (once) and notes when, for the closing grace.
void mark_closing(Connection& connection);

// Step 1: accepts every waiting connection, prints "· 有人连进来：{}" for each and creates its
// player. Any accept failure, would-block included, ends the step.
void accept_connections(LoopState& loop, ServerApp& app, TcpListener& listener);

// Step 2: reads each open connection (16 KiB reads, 256 KiB per pass), checks its preamble,
// decodes its frames and hands each message to the join handshake or the dispatch. A failed
// preamble or frame closes that connection only.
void receive_from_connections(LoopState& loop, ServerApp& app);

// Step 3: marks closing the connections whose players hold too many queued frames.
void drop_slow_players(LoopState& loop, ServerApp& app);

// Step 6: moves each player's queued frames to its connection and writes them in 64 KiB
// pieces until the socket would block. More than kOutboundLimit waiting bytes drop the
// connection as too slow; a write error drops its bytes and closes it.
void flush_connections(LoopState& loop, ServerApp& app);

// Step 8: closes and removes the connections that are done (their bytes written, or closing
// for longer than kClosingGrace), and removes their players.
void close_finished_connections(LoopState& loop, ServerApp& app);

// Shutdown: removes every connection's player, then closes every socket. Nothing is flushed.
void close_all_connections(LoopState& loop, ServerApp& app);

// What became of the bytes of one read.
enum class ReceiveOutcome : std::uint8_t {
  Taken,      // preamble and frames taken; the connection goes on
  BadBytes,   // wrong magic or a frame that failed to decode: close the connection
};

// Takes the bytes of one read for the player: the preamble first (a version outside 1..6 is
// answered with the version Deny and the player marked leaving), then frames, at most
// kMessageBatchLimit per call, each message handled in order. Sets `*backlog` when complete frames
// were left in the receive buffer. A player that is missing or leaving takes nothing.
[[nodiscard]] ReceiveOutcome receive_bytes(Room& room, std::uint32_t player_id,
                                           std::span<const std::uint8_t> bytes, bool* backlog);

// Decodes and handles up to kMessageBatchLimit frames already in the player's receive buffer,
// without new bytes. Sets `*backlog` as receive_bytes does.
[[nodiscard]] ReceiveOutcome drain_backlog(Room& room, std::uint32_t player_id, bool* backlog);

// ===========================================================================
// Join handshake and request handlers
// ===========================================================================

// The join handshake for one message of a player that exists, has not joined and is not
// leaving: Hello is checked (password, bans, a free seat) and, when it passes, the player
// gets its seat letter, its entity and inventory, Welcome, the changed cells round the spawn
// point and the names of the others. Every refusal answers on the player's queue.
void join_handshake(Room& room, std::uint32_t player_id, const Message& message);

// Hands one decoded message of a connection to its handler: dropped when the player is gone
// or leaving, the join handshake before the join, else the request handler of its variant
// (refused with "这条消息不是你该发的" for variants only the server sends).
void dispatch(Room& room, std::uint32_t player_id, const Message& message);

// The request handlers. Each takes the room, the sender's player id and the message's
// fields, answers the sender through its queue and leaves block changes and new entities to
// the next tick.
void handle_move(Room& room, std::uint32_t player_id, const msg::MoveEntity& move);
void handle_select(Room& room, std::uint32_t player_id, const msg::Select& select);
void handle_move_inv(Room& room, std::uint32_t player_id, const msg::MoveInv& move);
void handle_craft(Room& room, std::uint32_t player_id, const msg::Craft& craft);
void handle_drop(Room& room, std::uint32_t player_id, const msg::Drop& drop);
void handle_dig(Room& room, std::uint32_t player_id, const msg::Dig& dig);
void handle_place(Room& room, std::uint32_t player_id, const msg::Place& place);
void handle_attack(Room& room, std::uint32_t player_id, const msg::Attack& attack);
void handle_chat(Room& room, std::uint32_t player_id, const msg::Chat& chat);
void handle_ping(Room& room, std::uint32_t player_id, const msg::Ping& ping);
void handle_bye(Room& room, std::uint32_t player_id, const msg::Bye& bye);
// Use and Sleep are taken but change nothing yet (Sleep still checks the sleep bit).
void handle_use(Room& room, std::uint32_t player_id, const msg::Use& use);
void handle_sleep(Room& room, std::uint32_t player_id, const msg::Sleep& sleep);

// A yaw brought into [-pi, pi] by whole turns, as repeatedly subtracting or adding 2 pi
// would, but in bounded time: a yaw that is not finite, or so large that a turn no longer
// changes it, becomes 0.
[[nodiscard]] float wrap_yaw(float yaw);

// Melee damage of the held stack: swords and other tools by tier, 1 for anything else.
[[nodiscard]] std::int16_t melee_damage(const Stack& held);

// ===========================================================================
// Mob death and loot
// ===========================================================================

// An item to be created at the end of a step: the stack at a position.
struct ItemSpawn {
  Vec3 at;
  Stack stack;

  friend bool operator==(const ItemSpawn&, const ItemSpawn&) = default;
};

// The drops of a mob of `kind` with `owner` bits (bit 0: shorn, bits 1-2: wool colour),
// drawn from `rng`, which advances; empty, with no draw, for a kind that is not a mob.
[[nodiscard]] std::vector<Stack> mob_loot(std::uint32_t owner, EntityKind kind, Xorshift128Plus& rng);

// Appends one item spawn per drop of the dead mob at its position. The generator is seeded
// from the mob's age and id alone, so the same mob dying at the same age drops the same.
void spawn_loot(const Entity& mob, std::vector<ItemSpawn>& spawns);

// Removes the entity at once: a mob shows its death and drops its loot (from the world's
// loot generator) as item entities at its feet, and every live player is told it is gone.
// Nothing happens when no entity has the id.
void remove_entity(Room& room, std::uint32_t entity_id);

// Prints each line followed by a line break on standard output and flushes, so a pipe
// reader sees the batch at once.
void print_lines(const std::vector<std::string>& lines);

}  // namespace brelk
