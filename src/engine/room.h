#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "engine/chunk.h"
#include "engine/net.h"
#include "engine/world.h"

namespace brelk {

class BackgroundSaver;

// ===========================================================================
// Permission bits
// ===========================================================================

// A player's permission bits in one byte. Only the five named bits mean anything;
// the others are carried along and ignored.
using Perms = std::uint8_t;

inline constexpr Perms kPermBuild = 1;   // dig, place and use blocks and items
inline constexpr Perms kPermCraft = 2;   // move inventory slots, craft, drop
inline constexpr Perms kPermChat = 4;    // chat (and, with admin, "/" commands)
inline constexpr Perms kPermSleep = 8;   // sleep in a bed
inline constexpr Perms kPermAdmin = 16;  // the "/" admin commands
inline constexpr Perms kPermsNone = 0;
inline constexpr Perms kPermsAll = 15;   // build, craft, chat and sleep: what a new seat gets

// ===========================================================================
// Bans
// ===========================================================================

// One ban in force. `name` is trimmed, ASCII lower-cased and never empty; `reason` has at
// most 60 characters; a present `ticks_left` is never 0 when added or read. Name and
// address never contain "|", "," or ";" (nor control bytes), so the text form reads back
// to exactly the same entry.
struct BanEntry {
  std::string name;
  std::string reason;
  std::optional<std::string> address;       // lower-cased peer address text
  std::optional<std::uint32_t> ticks_left;  // none: permanent

  friend bool operator==(const BanEntry&, const BanEntry&) = default;
};

// The ban list: the entries in the order they were added, indexed by name and by address
// so that lookups stay cheap with many thousands of configured bans. Readers see it as a
// read-only sequence; entries change only through the members below (and the ban
// operations built on them), which keep at most one entry per name and every entry
// storable: its name and address trimmed, lower-cased and free of separators and control
// bytes, its reason as clean_ban_reason leaves it, and a present `ticks_left` above 0.
class BanList {
 public:
  using value_type = BanEntry;
  using size_type = std::size_t;
  using const_iterator = std::vector<BanEntry>::const_iterator;
  using iterator = const_iterator;

  BanList() = default;
  // The entries in order. An entry that append refuses is a broken invariant (a fault).
  BanList(std::initializer_list<BanEntry> entries);

  [[nodiscard]] const_iterator begin() const { return entries_.begin(); }
  [[nodiscard]] const_iterator end() const { return entries_.end(); }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] const BanEntry& operator[](std::size_t position) const { return entries_[position]; }
  [[nodiscard]] const BanEntry& front() const { return entries_.front(); }
  [[nodiscard]] const BanEntry& back() const { return entries_.back(); }
  [[nodiscard]] const std::vector<BanEntry>& entries() const { return entries_; }

  // The entry named exactly `key` (already trimmed and lower-cased), or null.
  [[nodiscard]] const BanEntry* find_name(std::string_view key) const;
  // The first entry in list order whose address is exactly `key`, or null.
  [[nodiscard]] const BanEntry* find_address(std::string_view key) const;

  // Appends `entry` as it is and returns true; false, with nothing added, when an entry has
  // its name already or the entry is not storable.
  bool append(BanEntry entry);

  // Replaces the entry of the same name in its place and returns true; false, with
  // nothing changed, when no entry has the name or `entry` is not storable.
  bool replace(BanEntry entry);

  // Removes the entry named exactly `key`; false when there is none.
  bool erase(std::string_view key);

  // Counts every timed ban down by one tick and removes those that reach 0, appending
  // their names to `released` in list order. Allocates nothing when none is released.
  void count_down(std::vector<std::string>& released);

  friend bool operator==(const BanList& a, const BanList& b) { return a.entries_ == b.entries_; }

 private:
  // The list position of the entry with sequence number `sequence`.
  [[nodiscard]] std::size_t position_of(std::uint64_t sequence) const;

  std::vector<BanEntry> entries_;
  // The sequence number of each entry, parallel to entries_ and rising, so that a position
  // is found by binary search and a removal renumbers nothing.
  std::vector<std::uint64_t> sequences_;
  std::uint64_t next_sequence_ = 0;
  std::unordered_map<std::string, std::uint64_t> by_name_;
  // (address, sequence) of every entry with an address: the first of an address is the
  // smallest sequence.
  std::set<std::pair<std::string, std::uint64_t>> by_address_;
};

