#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/serverapp.h"
#include "platform/clock.h"

namespace brelk {

// ===========================================================================
// The admin command interpreter (admin.cpp)
// ===========================================================================

// The UTC wall clock the admin records are stamped with, in whole Unix seconds; tests
// substitute one.
using UnixClock = std::function<std::uint64_t()>;

// Runs one admin command line for a player (`from_player` true, with its player id) or the
// console (the id is then not used) and returns the reply lines in order; never fails.
// Every leading "/" is stripped; the command word runs to the first Unicode white space
// and is compared ASCII lower-cased against the one word table. The reply lines of the
// recorded words (kick, ban, unban, mute, unmute, perm, snowball, undo and their aliases)
// become admin records stamped by `clock`, read once per line.
[[nodiscard]] std::vector<std::string> run_admin_command(Room& room, bool from_player, std::uint32_t player_id,
                                                         std::string_view text,
                                                         const UnixClock& clock = unix_seconds_now);

// Appends one admin record, "YYYY-MM-DD HH:MM:SS  {line}" (UTC of `unix_seconds`), to the
// admin log with its time, and to the queue for the log file; each keeps its newest
// kAdminLogLimit entries.
void append_admin_record(Room& room, std::string_view line, std::uint64_t unix_seconds);

// How the console reaches an interpreter command.
enum class ConsoleReach : std::uint8_t {
  None,              // chat only
  Forward,           // the console runs it through the interpreter
  ForwardSyncBans,   // forwarded, then the configuration's `banned=` line follows the ban list
};

// The console's reach of an interpreter word (ASCII lower-cased already); None for a word
// outside the table.
[[nodiscard]] ConsoleReach console_reach(std::string_view word);

// ===========================================================================
// Console commands (admin_console.cpp)
// ===========================================================================

// Runs one console line (already trimmed) against the room and returns its reply lines,
// in order; an empty line answers nothing. The stop words set the room's stop request,
// saving first when a save path is configured (a failed save still stops). The password
// typed with the password word never appears in a reply.
[[nodiscard]] std::vector<std::string> console_command(ServerApp& app, std::string_view line);

// The console's kick: every live player whose name is the argument ASCII lower-cased.
[[nodiscard]] std::vector<std::string> console_kick(ServerApp& app, std::string_view args);

// The console's max: the number of seats, 1 to 26, into the seat table and both copies of
// the capacity. A seat still held by a player in the room is never offered again.
[[nodiscard]] std::vector<std::string> console_max(ServerApp& app, std::string_view args);

// ===========================================================================
// Time and weather (admin_time.cpp)
// ===========================================================================

// Sets the world time from a time word, a tick of the current day or +ticks (saturating
// at the largest u64). Ok and Err both hold the reply text; on Err nothing changed. Sends
// nothing: the caller broadcasts Time on success.
[[nodiscard]] std::expected<std::string, std::string> set_time_command(Room& room, std::string_view args);

// Fixes the world's weather from a weather word, or hands it back to the automatic
// weather. Ok and Err both hold the reply text; on Err nothing changed. Sends nothing:
// the caller broadcasts Weather on success.
[[nodiscard]] std::expected<std::string, std::string> set_weather_command(Room& room, std::string_view args);

// ===========================================================================
// Give and item names (admin_give.cpp)
// ===========================================================================

// An item and a count to give, the count already within 1..max_stack.
struct GiveRequest {
  std::uint16_t id = 0;
  std::uint16_t count = 0;
  friend bool operator==(const GiveRequest&, const GiveRequest&) = default;
};

// Reads "<item> [count]": the item by block or item key (any ASCII case) or Chinese
// name, the special items by their fixed names, tools and armour by Chinese name only;
// a count of 0 or none is 1, more than the item's stack is its stack. Err holds the
// refusal text. Total over all texts.
[[nodiscard]] std::expected<GiveRequest, std::string> parse_give_args(std::string_view text);

// The give command: "[letter] <item> [count]" into the receiver's inventory (the issuer
// without a letter; the console must name one), the rest dropped at its feet.
[[nodiscard]] std::vector<std::string> admin_give(Room& room, bool from_player, std::uint32_t player_id,
                                                  std::string_view args);

// ===========================================================================
// Teleport (admin_tp.cpp)
// ===========================================================================

// The nearest place from (x, y, z) up to 24 blocks higher, never above y 126, where two
// cells on top of each other are not solid: the bottom centre of the lower cell. Err
// holds the no-room text (also for y above 126).
[[nodiscard]] std::expected<Vec3, std::string> find_free_spot(const Room& room, std::int32_t x, std::int32_t y,
                                                              std::int32_t z);

// Moves the entity to "x y z" (each a whole number, or "~" / "~n" relative to the entity's
// floored position), lifted out of solid blocks by find_free_spot, and stops it. Ok holds
// the success text; Err the refusal, and nothing changed.
[[nodiscard]] std::expected<std::string, std::string> teleport_to_coords(Room& room, std::uint32_t entity_id,
                                                                         std::string_view text);

// Moves the entity next to the destination entity (the free spot at its floored cell) and
// stops it. Ok holds the success text; Err the refusal, and nothing changed.
[[nodiscard]] std::expected<std::string, std::string> teleport_to_player(Room& room, std::uint32_t entity_id,
                                                                         std::uint32_t destination_id,
                                                                         std::string_view destination_name);

// The tp command: "[who] <x y z | player>". A moved player is put into the changed-entity
// set and its position synced, so its own client is told at the next tick and its next
// move is judged from there; a player moved by someone else is told in chat.
[[nodiscard]] std::vector<std::string> admin_tp(Room& room, bool from_player, std::uint32_t player_id,
                                                std::string_view args);

// True when `name`, trimmed and ASCII lower-cased, is on the mute list; an empty name never is.
[[nodiscard]] bool is_muted(const std::vector<std::string>& mutes, std::string_view name);

// ===========================================================================
// Kicks, bans, mutes, permissions, history, audit export and undo
// ===========================================================================
// Each body takes the interpreter's arguments (the text after the command word, trimmed)
// and returns its reply lines; none of them fails.

[[nodiscard]] std::vector<std::string> admin_kick(Room& room, std::string_view args);
[[nodiscard]] std::vector<std::string> admin_ban(Room& room, std::string_view args);
[[nodiscard]] std::vector<std::string> admin_unban(Room& room, std::string_view args);
[[nodiscard]] std::vector<std::string> ban_list_lines(const BanList& bans);
[[nodiscard]] std::vector<std::string> admin_mute(Room& room, std::string_view args);
[[nodiscard]] std::vector<std::string> admin_unmute(Room& room, std::string_view args);
[[nodiscard]] std::vector<std::string> admin_perm(Room& room, std::string_view args);
[[nodiscard]] std::vector<std::string> admin_history(Room& room, std::string_view args);
[[nodiscard]] std::vector<std::string> admin_audit(Room& room, std::string_view args);
[[nodiscard]] std::vector<std::string> undo_last(Room& room);

// Adds `name`, trimmed and ASCII lower-cased, to the end of the mute list and returns true;
// false, with nothing added, when that is empty or already muted.
bool mute_name(Room& room, std::string_view name);

// Removes every mute-list entry equal to `name` trimmed and ASCII lower-cased; false when
// none was removed (an empty name never removes anything).
bool unmute_name(Room& room, std::string_view name);

// The admin log lines (with their `times`, same order) whose ASCII-lower-cased text
// contains `name` (already lower-cased), newest first, at most 10. With a window, a line
// older than `window` seconds before `now` is skipped (a line from after `now` has age 0).
[[nodiscard]] std::vector<std::string> history_matches(const std::deque<std::string>& log,
                                                       const std::deque<std::uint64_t>& times, std::uint64_t now,
                                                       std::optional<std::uint64_t> window, std::string_view name);

// `text` as one CSV field: in double quotes, every double quote inside doubled.
[[nodiscard]] std::string csv_field(std::string_view text);

// The audit export of the admin log: the UTF-8 byte-order mark, the header row "时间,操作"
// and one row per line, oldest first, each ending in a line feed. A line splits into its
// time stamp and its action at its first double space when that starts at byte 10 or
// later; otherwise the time field is empty and the whole line is the action.
[[nodiscard]] std::string audit_csv(const std::deque<std::string>& log);

}  // namespace brelk
