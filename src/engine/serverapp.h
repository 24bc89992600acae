#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/net.h"
#include "engine/room.h"

namespace brelk {

struct SaveContents;  // server.h

// The settings of one run: the defaults, overridden by the configuration file, then
// by the command line. Texts are UTF-8 without length limits here; the wire and the
// save file apply their own caps.
struct ServerConfig {
  std::uint16_t port = 25566;           // game listener, 1..65535
  std::string room = "BRELK 服务器";     // room name shown to players, banner and discovery
  std::string host = "服务器";           // host name sent in the discovery announcement
  std::string password;                 // empty: no password
  std::uint64_t capacity = 26;          // seats a~z, 1..26
  Perms perms = kPermsAll;              // default permission bits of a seat
  std::uint64_t seed = 20261025;        // seed of a new world
  std::string world = "服务器世界";       // world name
  std::optional<std::filesystem::path> save;  // save file; none: never saved
  std::int32_t view_radius = 4;         // chunk radius, copied into the room
  std::uint64_t autosave = 600;         // ticks between autosaves; 0: none
  bool discovery = true;                // answer LAN discovery on UDP 4445
  std::vector<std::string> banned;      // ban entries in their text form
};

// The longest room password: the wire carries at most this many bytes of it, so a longer
// one could never be matched. Every place that accepts a password refuses a longer one.
inline constexpr std::size_t kMaxPasswordBytes = kNameCap;

// The built-in defaults above, with no save path (the configuration loader supplies
// the default save file).
[[nodiscard]] ServerConfig default_config();

// Everything one run owns: the configuration followed by the room. Built once at
// start-up and lent by mutable reference to the loop, the tick, handlers and commands.
struct ServerApp {
  ServerConfig config;
  Room room;
};

// ---------------------------------------------------------------------------
// Opening or creating the world (serverapp.cpp)
// ---------------------------------------------------------------------------

// Lays what a verified save file holds into `world`, a fresh world of its seed: name, time,
// day length, spawn point, loot generator, homes and edited cells; every entity but the
// players' (which come back with their players), one whose position or velocity is not
// finite moved to the spawn point at rest; the next entity id above every saved id.
// Moves the strings and lists out of `save`.
void apply_save(World& world, SaveContents& save);

// Builds the ServerApp of a run from `config`: loads and verifies the save file at the
// configured save path, or (no save path, or no file there) creates a new world from the
// configured seed with its spawn point chosen; then generates and lights the 7 x 7 columns
// round the spawn point, places the first animals and sets the room's initial values.
// Err holds "{save path}：{reason}" when the save file cannot be read or is refused; then
// nothing is built.
[[nodiscard]] std::expected<ServerApp, std::string> open_or_create_world(const ServerConfig& config);

// The spawn column of a new world: on a grid of 8 within 400 blocks of the origin, the
// nearest column of height 64 or more that is not desert, else the nearest of height 64
// or more, else the highest.
struct SpawnColumn {
  std::int32_t x = 0;
  std::int32_t z = 0;
};
[[nodiscard]] SpawnColumn find_spawn_column(std::uint64_t seed);

}  // namespace brelk