// ===========================================================================
// Players, seats, events
// ===========================================================================

inline constexpr std::size_t kMaxSeats = 26;
// A player with more frames than this waiting in its send queue has them written by the loop
// at once, which drops it when its socket cannot take them.
inline constexpr std::size_t kSlowQueueFrames = 4096;
// The `player` of an event made by the host at the console.
inline constexpr std::uint32_t kHostPlayerId = 0xFFFFFFFF;
// Strikes at which a player is kicked for implausible requests.
inline constexpr std::uint32_t kStrikeLimit = 40;

// One encoded frame. A broadcast encodes once per protocol version and every recipient's
// queue shares the same immutable bytes.
using Frame = std::shared_ptr<const Bytes>;

// The state of one connection inside the room, created at accept (not joined, perms 15)
// and filled in by the join handshake. `id` is only the players-map key; the wire names
// players by `entity_id`.
struct Player {
  // What every send and every step of the loop looks at comes first, so that a walk over
  // the players touches one cache line of each.
  std::uint32_t id = 0;
  std::uint32_t version = 0;        // from the preamble; 0 before it
  std::uint32_t entity_id = 0;      // 0 before the join
  bool joined = false;
  bool leaving = false;             // kicked or being dropped: broadcasts skip it
  // Bookkeeping of the tick's entity sync and chunk streaming, which alone write them. They
  // hold because an existing entity's id leaves `known` only when the entity goes, entries
  // never leave the edit map, and `sent_chunks` only grows.
  bool entities_synced = false;     // `known` holds every entity that has a snapshot
  bool preamble_seen = false;
  std::vector<Frame> send_queue;    // frames waiting for the flush, oldest first
  std::string name;                 // empty until the join; then the seat letter
  std::string address;              // peer IP without port (address bans)
  Bytes preamble;                   // preamble bytes received so far
  RecvBuffer recv_buffer;
  std::unordered_set<std::uint32_t, KeyedHasher> known;  // entity ids this client has been told about
  std::unordered_set<ChunkKey, CoordHasher> sent_chunks;  // columns whose edits were sent
  Inventory inventory;
  Vec3 last_pos;
  std::uint32_t strikes = 0;
  std::uint32_t hellos = 0;         // Hello messages the join handshake answered
  Perms perms = kPermsAll;
  std::size_t streamed_edits = 0;   // leading edit-map entries that are all in `sent_chunks` (as above)
};

// True for a player that takes part in the room: joined and not leaving.
[[nodiscard]] inline bool is_live(const Player& player) { return player.joined && !player.leaving; }

// One seat of the seat table; seat i is the letter 'a' + i. `perms` is meaningful while taken.
struct Seat {
  bool taken = false;
  Perms perms = 0;
};

enum class EventKind : std::uint32_t { Joined = 0, Left = 1, Chat = 2 };

// A record for the loop's event lines. `player` is the player id, or kHostPlayerId.
// A Left event's text is "离开了" for a plain leave, else the kick or refusal reason.
struct Event {
  EventKind kind = EventKind::Joined;
  std::uint32_t player = 0;
  std::string name;
  std::string text;

  friend bool operator==(const Event&, const Event&) = default;
};

// An inventory kept by seat letter from the save file; `key` is the entity id the player
// had when the world was saved.
struct SavedPlayer {
  std::string name;
  Inventory inventory;
  std::uint32_t key = 0;
};

// What the entity sync last sent of one entity. Equal snapshots send nothing; a different
// stack, size or power flag (the shape) needs a new AddEntity.
struct EntitySnapshot {
  std::optional<Stack> stack;
  float width = 0;
  float height = 0;
  bool powered = false;  // power >= 0.5
  Vec3 pos;
  Vec3 vel;
  float yaw = 0;
  float pitch = 0;
  std::int16_t hp = 0;
  bool on_ground = false;
  bool in_water = false;

  friend bool operator==(const EntitySnapshot&, const EntitySnapshot&) = default;
};

// ===========================================================================
// Admin records and undo (behaviour lives with the admin commands)
// ===========================================================================

