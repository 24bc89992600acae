#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/net.h"
#include "engine/serverapp.h"
#include "engine/world.h"
#include "platform/clock.h"
#include "platform/poller.h"
#include "platform/tcp.h"
#include "platform/udp.h"

namespace brelk {

// Length of one tick of the room.
inline constexpr std::chrono::milliseconds kTickLength{50};

namespace detail {
// The state both ends of the console channel share; each end marks its own departure.
// A line sent signals `wakeup`, so a run loop waiting on it sees the line at once.
struct ConsoleQueue {
  std::mutex mutex;
  std::deque<std::string> lines;
  bool receiver_open = true;
  bool sender_open = true;
  std::optional<Wakeup> wakeup;  // none when the system had no descriptor to spare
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

  // Queues `line` and wakes the receiver's loop; false (and nothing queued) once the
  // receiving end is gone.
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

  // What a line sent makes readable, for the loop's wait; null when there is none (the
  // loop then finds lines on its next timed wake-up). Drain it before taking the lines.
  [[nodiscard]] const Wakeup* wakeup() const { return queue_ && queue_->wakeup ? &*queue_->wakeup : nullptr; }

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

// The clock the run loop schedules ticks, flushes and connection deadlines by. Without
// `sleep` (a normal run) the loop's wait on its descriptors sleeps on the monotonic clock
// until the next timer. With `sleep` (tests that drive time) the wait only looks at the
// descriptors, and when none is ready `sleep` is called with the time to the next timer
// and is expected to move `now` on.
struct LoopClock {
  std::function<MonotonicTime()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// The platform's monotonic clock; the wait itself sleeps.
[[nodiscard]] LoopClock system_loop_clock();

// The loop's stop flag: the only state shared with another thread. request() may be
// called from any thread; it also wakes the loop, so an idle loop stops within one pass.
class StopFlag {
 public:
  StopFlag();
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;

  // Sets the flag and wakes the loop.
  void request();
  // Whether request() was called.
  [[nodiscard]] bool requested() const { return requested_.load(); }
  // What request() makes readable; null when the system had no descriptor to spare (the
  // loop then sees the flag on its next timed wake-up, at most one tick later).
  [[nodiscard]] const Wakeup* wakeup() const { return wakeup_ ? &*wakeup_ : nullptr; }

