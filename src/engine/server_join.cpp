// The join handshake: the Hello of a connection is checked against the room password and
// the ban list, and a passing player gets a free seat drawn at random, its entity, its
// saved inventory, Welcome, the changed cells round the spawn point and the room's names.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/number.h"
#include "base/text.h"
#include "engine/net.h"
#include "engine/room.h"
#include "engine/server.h"
#include "engine/world.h"

namespace brelk {

namespace {

// Compares two texts in time that depends only on their lengths, so the room password
// cannot be guessed byte by byte from how fast a refusal comes back.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  const std::size_t length = std::max(a.size(), b.size());
  unsigned difference = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < length; ++i) {
    const auto left = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto right = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    difference |= static_cast<unsigned>(left ^ right);
  }
  // Keep the compiler from ending the loop early on the first difference.
  volatile unsigned result = difference;
  return result == 0;
}

void refuse_with_kick(Room& room, std::uint32_t player_id, std::string_view text) {
  ++room.refused_count;
  kick_player(room, player_id, text);
}

// Sends the changed cells of the 3 x 3 columns round the spawn point, in pieces of at most
// kMaxChunkCells, and marks the columns sent.
void send_spawn_edits(Room& room, Player& player) {
  if (room.world.edits.empty()) return;
  const std::int32_t cx0 = floor_to<std::int32_t>(room.world.spawn.x) >> 4;
  const std::int32_t cz0 = floor_to<std::int32_t>(room.world.spawn.z) >> 4;
  for (std::int32_t dx = -1; dx <= 1; ++dx) {
    for (std::int32_t dz = -1; dz <= 1; ++dz) {
      // Saturate so a spawn point at the edge of the coordinate range cannot overflow.
      const std::int32_t cx = clamp_cast<std::int32_t>(static_cast<std::int64_t>(cx0) + dx);
      const std::int32_t cz = clamp_cast<std::int32_t>(static_cast<std::int64_t>(cz0) + dz);
      if (!room.world.edits.contains(ChunkKey{cx, cz})) continue;
      std::vector<ChunkCell> cells = chunk_edits(room, cx, cz);
      if (cells.empty()) {
        const Message empty = msg::ChunkData{.cx = cx, .cz = cz, .cells = {}};
        Outgoing(empty).deliver(player);
      } else {
        for (std::size_t start = 0; start < cells.size(); start += kMaxChunkCells) {
          const std::size_t end = std::min(cells.size(), start + kMaxChunkCells);
          const Message piece = msg::ChunkData{
              .cx = cx,
              .cz = cz,
              .cells = std::vector<ChunkCell>(cells.begin() + static_cast<std::ptrdiff_t>(start),
                                              cells.begin() + static_cast<std::ptrdiff_t>(end))};
          Outgoing(piece).deliver(player);
        }
      }
      player.sent_chunks.insert(ChunkKey{cx, cz});
    }
  }
}

