#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/serverapp.h"

namespace brelk {

// Runs one console line (already trimmed) against the room and returns its reply lines,
// in order; an empty line answers nothing. The stop words set the room's stop request.
[[nodiscard]] std::vector<std::string> console_command(ServerApp& app, std::string_view line);

// Runs one admin command line (leading "/" allowed) for a player (`from_player` true, with
// its player id) or the console, and returns the reply lines in order; never fails.
[[nodiscard]] std::vector<std::string> run_admin_command(Room& room, bool from_player, std::uint32_t player_id,
                                                         std::string_view text);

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