 private:
  std::atomic<bool> requested_{false};
  std::optional<Wakeup> wakeup_;
};

// The server's main loop: passes of accept, receive, slow players, due ticks, discovery,
// flush, console lines, close and one wait on every descriptor, until `stop_flag` or the
// room's stop request is set (looked at before the first pass and after each pass); then
// every connection and the listener are closed and a save still being written is waited
// for. Does not save. Runs on the calling thread.
void run_server(ServerApp& app, TcpListener& listener, ConsoleReceiver& console,
                const StopFlag& stop_flag, const LoopClock& clock = system_loop_clock());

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
// A connection that has not joined may hold at most this many undecoded bytes, and may
// announce no longer frame: a preamble and a Hello need far less.
inline constexpr std::size_t kUnjoinedByteLimit = 1024;
// A connection that has not finished its join this long after it was accepted, or after the
// last Hello it was answered (a full room may be asked again), is closed.
inline constexpr std::chrono::seconds kJoinTimeout{10};
// Most connections that have not joined at once; accepting one more closes the oldest.
inline constexpr std::size_t kUnjoinedLimit = 64;
// Frames for a connection that asked for nothing in this pass wait at most this long for
// its write (or for the end of a tick, which writes every connection), so they leave
// within 5 ms of the request that caused them while a busy room is written in batches.
inline constexpr std::chrono::milliseconds kFlushDelay{4};
// A connection with this many frames waiting is written without waiting for kFlushDelay.
inline constexpr std::size_t kFlushFrames = 64;
// Most console lines run in one pass; the rest wait, in order, for the next pass.
inline constexpr std::size_t kConsoleLinesPerPass = 64;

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
  bool written_off = false;               // too slow, or its peer gone: nothing more is written, it closes at once
  MonotonicTime closing_since{};          // when `closing` was set
  bool backlog = false;                   // complete frames wait in the receive buffer (never while closing)
  MonotonicTime join_timer_since{};       // its accept or its last answered Hello: the join timeout
  std::uint32_t hellos = 0;               // its player's Hello count when last looked at
  bool joined = false;                    // its player has finished the join
  bool readable = false;                  // the last wait reported bytes (or an end) to read
  bool writable = false;                  // the last wait reported room to write
  bool asked = false;                     // its own requests queued answers in this pass
  std::optional<MonotonicTime> waiting_since;  // frames wait unwritten since then
  Interest interest = Interest::Read;     // what the loop's wait watches it for
  // Its player as last looked up, null for none; trusted only while the room's
  // `players_generation` still equals `player_generation` (see connection_player).
  Player* player = nullptr;
  std::optional<std::uint64_t> player_generation;
};

// The connection's player (the room's record under its id), or null when there is none.
// Looked up in the room's map only when a player was added or removed since the last
// lookup, so the loop's steps ask for it freely.
[[nodiscard]] Player* connection_player(Room& room, Connection& connection);

struct LoopState;

// Marks the connection closing (once) and notes when (`now`), for the closing grace. Frames
// still undecoded in its player's receive buffer are given up: nothing more is read from it.
void mark_closing(Connection& connection, MonotonicTime now);

// Step 1: when the wait found the listener readable, accepts every waiting connection,
// prints "· 有人连进来：{}" for each and creates its player; with kUnjoinedLimit connections
// not joined yet, the oldest of them is closed first. Would-block ends the step; any other
// failure (no descriptor left, say) also leaves the listener unwatched until the next tick.
void accept_connections(LoopState& loop, ServerApp& app, TcpListener& listener);

// After a tick: the listener that a failed accept set aside is watched again.
void resume_accepting(LoopState& loop, TcpListener& listener);

// Step 2: reads each connection the wait found readable (16 KiB reads, 256 KiB per pass),
// checks its preamble, decodes its frames and hands each message to the join handshake or
// the dispatch; frames a full batch left in an earlier pass are decoded first, and every
// decode is followed by the same checks, whichever way its frames came. A failed preamble or
// frame closes that connection only (a frame that fails to decode marks its player leaving; a
// wrong preamble does not, so its removal is an ordinary leave), and so does a connection not
// joined yet that holds more than kUnjoinedByteLimit undecoded bytes or announces a longer
// frame (its player marked leaving, as for a frame too big, with a line of its own).
void receive_from_connections(LoopState& loop, ServerApp& app);

// Step 3: writes at once the frames of every player that holds more than kSlowQueueFrames
// of them (the flush would anyway), and marks closing, as too slow, a connection whose
// socket then leaves more than kOutboundLimit bytes waiting. A burst of frames queued in one
// pass (another player's flood, relayed to all) thus drops only a peer that does not read.
void drop_slow_players(LoopState& loop, ServerApp& app);

// Step 6: writes a connection's queued frames when it is due: when its own requests queued
// answers in this pass, when it is closing or leaving, when kFlushFrames frames wait, when
// the oldest has waited kFlushDelay (a tick's output and relayed frames, so that a busy room
// is written in batches), or for every connection after the console or the close step of
// the last pass queued frames (`flush_all`); bytes left over from a full socket go out once
// it is writable again. The frames move to `outbound` in order and are written in 64 KiB
// pieces until the socket would block. More than kOutboundLimit bytes left waiting after the
// write write the connection off as too slow, and so does a write error as gone: its bytes
// and whatever the room queues for it later are dropped, and it is closed at once.
void flush_connections(LoopState& loop, ServerApp& app);

// Step 8: closes the connections not joined kJoinTimeout after they were accepted or last
// answered a Hello (the address printed once), marks closing every connection whose player
// is gone or leaving, then closes and removes the closing ones that are done (their bytes
// written, written off as too slow or gone, or closing for longer than kClosingGrace), and
// removes their players.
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

// Use: what the player aims at and the item in the slot the message names decide. In this
// order: a slot past 50 is refused; an aimed bookshelf takes or gives a book, an aimed
// fence gate opens (closing by itself 200 ticks later) or closes, both with the build permission; an aimed
// nest takes an egg for an empty hand or one held egg, without a permission. Otherwise an
// empty hand scoops a snowball out of aimed snow (build permission); a held snowball bats
// back the snowballs flying at the player or, when there are none, is thrown; shears and
// a bucket act on the aimed sheep or cow; milk is drunk; an egg is told where eggs go; food
// is eaten (2 hp per food point, up to full health, at full health too); a block is told
// to be placed on a face; anything else does nothing. Every refusal leaves the world and
// the inventory as they were. A book or egg taken out of the world that does not fit the
// inventory is dropped at the player's feet.
void handle_use(Room& room, std::uint32_t player_id, const msg::Use& use);

// Sleep (sleep permission): in a bed within reach at night, the world's time moves on to
// 29/30 of the current day, every live player is sent the new Time, the bed becomes the
// sleeper's newest home (at most kHomesPerOwner per owner, the oldest dropped, one entry
// per cell) and the sleeper alone is sent Slept with its homes (versions 2 and later).
// Each refusal is a Deny and leaves the time and the homes as they were.
void handle_sleep(Room& room, std::uint32_t player_id, const msg::Sleep& sleep);

// Most homes the home list keeps for one owner.
inline constexpr std::size_t kHomesPerOwner = 4;

// A yaw brought into [-pi, pi] by whole turns, as repeatedly subtracting or adding 2 pi
// would, but in bounded time: a yaw that is not finite, or so large that a turn no longer
// changes it, becomes 0.
[[nodiscard]] float wrap_yaw(float yaw);

// Melee damage of the held stack: swords and other tools by tier, 1 for anything else.
[[nodiscard]] std::int16_t melee_damage(const Stack& held);

// ===========================================================================
// Output
// ===========================================================================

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
// With the room's `saver` the autosave's image goes to it and the disk is not waited for
// (while its previous save is still being written the autosave is skipped, noted once on
// standard error); without one the world is saved at once and a failure is printed on
// standard error.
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