// The one level of undo: the last ban, unban, mute, unmute, permission change or snowball
// switch made with the chat commands.
struct UndoBan {
  std::string name;                   // lower-cased ban name
  std::optional<BanEntry> previous;   // none when the ban was new
  friend bool operator==(const UndoBan&, const UndoBan&) = default;
};
struct UndoMute {
  std::string name;  // as typed
  bool was_muted = false;
  friend bool operator==(const UndoMute&, const UndoMute&) = default;
};
struct UndoPerm {
  std::string name;  // as typed
  Perms previous = 0;
  friend bool operator==(const UndoPerm&, const UndoPerm&) = default;
};
struct UndoSnowball {
  bool previous = false;
  friend bool operator==(const UndoSnowball&, const UndoSnowball&) = default;
};
using UndoRecord = std::variant<UndoBan, UndoMute, UndoPerm, UndoSnowball>;

// Most lines kept in the admin log and in its queue for the log file.
inline constexpr std::size_t kAdminLogLimit = 200;

// A small set of entity ids in a vector: the few entities (hurt, moved or fed players) a tick
// must tell their own players about. Clearing keeps the storage, so steady ticks do not
// allocate; lookups are linear, which suits a set of a few dozen at most.
class EntityIdSet {
 public:
  // Adds `id` unless it is there already.
  void insert(std::uint32_t id) {
    if (!contains(id)) ids_.push_back(id);
  }
  void erase(std::uint32_t id) { std::erase(ids_, id); }
  [[nodiscard]] bool contains(std::uint32_t id) const { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); }
  [[nodiscard]] bool empty() const { return ids_.empty(); }
  [[nodiscard]] std::size_t size() const { return ids_.size(); }
  void clear() { ids_.clear(); }

 private:
  std::vector<std::uint32_t> ids_;
};

// ===========================================================================
// The room
// ===========================================================================

// The whole state of the running room: the world first, then the room's own members and
// last the run loop's state. One exists for the life of the process; everything runs on
// the loop thread.
struct Room {
  World world;

  std::string room_name;
  std::string host_name = "房主";
  std::vector<Event> events;                // oldest first; drained by the loop after each tick
  std::vector<SavedPlayer> saved_players;
  std::string password;                     // empty: no password
  std::vector<Seat> seats;                  // 1 to 26, seat i is 'a' + i
  BanList bans;
  std::vector<std::string> released_bans;   // timed bans that ran out in the last tick
  std::unordered_map<std::string, Perms> perm_map;  // stored bits by exact name
  Xorshift128Plus letter_generator;         // the seat choice at the join
  Perms default_perms = kPermsAll;
  std::vector<std::string> mutes;           // lower-cased names, in the order muted
  std::deque<std::string> admin_log;        // at most kAdminLogLimit, oldest first
  std::deque<std::uint64_t> admin_log_times;  // Unix seconds of each admin log line
  std::deque<std::string> admin_log_queue;  // lines waiting for the log file
  std::vector<std::string> announced_bans;  // names whose countdown notice was sent
  std::optional<UndoRecord> undo;
  // Records change in place; only add_player and remove_player insert and erase, and each
  // counts the change in `players_generation`.
  std::unordered_map<std::uint32_t, Player, KeyedHasher> players;
  // Counts the insertions into and removals from `players`. A pointer to a record stays
  // valid while the count is unchanged, whatever a change may do to the map's storage; the
  // run loop keeps one per connection this way.
  std::uint64_t players_generation = 0;
  std::unordered_map<std::uint32_t, EntitySnapshot, KeyedHasher> entity_snapshots;
  EntityIdSet changed_entities;             // own player must be told
  std::uint64_t capacity = 26;
  std::uint64_t tick_counter = 0;
  std::uint64_t refused_count = 0;
  std::int32_t view_radius = 4;

  // Run-loop state, kept last.
  std::string last_save_text;               // what the newest save answered
  // The run loop's save thread while the loop runs, else null. A save made at once
  // (save_world) waits for the one it is writing, so the newest world is the one on disk.
  BackgroundSaver* saver = nullptr;
  std::filesystem::path log_path = "server.log";  // empty: admin records are not written to a file
  std::string log_date;                     // YYYY-MM-DD (UTC) of the last batch; empty at start
  std::uint64_t log_size_limit = 1048576;   // the log file is moved aside at this size
  std::uint64_t joined_total = 0;           // joins printed since start
  std::uint64_t loop_tick_counter = 0;      // ticks the run loop has started since start
  // When set, the loop tells it how long each server_tick took, by the loop's clock
  // (benchmarks time the tick of a running room this way). Called on the loop thread.
  std::function<void(std::chrono::nanoseconds)> tick_timer;
  bool stop_request = false;                // set by the console's stop; the loop ends after the pass
  std::optional<std::filesystem::path> config_path;  // configuration file of this run, if any
};

