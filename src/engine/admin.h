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

}  // namespace brelk