  // The socket's descriptor for the loop's wait, or -1 while it is not open.
  [[nodiscard]] int descriptor() const { return socket_ ? socket_->descriptor() : -1; }

 private:
  std::uint16_t listen_port_;
  std::vector<Ipv4Endpoint> announce_to_;
  std::optional<UdpSocket> socket_;
  std::optional<std::uint16_t> bound_port_;
  std::optional<MonotonicTime> last_announcement_;
};

// ---------------------------------------------------------------------------
// The save file and the stops file (server_save.cpp)
// ---------------------------------------------------------------------------

// Versions of the save file: 2 is written, 1 (no home list) and 2 are read.
inline constexpr std::uint32_t SAVE_VERSION = 2;
inline constexpr std::uint32_t OLDEST_SAVE_VERSION = 1;

// Why a save file was refused, in the order the reader checks. `found` and `expected` are
// set for WrongVersion only.
struct SaveError {
  enum Tag : std::uint8_t {
    TooShort, BadMagic, WrongVersion, Truncated, BadChecksum, TrailingBytes, Unsorted,
    BadIndex, BadCell, BadInventory, BadText, BadEntity, BadDayLength, TooBig,
  };

  Tag tag = Truncated;
  std::uint32_t found = 0;
  std::uint32_t expected = 0;

  constexpr SaveError() = default;
  constexpr SaveError(Tag t) : tag(t) {}  // NOLINT: implicit on purpose, return SaveError::Truncated
  [[nodiscard]] static constexpr SaveError wrong_version(std::uint32_t found_version) {
    SaveError e(WrongVersion);
    e.found = found_version;
    e.expected = SAVE_VERSION;
    return e;
  }

