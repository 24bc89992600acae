#pragma once

#include <cstdint>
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
[[nodiscard]] std::vector<std::string> ban_list_lines(const std::vector<BanEntry>& bans);
[[nodiscard]] std::vector<std::string> admin_mute(Room& room, std::string_view args);
[[nodiscard]] std::vector<std::string> admin_unmute(Room& room, std::string_view args);
[[nodiscard]] std::vector<std::string> admin_perm(Room& room, std::string_view args);
[[nodiscard]] std::vector<std::string> admin_history(Room& room, std::string_view args);
[[nodiscard]] std::vector<std::string> admin_audit(Room& room, std::string_view args);
[[nodiscard]] std::vector<std::string> undo_last(Room& room);

}  // namespace brelk