// ===========================================================================
// Players of the room
// ===========================================================================

// The entity with that id in the world's list, or null (a linear scan).
[[nodiscard]] Entity* entity_by_id(World& world, std::uint32_t entity_id);
[[nodiscard]] const Entity* entity_by_id(const World& world, std::uint32_t entity_id);

// The player with that id, or null.
[[nodiscard]] Player* find_player(Room& room, std::uint32_t player_id);
[[nodiscard]] const Player* find_player(const Room& room, std::uint32_t player_id);

// The one path that forgets an entity everywhere the room keeps it: the world's entity
// list (every entry with the id), its entity snapshot, the changed-entity set, the
// fall-start map and every player's set of known entities. Sends nothing: the caller tells
// the players (RemoveEntity, or Bye for a player). Harmless for an id nothing holds.
void forget_entity(Room& room, std::uint32_t entity_id);

// Creates the player of a newly accepted connection: not joined, perms 15, version 0,
// empty name and queues, last position the world's spawn point. An existing record under
// that id is replaced. Counts a change of `players_generation`.
Player& add_player(Room& room, std::uint32_t player_id, std::string_view address);

// Drops a connection's player: frees the seat it holds, removes its entity (and its
// snapshot) when it had joined and tells the joined players with Bye, and logs a leave
// event unless it was already leaving. Counts a change of `players_generation`. Returns its
// name, or nothing when no player has the id (nothing changes then).
std::optional<std::string> remove_player(Room& room, std::uint32_t player_id);

// True for a player (joined or not) that is not leaving and has more than kSlowQueueFrames
// frames queued: the loop writes them at once and lets the player go when they do not fit.
[[nodiscard]] inline bool is_slow(const Player& player) {
  return !player.leaving && player.send_queue.size() > kSlowQueueFrames;
}

// The id of every slow player (is_slow).
[[nodiscard]] std::vector<std::uint32_t> slow_players(const Room& room);

// Number of live players.
[[nodiscard]] std::uint64_t active_count(const Room& room);

// Every player id in the map, joined or not, leaving or not, but `exclude`.
[[nodiscard]] std::vector<std::uint32_t> player_ids(const Room& room,
                                                    std::optional<std::uint32_t> exclude = std::nullopt);

// The entity id of the live player whose name equals `name` ignoring ASCII case, or nothing.
[[nodiscard]] std::optional<std::uint32_t> entity_of_name(const Room& room, std::string_view name);

// The player id of the live player whose name equals `name` ignoring ASCII case, or nothing.
[[nodiscard]] std::optional<std::uint32_t> id_of_name(const Room& room, std::string_view name);

// One live player as player_list shows it.
struct PlayerListEntry {
  std::string name;
  Perms perms = 0;
  std::uint32_t entity_id = 0;
  friend bool operator==(const PlayerListEntry&, const PlayerListEntry&) = default;
};

// Every live player, sorted by name in byte order (stable).
[[nodiscard]] std::vector<PlayerListEntry> player_list(const Room& room);

// After a teleport: forgets the entity's fall start and copies its position into the
// `last_pos` of the live player that owns it. Nothing happens when no entity has the id.
void sync_player_position(Room& room, std::uint32_t entity_id);

// The changed cells of column (cx, cz) in the world's edit map, in the map's order; empty
// when the column has no entry.
[[nodiscard]] std::vector<ChunkCell> chunk_edits(const World& world, std::int32_t cx, std::int32_t cz);
[[nodiscard]] inline std::vector<ChunkCell> chunk_edits(const Room& room, std::int32_t cx, std::int32_t cz) {
  return chunk_edits(room.world, cx, cz);
}

// A copy of UTF-8 `text` without control characters (below U+0020, U+007F..U+009F), cut
// at the first kept character that would take it past `budget` bytes.
[[nodiscard]] std::string sanitize_text(std::string_view text, std::size_t budget);

// Gives the seat table `count` seats (clamped to 1..26). New seats are free unless a
// joined player in the room already holds that letter, so that a letter is never offered
// to a second player; a held seat that falls outside the table is freed by nobody.
void resize_seats(Room& room, std::size_t count);

// ===========================================================================
// Sending
// ===========================================================================