  friend constexpr bool operator==(const SaveError&, const SaveError&) = default;
};

// The Chinese text shown for a refused save file.
[[nodiscard]] std::string save_error_text(const SaveError& error);

// The debug form: the variant name, with found and expected for WrongVersion.
[[nodiscard]] std::string save_error_debug(const SaveError& error);

// FNV-1a 64 (offset basis 0xcbf29ce484222325, prime 0x100000001b3) of `bytes`.
[[nodiscard]] std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes);

// A byte slice of a varint length, or nullopt when the varint is missing or the slice
// would run past the end; the cursor is then where it was.
[[nodiscard]] std::optional<std::span<const std::uint8_t>> read_bytes(ByteCursor& cursor);

// An owned UTF-8 string of a varint length: Truncated when the length or the bytes are
// missing, BadText when the bytes are not UTF-8.
[[nodiscard]] std::expected<std::string, SaveError> read_text(ByteCursor& cursor);

// The 309-byte inventory form brought into normal form (selected at most 8, grid size 2
// or 3, empty slots all zero).
[[nodiscard]] Inventory sanitize_inventory(std::span<const std::uint8_t, kInventoryBlockSize> block);

// The edited cells of one column as the save file lists them, in ascending cell index.
struct SavedChunk {
  std::int32_t cx = 0;
  std::int32_t cz = 0;
  std::vector<CellEdit> cells;
  friend bool operator==(const SavedChunk&, const SavedChunk&) = default;
};

// One player record of the save file: the seat letter it was saved under, its inventory
// and the entity id it had (the record's key).
struct SavedPlayerRecord {
  std::uint32_t key = 0;
  std::string name;
  Inventory inventory;
  friend bool operator==(const SavedPlayerRecord&, const SavedPlayerRecord&) = default;
};

// Everything a save file holds, as read or as about to be written.
struct SaveContents {
  std::uint32_t version = SAVE_VERSION;
  std::string name;
  std::uint64_t seed = 0;
  std::uint64_t time = 0;
  std::uint64_t day_length = 24000;
  Vec3 spawn;
  std::array<std::uint64_t, 2> loot{};
  std::uint32_t next_entity_id = 1;
  std::vector<SavedChunk> edits;        // ascending (cx, cz)
  std::vector<Entity> entities;         // ascending id
  std::vector<SavedPlayerRecord> players;  // ascending key
  std::vector<Home> homes;              // list order
};

// Largest count of any list the reader accepts.
inline constexpr std::uint64_t kMaxSaveCount = 1'000'000;

// The file bytes of `contents` in version 2 with its checksum. TooBig when a list is
// longer than the reader accepts; the writer never produces a file its reader refuses
// (empty chunk entries are left out, data is masked to 4 bits, names repaired to UTF-8).
[[nodiscard]] std::expected<Bytes, SaveError> encode_save(const SaveContents& contents);

// Verifies and decodes a whole save file, every check in order; nothing is returned from
// a refused file.
[[nodiscard]] std::expected<SaveContents, SaveError> decode_save(std::span<const std::uint8_t> bytes);

// Where the stops file of `save_path` lives: the extension replaced by "stops", or
// ".stops" appended when that would be the save path itself.
[[nodiscard]] std::filesystem::path stops_path_for(const std::filesystem::path& save_path);

// The minecart stations of the world, kept in the stops file.
using StopMap = std::map<BlockPos, Stop>;

// The stops file bytes of a stop map (ticks written as 1 when 0 and as 2000 when larger).
[[nodiscard]] Bytes encode_stops(const StopMap& stops);

// The stop map in a stops file, or nullopt when any check fails (the caller then keeps an
// empty map, without a message).
[[nodiscard]] std::optional<StopMap> decode_stops(std::span<const std::uint8_t> bytes);

// One edited column of a snapshot; its cells share the world's storage until either changes.
struct SnapshotColumn {
  ChunkKey key;
  ChunkEdits cells;  // never empty
};

// The world as one save holds it, taken at one moment at the cost of copying the entities,
// players and homes: the edited columns are shared copy-on-write, so edits made afterwards
// never reach the snapshot, and whoever turns it into contents needs nothing else.
struct SaveSnapshot {
  SaveContents contents;                // without edits; entities and players as taken
  std::vector<SnapshotColumn> columns;  // ascending (cx, cz)
};

// The snapshot of `world` with the given player records. Cheap enough for the loop: no cell
// is read or copied.
[[nodiscard]] SaveSnapshot take_save_snapshot(const World& world, std::vector<SavedPlayerRecord> players);

// The contents to save of a snapshot: edits by (cx, cz) and cell index (empty columns left
// out), entities by id (an entity whose position or velocity is not finite is written at the
// spawn point at rest; one the entity record cannot carry is left out), players by key
// (stable), homes in list order. The snapshot's share of the columns ends here.
[[nodiscard]] SaveContents snapshot_contents(SaveSnapshot snapshot);

// The contents to save for `world` with the given player records: snapshot_contents of
// take_save_snapshot.
[[nodiscard]] SaveContents collect_save_contents(const World& world, std::vector<SavedPlayerRecord> players);

// Writes `contents` to `save_path` without ever destroying the previous save: every
// missing parent directory is created, the bytes go to "{path}.tmp", are flushed to disk,
// the temporary file is renamed over the save file and the directory is flushed; then
// the stops file is written (also through a temporary file) or, for an empty map,
// removed. Err holds the system's error text; the temporary file is then removed.
[[nodiscard]] std::expected<void, std::string> write_save_files(const std::filesystem::path& save_path,
                                                                const SaveContents& contents,
                                                                const StopMap& stops);

// Reads the stops file that belongs to `save_path`; an empty map when it is missing,
// unreadable or refused by decode_stops.
[[nodiscard]] StopMap read_stops_file(const std::filesystem::path& save_path);

// Saves the world of `app` to its configured save path with write_save_files: the live
// players' records and the saved records of every seat letter not in the room. While the
// room's `saver` is writing an earlier image, that save is waited for and reported first
// (report_finished_save), so the file ends up holding the world as it is now. Ok holds
// the reply text, also when no save path is configured (nothing is written); Err holds
// "存到 {} 失败：{}", and the previous save file is then untouched. The text is also kept
// as the room's last-save text.
[[nodiscard]] std::expected<std::string, std::string> save_world(ServerApp& app);

// Everything one save writes, taken from the room at one moment: the loop makes it, and
// whoever writes it needs nothing else.
struct SaveImage {
  std::filesystem::path path;
  SaveSnapshot snapshot;
  StopMap stops;
  std::uint64_t sequence = 0;  // the order images were made in, across the process
};

// The image save_world would write now, or nullopt when no save path is configured. Takes
// no cell: the loop can make one of any world without a stall. Each image gets a sequence
// number above every earlier one's.
[[nodiscard]] std::optional<SaveImage> make_save_image(const ServerApp& app);

// Turns `image` into its contents, writes them with write_save_files and answers as
// save_world does ("已存盘：…" or "存到 {} 失败：{}"). Saves never overlap: a second
// writer, on any thread, waits for the first to finish. An image older (by sequence) than
// the one its file already holds from this process is not written at all: nullopt, the
// file untouched.
[[nodiscard]] std::optional<std::expected<std::string, std::string>> write_save_image(SaveImage image);

// A thread of its own that writes save images, so that the loop never waits for the
// disk. At most one save is in flight. The thread starts with the first save.
class BackgroundSaver {
 public:
  // Runs on the save thread after it takes each image and before it writes it; tests hold
  // a save in flight with it.
  using Hook = std::function<void()>;

