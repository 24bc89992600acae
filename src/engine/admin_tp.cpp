// The tp command: moving a player to coordinates or next to another player.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/number.h"
#include "base/parse.h"
#include "base/text.h"
#include "engine/admin.h"

namespace brelk {

namespace {

// The highest y a teleport may reach, and how far a buried destination is lifted at most.
constexpr std::int32_t kHighestTeleportY = 126;
constexpr std::int32_t kMostLift = 24;

constexpr std::string_view kUsage = "用法：tp [谁] <x y z | ~ ~ ~ | 玩家>（控制台要写清楚给谁）";
constexpr std::string_view kConsoleNeedsTarget = "控制台 tp 要写清楚给谁：tp a 10 64 -5";
constexpr std::string_view kMoverGone = "要传送的那个人已经不在了。";

std::string not_in_room(std::string_view word) { return fill("「{}」这一位不在屋里。", {word}); }

// One coordinate piece: a whole number, or "~" / "~n" relative to `base` (the sum
// saturating at the i32 limits).
std::expected<std::int32_t, std::string> read_coordinate(std::string_view piece, std::int32_t base) {
  if (piece.starts_with('~')) {
    const std::string_view rest = piece.substr(1);
    if (rest.empty()) return base;
    const std::optional<std::int32_t> offset = parse_i32(rest);
    if (!offset) return std::unexpected(fill("「{}」里的偏移不是个整数。", {piece}));
    // Added in 64 bits, where two 32-bit values cannot overflow, and narrowed only afterwards.
    // From base 10, "~3" gives 13.
    return clamp_cast<std::int32_t>(static_cast<std::int64_t>(base) + *offset);
  }
  const std::optional<std::int32_t> value = parse_i32(piece);
  if (!value) return std::unexpected(fill("「{}」不是一个整数坐标。", {piece}));
  return *value;
}

// Clears the velocity too, so speed gathered at the old place does not carry on at the new one.
void place_entity(Entity& entity, Vec3 spot) {
  entity.pos = spot;
  entity.vel = Vec3{0, 0, 0};
}

}  // namespace

// Climbs from y until two cells on top of each other, for feet and head, are both non-solid. The
// result is the centre of that cell with the feet at its bottom. Ground below is not required, so
// the spot may be in mid-air.
std::expected<Vec3, std::string> find_free_spot(const Room& room, std::int32_t x, std::int32_t y, std::int32_t z) {
  const std::string no_room =
      fill("({}, {}, {}) 那里塞不下人，换个地方。", {to_text(x), to_text(y), to_text(z)});
  // Checked before the addition below, which could overflow for a very large y.
  if (y > kHighestTeleportY) return std::unexpected(no_room);
  // From y 64 the feet are tried at 64 to 88; from y 120 only up to 126.
  const std::int32_t top = std::min(y + kMostLift, kHighestTeleportY);
  for (std::int32_t cy = y; cy <= top; ++cy) {
    if (!is_solid(block_at(room.world, x, cy, z)) && !is_solid(block_at(room.world, x, cy + 1, z))) {
      return Vec3{static_cast<float>(x) + 0.5F, static_cast<float>(cy), static_cast<float>(z) + 0.5F};
    }
  }
  return std::unexpected(no_room);
}

// Nothing moves until all three pieces, the height range and the free spot have been accepted, so
// an error leaves the entity where it was.
std::expected<std::string, std::string> teleport_to_coords(Room& room, std::uint32_t entity_id,
                                                           std::string_view text) {
  const Entity* mover = entity_by_id(room.world, entity_id);
  if (mover == nullptr) return std::unexpected(std::string(kMoverGone));
  // Rounded down rather than towards zero, so that "~" at x = -0.5 means cell -1, the one the
  // entity stands in.
  const std::array<std::int32_t, 3> bases{floor_to<std::int32_t>(mover->pos.x), floor_to<std::int32_t>(mover->pos.y),
                                          floor_to<std::int32_t>(mover->pos.z)};
  const std::vector<std::string_view> pieces = split_words(text);
  std::array<std::int32_t, 3> cell{};
  // Reads at most three pieces before the count is checked, so an unreadable coordinate is
  // reported ahead of a missing or extra one.
  for (std::size_t axis = 0; axis < cell.size() && axis < pieces.size(); ++axis) {
    const auto value = read_coordinate(pieces[axis], bases[axis]);
    if (!value) return std::unexpected(value.error());
    cell[axis] = *value;
  }
  if (pieces.size() < 3) return std::unexpected(std::string("用法：tp <x> <y> <z>（也能写 ~ / ~3），例如 tp 10 64 -5"));
  if (pieces.size() > 3) return std::unexpected(fill("坐标只认三个数，多出来的「{}」是什么？", {pieces[3]}));
  const auto [x, y, z] = cell;
  if (y < 0 || y > kHighestTeleportY) {
    return std::unexpected(fill("y={} 不在世界里（0~{}）。", {to_text(y), to_text(kHighestTeleportY)}));
  }
  const auto spot = find_free_spot(room, x, y, z);
  if (!spot) return std::unexpected(spot.error());
  // Looked up again because the first pointer is const; nothing in between changes the world, so
  // the entity is still there.
  place_entity(*entity_by_id(room.world, entity_id), *spot);
  // How far the search had to climb. If y 64 and 65 are solid and 66 and 67 are free, the spot is
  // at 66 and this is 2.
  const std::int64_t lifted = static_cast<std::int64_t>(floor_to<std::int32_t>(spot->y)) - y;
  if (lifted > 0) {
    return fill("传送到 ({}, {}, {})；那一格塞着方块，往上抬了 {} 格。",
                {to_text(x), to_text(saturate_cast<std::int32_t>(spot->y)), to_text(z), to_text(lifted)});
  }
  return fill("传送到 ({}, {}, {})。", {to_text(x), to_text(y), to_text(z)});
}

// Starts the search at the destination's own cell. Only blocks are tested, not entities, so both
// can end up in the same place. Both ids are entity ids, not player ids.
std::expected<std::string, std::string> teleport_to_player(Room& room, std::uint32_t entity_id,
                                                           std::uint32_t destination_id,
                                                           std::string_view destination_name) {
  const Entity* destination = entity_by_id(room.world, destination_id);
  if (destination == nullptr) return std::unexpected(fill("「{}」已经不在了。", {destination_name}));
  const auto spot = find_free_spot(room, floor_to<std::int32_t>(destination->pos.x),
                                   floor_to<std::int32_t>(destination->pos.y),
                                   floor_to<std::int32_t>(destination->pos.z));
  if (!spot) return std::unexpected(spot.error());
  Entity* mover = entity_by_id(room.world, entity_id);
  if (mover == nullptr) return std::unexpected(std::string(kMoverGone));
  place_entity(*mover, *spot);
  return fill("传送到「{}」身边（{}, {}, {}）。",
              {destination_name, to_text(saturate_cast<std::int32_t>(spot->x)),
               to_text(saturate_cast<std::int32_t>(spot->y)), to_text(saturate_cast<std::int32_t>(spot->z))});
}

// The word count picks the form: one word sends the issuer to a player, two send a named player to
// another, three send the issuer to coordinates, and four send a named player to coordinates.
std::vector<std::string> admin_tp(Room& room, bool from_player, std::uint32_t player_id, std::string_view args) {
  const std::vector<std::string_view> words = split_words(args);
  if (words.empty() || words.size() > 4) return {std::string(kUsage)};
  // Who moves: the issuer for one word or three, else the player the first word names.
  const bool issuer_moves = words.size() == 1 || words.size() == 3;
  if (issuer_moves && !from_player) return {std::string(kConsoleNeedsTarget)};
  std::uint32_t target = player_id;
  if (!issuer_moves) {
    const std::optional<std::uint32_t> named = id_of_name(room, words[0]);
    if (!named) return {not_in_room(words[0])};
    target = *named;
  }
  const Player* player = find_player(room, target);
  if (player == nullptr) return {"那条连接已经不在了。"};
  // From here two ids are in use: the player id addresses the chat message, and the entity id the
  // body in the world.
  const std::uint32_t entity_id = player->entity_id;

  std::expected<std::string, std::string> moved;
  if (words.size() <= 2) {
    const std::string_view destination = words.back();
    const std::optional<std::uint32_t> destination_entity = entity_of_name(room, destination);
    if (!destination_entity) return {not_in_room(destination)};
    moved = teleport_to_player(room, entity_id, *destination_entity, destination);
  } else if (words.size() == 3) {
    moved = teleport_to_coords(room, entity_id, args);
  } else {
    // Joins the last three words again without the leading name, since the coordinate parser
    // expects exactly three pieces.
    moved = teleport_to_coords(room, entity_id, fill("{} {} {}", {words[1], words[2], words[3]}));
  }
  // Returns before the sync steps, so a failed move marks nothing as changed and sends no chat.
  if (!moved) return {moved.error()};
  // The moved player's own client learns the new position from the next entity sync, and
  // its next move is measured from there.
  room.changed_entities.insert(entity_id);
  sync_player_position(room, entity_id);
  // The moved player gets the text as chat only when someone else gave the command; an issuer who
  // moves himself already gets it as the reply.
  if (!from_player || target != player_id) send_to(room, target, msg::Chat{.from = 0, .text = *moved});
  return {*moved};
}

}  // namespace brelk