// One message on its way to several players: the single path of every send. The message
// is encoded when the first recipient needs it, once per protocol version among the
// recipients, or just once when its frame is the same for every version that knows it
// (all but Hello and Welcome). The frame goes into a reused buffer and is shared by the
// queues; the loop's flush must release the frames for reuse.
class Outgoing {
 public:
  // `message` must outlive the Outgoing, so temporaries are refused.
  explicit Outgoing(const Message& message);
  explicit Outgoing(const Message&& message) = delete;
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;
  // A moved Outgoing keeps the message and the frames encoded so far (a list of them can grow).
  Outgoing(Outgoing&&) noexcept = default;

  // Appends the message, encoded for the player's version, to its send queue. Returns
  // false (queueing nothing) when that version does not know the message.
  bool deliver(Player& player) {
    // The encoder treats version 0 like 1 and versions above 6 like 6.
    const std::uint32_t version = std::clamp(player.version, kMinProtocolVersion, kProtocolVersion);
    if (version < min_version_) return false;
    Frame& frame = per_version_ ? version_frame(version) : shared_;
    if (!frame) encode(version, frame);
    player.send_queue.push_back(frame);
    return true;
  }

 private:
  // The slot of the frame for `version` of a message that varies by version.
  Frame& version_frame(std::uint32_t version);
  // Encodes the message for `version` into a pooled buffer that becomes `frame`.
  void encode(std::uint32_t version, Frame& frame);

  const Message& message_;
  std::uint32_t min_version_;  // the oldest version that knows the message; above 6 for none
  bool per_version_;           // versions get frames of their own (Hello and Welcome)
  Frame shared_;               // the one frame of every version; null until a recipient needs it
  // With per_version_ only, made on the first delivery: the frames indexed by the version
  // the encoder treats it as (1..6). Kept out of line so that an Outgoing stays small.
  std::unique_ptr<std::array<Frame, kProtocolVersion + 1>> version_frames_;
};

// Delivers `message` to every player for which `pick(player)` holds, in map order.
template <typename Pick>
void send_where(Room& room, const Message& message, Pick&& pick) {
  Outgoing out(message);
  for (auto& [id, player] : room.players) {
    if (pick(static_cast<const Player&>(player))) out.deliver(player);
  }
}

// Queues `message` for the player with that id, joined or not, leaving or not. Nothing
// happens for an unknown id or a version that does not know the message.
void send_to(Room& room, std::uint32_t player_id, const Message& message);

// Queues `message` for every live player. Connections that have not joined get nothing:
// room traffic is for those let in.
void broadcast(Room& room, const Message& message);

// Broadcasts Weather from the world's fixed weather (precipitation 3 and no thunder for
// automatic weather). Older clients that do not know Weather get nothing.
void broadcast_weather(Room& room);

// send_to of Deny with `text`.
void send_deny(Room& room, std::uint32_t player_id, std::string_view text);

// Counts a refused join, then send_to of Deny with `text`. The connection stays open.
void refuse_join(Room& room, std::uint32_t player_id, std::string_view text);

// Broadcasts Chat from 0 (the server) with `text`.
void broadcast_notice(Room& room, std::string_view text);

// The console's say: `text` trimmed; empty does nothing. Otherwise Chat from 0 to every
// joined player (leaving ones included) and a chat event from the host.
void host_say(Room& room, std::string_view text);

// Queues Kick with `reason`, marks the player leaving and logs a leave event with the
// reason. A player that is absent or already leaving is left alone.
void kick_player(Room& room, std::uint32_t player_id, std::string_view reason);

// Kicks every live player whose name equals `name` byte for byte; returns how many.
std::size_t kick_by_name(Room& room, std::string_view name, std::string_view reason);

// Counts one strike and sends Deny with `text`; the 40th strike (and later, while not
// leaving) kicks with "乱发请求，先请你出去" after the Deny.
void add_strike(Room& room, std::uint32_t player_id, std::string_view text);

// ===========================================================================
// Effects and entity announcement
// ===========================================================================

// Appends an effect to the world's queue, dropping the oldest when it already holds kMaxFx.
void push_fx(World& world, const FxRecord& record);

// The MoveEntity that tells clients where `entity` is and how it moves.
[[nodiscard]] msg::MoveEntity move_entity_of(const Entity& entity);

// Tells every live player but `except` about one entity at once: MoveEntity (AddEntity
// first for a player that did not know it), or RemoveEntity when the entity is gone.
void sync_entity(Room& room, std::uint32_t entity_id, std::uint32_t except);

