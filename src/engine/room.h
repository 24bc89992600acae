#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brelk {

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

// The whole state of the running room. The tick, the request handlers and the
// commands get it by mutable reference; only the loop thread touches it.
struct Room {
  // The World comes first here (World world;), followed by the room's own members.

  std::uint64_t tick_counter = 0;  // ticks run by server_tick since start

  // Run-loop state, kept last.
  std::uint64_t loop_tick_counter = 0;  // ticks the run loop has started since start
  bool stop_request = false;            // set by the console's stop; the loop ends after the pass
  std::optional<std::filesystem::path> config_path;  // configuration file of this run, if any
};

}  // namespace brelk