  BackgroundSaver() = default;
  explicit BackgroundSaver(Hook before_write) : before_write_(std::move(before_write)) {}
  BackgroundSaver(const BackgroundSaver&) = delete;
  BackgroundSaver& operator=(const BackgroundSaver&) = delete;
  // Waits for the save in flight, then ends the thread.
  ~BackgroundSaver();

  // Hands `image` to the thread; false, and nothing done, while the previous save is
  // still being written.
  [[nodiscard]] bool start(SaveImage image);

  // True the first time it is asked after a start() was refused during the save in
  // flight, so a skipped autosave is reported once per slow save.
  [[nodiscard]] bool note_skip();

  // The answer of a save finished since the last call, if any (write_save_image's).
  [[nodiscard]] std::optional<std::expected<std::string, std::string>> finished();

  // Waits until no save is in flight.
  void wait_idle();

 private:
  void run();

  Hook before_write_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<SaveImage> job_;
  std::optional<std::expected<std::string, std::string>> result_;
  bool busy_ = false;
  bool skip_noted_ = false;
  bool quit_ = false;
  std::thread thread_;
};

// Takes the answer of the room's saver's finished save, if any: it becomes the room's
// last-save text, and a failure is printed on standard error, as a failed autosave always is.
void report_finished_save(Room& room);

// The listener's token in the loop's wait; connections use their ids, which stay below it.
inline constexpr std::uint64_t kListenerToken = std::uint64_t{1} << 32;

// What the run loop keeps between passes that is not part of the room.
struct LoopState {
  std::vector<Connection> connections;    // acceptance order, but a removal moves the last into the gap
  std::uint32_t next_connection_id = 1;   // also the player id of the connection
  DiscoveryState discovery;               // LAN discovery socket and announcement timer
  MonotonicTime next_tick{};
  MonotonicTime now{};                    // the loop's clock, read once after each wait
  std::uint64_t bytes_read_this_pass = 0;
  std::optional<Poller> poller;           // none only when the system refused one
  bool listener_readable = true;          // the first pass looks without being told
  bool accept_paused = false;             // an accept failed: the listener waits for the next tick
  int discovery_descriptor = -1;          // the discovery socket as registered with the poller
  bool console_waiting = false;           // lines may be left over from a full console step
  bool flush_all = false;                 // the console or close step queued frames: write them at once
  std::optional<MonotonicTime> flush_due; // when the oldest unwritten frame is due
  BackgroundSaver saver;                  // autosaves
};

}  // namespace brelk