// sync_entity for an entity of the world's list the caller holds already, which it reads
// and leaves in place.
void sync_entity(Room& room, const Entity& entity, std::uint32_t except);

// ===========================================================================
// Permissions
// ===========================================================================

// The operator's text for `perms`: "什么都不能干" for 0, "全部" for exactly 15, otherwise
// the Chinese words of the set named bits in bit order joined by "·" (empty when none
// of the five bits is set).
[[nodiscard]] std::string perms_text(Perms perms);

// The bit named by `word`: an English bit word in ASCII letters of any case, or the
// Chinese word exactly. nullopt for anything else (no trimming, no partial words).
[[nodiscard]] std::optional<Perms> parse_perm_name(std::string_view word);

// Reads a permission text: "all"/"全部" or "none"/"无" alone, or bit words, "all"
// and "none" separated by spaces, ",", ";" or "|", taken left to right ("none"
// resets). nullopt when the trimmed text is empty or any piece is not understood.
[[nodiscard]] std::optional<Perms> parse_perms(std::string_view text);

// True when the player's perms hold `bit`; an id without a player counts as having
// kPermsAll. Otherwise the player is sent "房主没给你「{}」的权限。" (nothing is sent to a
// missing player) and the answer is false.
[[nodiscard]] bool check_perm(Room& room, std::uint32_t player_id, Perms bit);

// Stores `perms` under the exact name and, when the name's first byte is the letter of a
// taken seat inside the table, in that seat too.
void store_perm(Room& room, std::string_view name, Perms perms);

// Gives the first joined player named exactly `name` its stored bits (or the default) and
// tells it; false, with nothing changed, when no joined player has the name.
bool apply_perms(Room& room, std::string_view name);

// One seat as slot_roster shows it.
struct SeatRosterEntry {
  std::string letter;
  Perms perms = 0;  // the seat's bits when taken, else the default
  bool taken = false;
  friend bool operator==(const SeatRosterEntry&, const SeatRosterEntry&) = default;
};

// One entry per seat of the table, in letter order.
[[nodiscard]] std::vector<SeatRosterEntry> slot_roster(const Room& room);

// The console's perm: "letter value", where the value is a permission text or a list of
// "+word" / "-word" edits of the letter's current bits (stored, else the default). The bits
// are stored for the letter and given at once to a joined player holding it. Answers the
// reply lines; a refusal changes nothing.
[[nodiscard]] std::vector<std::string> console_perm(Room& room, std::string_view args);

// ===========================================================================
// Ban entries and the ban list
// ===========================================================================

// `reason` as stored: separators and control bytes become spaces, then trimmed, cut to its
// first 60 characters and trimmed again, so that the stored text reads back unchanged.
[[nodiscard]] std::string clean_ban_reason(std::string_view reason);

// The entry's text: name|reason|ticks|address with trailing empty fields left out.
[[nodiscard]] std::string format_ban_entry(const BanEntry& entry);

// Reads one entry text (at most four "|" fields; the rest ignored). Nothing for an empty
// name, a name holding white space, or a name or address holding a list separator or a
// control byte; a ticks field that is empty, 0 or
// not an unsigned 32-bit number reads as permanent.
[[nodiscard]] std::optional<BanEntry> parse_ban_entry(std::string_view text);

// True when an entry's name equals `name` trimmed and lower-cased; an empty name never is.
[[nodiscard]] bool is_banned(const BanList& bans, std::string_view name);

// The first entry with that name (trimmed and lower-cased), or nothing.
[[nodiscard]] std::optional<BanEntry> find_ban(const BanList& bans, std::string_view name);

// The first entry whose address equals `address` trimmed and lower-cased; an empty text
// finds nothing.
[[nodiscard]] std::optional<BanEntry> find_ban_by_address(const BanList& bans,
                                                          std::string_view address);

// Appends an entry (name and address trimmed and lower-cased, the reason through
// clean_ban_reason) and returns true; refuses (false, nothing added) an empty name, a name
// already banned, a name holding white space, and a name or address holding a separator
// or control byte. `ticks` counts only when `timed` and not 0.
bool add_ban(BanList& bans, std::string_view name, std::string_view reason, bool timed,
             std::uint32_t ticks, std::string_view address);

// Removes the entry with that name (trimmed and lower-cased; there is at most one); false
// when the name is empty or no entry has it.
bool remove_ban(BanList& bans, std::string_view name);