void admit(Room& room, std::uint32_t player_id, const msg::Hello& hello) {
  // Password.
  if (!room.password.empty() && !equal_in_constant_time(hello.password, room.password)) {
    refuse_with_kick(room, player_id,
                     fill(hello.password.empty() ? "进「{}」要密码，你没带密码来" : "密码不对，进不了「{}」",
                          {room.room_name}));
    return;
  }
  // Name ban.
  if (is_banned(room.bans, hello.name)) {
    const std::optional<BanEntry> entry = find_ban(room.bans, hello.name);
    refuse_with_kick(room, player_id, entry ? ban_notice(*entry) : ban_notice_plain());
    return;
  }
  // Address ban.
  {
    const Player* player = find_player(room, player_id);
    if (player == nullptr) return;
    if (const std::optional<BanEntry> entry = find_ban_by_address(room.bans, player->address)) {
      refuse_with_kick(room, player_id, ban_notice(*entry));
      return;
    }
  }
  // Seat.
  std::vector<std::size_t> free_seats;
  for (std::size_t i = 0; i < room.seats.size() && i < kMaxSeats; ++i) {
    if (!room.seats[i].taken) free_seats.push_back(i);
  }
  if (free_seats.empty()) {
    refuse_join(room, player_id,
                fill("a~z 的 {} 个位置排满了，先等谁退出去", {to_text(static_cast<std::uint64_t>(room.seats.size()))}));
    return;
  }
  const std::uint32_t draw = room.letter_generator.next();
  const std::size_t seat = free_seats[draw % static_cast<std::uint32_t>(free_seats.size())];
  const std::string letter(1, static_cast<char>('a' + seat));
  const auto stored = room.perm_map.find(letter);
  const Perms perms = stored != room.perm_map.end() ? stored->second : room.default_perms;
  room.seats[seat].taken = true;
  room.seats[seat].perms = perms;
  // Letter ban: the seat choice is wasted, the seat stays free for others.
  if (is_banned(room.bans, letter)) {
    room.seats[seat].taken = false;
    const std::optional<BanEntry> entry = find_ban(room.bans, letter);
    refuse_with_kick(room, player_id, entry ? ban_notice(*entry) : ban_notice_plain());
    return;
  }

  // Entity.
  World& world = room.world;
  const std::optional<std::int32_t> ground = ground_height(world, world.spawn);
  const float standing = ground ? static_cast<float>(*ground) : world.spawn.y;
  const std::uint32_t entity_id = world.next_entity_id++;
  Entity entity;
  entity.id = entity_id;
  entity.kind = EntityKind::Player;
  entity.pos = Vec3{world.spawn.x, standing, world.spawn.z};
  entity.width = 0.6F;
  entity.height = 1.8F;
  entity.hp = kPlayerHp;
  world.entities.push_back(entity);

  Player* player = find_player(room, player_id);
  if (player == nullptr) return;
  // Saved inventory of the seat letter, whoever held it before.
  for (const SavedPlayer& saved : room.saved_players) {
    if (saved.name == letter) {
      player->inventory = saved.inventory;
      break;
    }
  }
  player->entity_id = entity_id;
  player->name = letter;
  player->perms = perms;
  player->joined = true;
  player->last_pos = entity.pos;
  player->known.insert(entity_id);

  const Message welcome = msg::Welcome{
      .id = entity_id,
      .seed = world.seed,
      .time = world.time,
      .day_length = world.day_length,
      .spawn = world.spawn,
      .inventory = player->inventory,
      .protocol = kProtocolVersion,
      .name = letter,
      .perms = perms,
      .spawn_ground = ground ? clamp_cast<std::int16_t>(*ground) : static_cast<std::int16_t>(-32768)};
  Outgoing(welcome).deliver(*player);
  send_spawn_edits(room, *player);

  // The others learn of the newcomer; only players let in hear room traffic.
  const Message join = msg::Join{.id = entity_id, .name = letter};
  send_where(room, join, [player_id](const Player& other) { return other.joined && other.id != player_id; });

  // The newcomer learns of everyone already in, by entity id, ties by name.
  std::vector<std::pair<std::uint32_t, std::string>> others;
  for (const auto& [id, other] : room.players) {
    if (id != player_id && other.joined) others.emplace_back(other.entity_id, other.name);
  }
  std::sort(others.begin(), others.end());
  for (auto& [other_entity, other_name] : others) {
    send_to(room, player_id, msg::Join{.id = other_entity, .name = std::move(other_name)});
  }

  room.events.push_back({.kind = EventKind::Joined, .player = player_id, .name = letter, .text = {}});
}

}  // namespace

void join_handshake(Room& room, std::uint32_t player_id, const Message& message) {
  const Player* player = find_player(room, player_id);
  if (player == nullptr || player->joined || player->leaving) return;
  const auto* hello = std::get_if<msg::Hello>(&message);
  if (hello == nullptr) {
    send_deny(room, player_id, "还没登记名字");
    return;
  }
  // Every Hello is answered (a seat, a refusal); the loop gives a connection refused for a
  // full room its join time again from here, so that it may keep asking.
  ++find_player(room, player_id)->hellos;
  admit(room, player_id, *hello);
}

}  // namespace brelk
