#include "engine/serverapp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/number.h"
#include "base/text.h"
#include "engine/light.h"
#include "engine/server.h"
#include "engine/world.h"
#include "platform/durable_file.h"

namespace brelk {

ServerConfig default_config() { return ServerConfig{}; }

}  // namespace brelk

// ---------------------------------------------------------------------------
// Opening or creating the world
// ---------------------------------------------------------------------------

namespace brelk {
namespace {

constexpr std::int32_t kSearchRadius = 400;
constexpr std::int32_t kSearchStep = 8;
constexpr std::int32_t kLoadedRadius = 3;  // 7 x 7 columns round the spawn point

// The columns round the spawn point. Their light comes from relight_pending, which relights
// the whole loaded square from its blocks (no column outside it is loaded yet), so the
// light each column would get on its own is not computed.
void generate_around(World& world, std::int32_t x, std::int32_t z) {
  const std::int32_t cx = x >> 4;
  const std::int32_t cz = z >> 4;
  for (std::int32_t dx = -kLoadedRadius; dx <= kLoadedRadius; ++dx) {
    for (std::int32_t dz = -kLoadedRadius; dz <= kLoadedRadius; ++dz) {
      generate_chunk(world, cx + dx, cz + dz, ChunkLight::Later);
    }
  }
}

// The standing height over column (x, z): the top of its highest solid block (an open
// fence gate does not count), or 1 when there is none.
float standing_height(const World& world, std::int32_t x, std::int32_t z) {
  for (std::int32_t y = kChunkHeight - 1; y >= 1; --y) {
    const std::uint8_t id = block_at(world, x, y, z);
    const std::uint8_t data = data_at(world, x, y, z);
    const bool open_gate = id == kBlockFenceGate && (data & 2) != 0;
    if (is_solid(id) && !open_gate) return static_cast<float>(y) + block_height(id, data);
  }
  return 1.0F;
}

Vec3 new_spawn_point(World& world) {
  const SpawnColumn column = find_spawn_column(world.seed);
  generate_around(world, column.x, column.z);
  return Vec3{static_cast<float>(column.x) + 0.5F, standing_height(world, column.x, column.z),
              static_cast<float>(column.z) + 0.5F};
}


// Cell coordinates and the columns round a spawn point must stay inside 32-bit range;
// a saved spawn point further out than this (only a crafted file has one) is not used.
constexpr float kSpawnLimit = 1073741824.0F;  // 2^30 blocks

bool usable_spawn(Vec3 v) {
  return is_finite_vec(v) && std::fabs(v.x) < kSpawnLimit && std::fabs(v.z) < kSpawnLimit;
}

Xorshift128Plus letter_generator_of(std::uint64_t seed) {
  return seeded_generator(seed);
}

void set_room_initial_values(const ServerConfig& config, Room& room) {
  room.room_name = config.room;
  room.password = config.password;
  room.host_name = "房主";
  room.seats.assign(static_cast<std::size_t>(std::clamp<std::uint64_t>(config.capacity, 1, kMaxSeats)), Seat{});
  room.default_perms = config.perms;
  room.letter_generator = letter_generator_of(config.seed);
  // An entry as it reads is already in stored form; a second one for a name is dropped.
  for (const std::string& text : config.banned) {
    if (std::optional<BanEntry> entry = parse_ban_entry(text)) (void)room.bans.append(std::move(*entry));
  }
  room.capacity = config.capacity;
  room.view_radius = config.view_radius;
}

}  // namespace

void apply_save(World& world, SaveContents& save) {
  world.name = std::move(save.name);
  world.time = save.time;
  world.day_length = save.day_length;
  world.spawn = save.spawn;
  world.loot = Xorshift128Plus{save.loot[0], save.loot[1]};
  std::uint64_t next_id = save.next_entity_id;
  for (Entity& entity : save.entities) {
    next_id = std::max<std::uint64_t>(next_id, std::uint64_t{entity.id} + 1);
    // A player's entity comes back with its player; the seat's inventory is in the
    // saved-player list.
    if (entity.kind.tag == EntityKind::Player) continue;
    if (!is_finite_vec(entity.pos) || !is_finite_vec(entity.vel)) {
      entity.pos = world.spawn;
      entity.vel = Vec3{};
    }
    world.entities.push_back(std::move(entity));
  }
  world.next_entity_id = static_cast<std::uint32_t>(std::min<std::uint64_t>(next_id, 0xFFFFFFFFu));
  world.homes = std::move(save.homes);
  for (const SavedChunk& chunk : save.edits) {
    ChunkEdits& edits = world.edits.get_or_create(ChunkKey{chunk.cx, chunk.cz});
    for (const CellEdit& cell : chunk.cells) edits.set(cell.index, cell.block, cell.data);
  }
}

SpawnColumn find_spawn_column(std::uint64_t seed) {
  const std::uint32_t seed32 = terrain_seed32(seed);
  std::optional<SpawnColumn> highest, nearest_high, nearest_green;
  std::int32_t highest_h = 0;
  std::int64_t high_distance = 0, green_distance = 0;
  for (std::int32_t z = -kSearchRadius; z <= kSearchRadius; z += kSearchStep) {
    for (std::int32_t x = -kSearchRadius; x <= kSearchRadius; x += kSearchStep) {
      const std::int32_t h = surface_height(seed32, x, z);
      if (!highest || h > highest_h) {
        highest = SpawnColumn{x, z};
        highest_h = h;
      }
      if (h < 64) continue;
      const std::int64_t distance = std::int64_t{x} * x + std::int64_t{z} * z;
      if (!nearest_high || distance < high_distance) {
        nearest_high = SpawnColumn{x, z};
        high_distance = distance;
      }
      if (biome_at(seed32, x, z, h) == Biome::Desert) continue;
      if (!nearest_green || distance < green_distance) {
        nearest_green = SpawnColumn{x, z};
        green_distance = distance;
      }
    }
  }
  if (nearest_green) return *nearest_green;
  if (nearest_high) return *nearest_high;
  return *highest;
}

std::expected<ServerApp, std::string> open_or_create_world(const ServerConfig& config) {
  ServerApp app{config, Room{}};
  World& world = app.room.world;
  // Only a file that is plainly not there makes a new world. When the file system cannot
  // tell (a failing disk or mount, a symbolic link loop), reading it reports why, so an
  // autosave can never replace a save that was only out of reach for a moment.
  std::error_code exists_error;
  const bool saved = config.save && (std::filesystem::exists(*config.save, exists_error) || exists_error);
  if (!saved) {
    world = new_world(config.seed);
    world.name = config.world;
    world.spawn = new_spawn_point(world);
    relight_pending(world);
    spawn_initial_animals(world);
  } else {
    const std::filesystem::path& path = *config.save;
    const auto bytes = read_file_bytes(path);
    if (!bytes) return std::unexpected(fill("{}：{}", {path.string(), bytes.error()}));
    auto save = decode_save(*bytes);
    if (!save) return std::unexpected(fill("{}：{}", {path.string(), save_error_text(save.error())}));
    if (save->seed != config.seed) {
      const std::string note = fill("注意：存档里的种子是 {}，配置写的是 {}，以存档为准（要换个世界就换个 save=）。\n",
                                    {to_text(save->seed), to_text(config.seed)});
      std::fwrite(note.data(), 1, note.size(), stderr);
      std::fflush(stderr);
    }
    world = new_world(save->seed);
    for (SavedPlayerRecord& record : save->players) {
      app.room.saved_players.push_back(SavedPlayer{std::move(record.name), record.inventory, record.key});
    }
    std::vector<ChunkKey> edited;
    edited.reserve(save->edits.size());
    for (const SavedChunk& chunk : save->edits) edited.push_back(ChunkKey{chunk.cx, chunk.cz});
    const bool spawn_usable = usable_spawn(save->spawn);
    apply_save(world, *save);
    if (spawn_usable) {
      generate_around(world, floor_to<std::int32_t>(world.spawn.x), floor_to<std::int32_t>(world.spawn.z));
    } else {
      // A spawn point that is not a number, or beyond the coordinate range, would put
      // every joining player nowhere.
      const Vec3 unusable = world.spawn;
      world.spawn = new_spawn_point(world);
      for (Entity& entity : world.entities) {
        if (!is_finite_vec(entity.pos) || (entity.pos == unusable)) entity.pos = world.spawn;
      }
    }
    for (const ChunkKey key : edited) {
      if (!world.chunks.contains(key)) continue;
      world.relight_queue.push(key);
      mark_chunk_changed(world, key.cx, key.cz);
    }
    relight_pending(world);
    spawn_initial_animals(world);
    world.stops = read_stops_file(path);
  }
  set_room_initial_values(config, app.room);
  return app;
}

}  // namespace brelk