// "永久" for none, "马上到期" for 0, else "还剩 {} 分钟" with the minutes rounded up.
[[nodiscard]] std::string ban_time_left_text(std::optional<std::uint32_t> ticks);

// "你被这台服务器封了", then the time left in "（）" when timed, then "：" and the reason
// when there is one.
[[nodiscard]] std::string ban_notice(const BanEntry& entry);

// "你被这台服务器封了" alone.
[[nodiscard]] std::string ban_notice_plain();

// ===========================================================================
// Aiming and reach
// ===========================================================================

// The reach of digging, placing, sleeping and aiming, in blocks.
inline constexpr float kReach = 6.5f;

// Where a ray met a box: distance along the unit direction and the entered side.
struct BoxHit {
  float distance = 0;
  std::array<std::int8_t, 3> normal{};
  friend bool operator==(const BoxHit&, const BoxHit&) = default;
};

// Where a ray met a block.
struct RayHit {
  BlockPos cell;
  float distance = 0;
  std::array<std::int8_t, 3> normal{};
  friend bool operator==(const RayHit&, const RayHit&) = default;
};

// (-sin(yaw) cos(pitch), sin(pitch), -cos(yaw) cos(pitch)).
[[nodiscard]] Vec3 look_direction(float yaw, float pitch);

// The point rays start from: 0.85 of the entity's height above its feet.
[[nodiscard]] Vec3 aiming_eye(const Entity& entity);

// The point reach is measured from: 1.62 above the feet, whatever the entity's height.
[[nodiscard]] Vec3 reach_eye(const Entity& entity);

// True when the centre of the cell is at most 6.5 from the player's reach eye. False for
// an unknown player or entity, and for a distance that is not a number.
[[nodiscard]] bool within_reach(const Room& room, std::uint32_t player_id, std::int32_t x, std::int32_t y,
                                std::int32_t z);

// The cell the player looks at within reach, or nothing.
[[nodiscard]] std::optional<BlockPos> aimed_block(const Room& room, std::uint32_t player_id);

// Walks the cells along the ray (at most 512 steps, 6.5 blocks) and answers the first
// whose block box the ray meets. Air, water and lava have no box; crossed plants a thin
// central one; partial blocks their height. A non-finite or zero direction hits nothing.
[[nodiscard]] std::optional<RayHit> raycast_block(const World& world, Vec3 origin, Vec3 direction);

// The ray against an axis-aligned box. An origin inside or on the box hits at 0 with
// normal (0, 0, 0). A non-finite or zero direction, a box behind the origin or a miss
// give nothing.
[[nodiscard]] std::optional<BoxHit> ray_box(Vec3 origin, Vec3 direction, Vec3 box_min, Vec3 box_max);

// The nearest living non-item entity other than the player's own that its look ray meets
// within reach and not behind a block; ties keep the earlier entity in the list.
[[nodiscard]] std::optional<std::uint32_t> attack_aimed(const Room& room, std::uint32_t player_id);

// True when the unit cell and the player's entity box overlap with positive volume
// (touching faces do not count).
[[nodiscard]] bool overlaps_player(const Room& room, std::uint32_t player_id, std::int32_t x, std::int32_t y,
                                   std::int32_t z);

// ===========================================================================
// Inventory operations
// ===========================================================================

// Adds the stack to the player's inventory; what does not fit is dropped as an item
// entity 0.5 above its feet (or the spawn point without an entity). Sends nothing.
void give_item(Room& room, std::uint32_t player_id, Stack stack);

// Sends the player its whole inventory.
void send_inventory(Room& room, std::uint32_t player_id);

// Takes one item from the held slot; a slot of 1 (or less) becomes empty.
void take_held_item(Room& room, std::uint32_t player_id);

// Wears the held item by one when it wears (a durability of 0 or above full counts as
// full); a worn-out item breaks and the slot becomes empty.
void wear_tool(Room& room, std::uint32_t player_id);

// A copy of the player's inventory, or nothing.
[[nodiscard]] std::optional<Inventory> inventory_of(const Room& room, std::uint32_t player_id);

// Adds one snowball; nothing is given, and nothing drops, when it does not fit.
void give_snowballs(Inventory& inventory);

// The entity id stored in the player record (whether or not that entity still exists).
[[nodiscard]] std::optional<std::uint32_t> entity_of_player(const Room& room, std::uint32_t player_id);

}  // namespace brelk
