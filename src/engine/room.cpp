/*
 * Keeps the book of a room: who is in it, which seat each name holds, and which entity belongs to
 * whom. Players are keyed by player id, while entities and what clients are told use the entity
 * id, so the lookups here translate between names and the two ids. Removing a player is the
 * longest path: it frees the seat, stores the inventory under the name, wipes the entity's traces
 * and tells the others. Adding or removing a player also raises players_generation. The remaining
 * helpers prepare data for others, such as sorted lists, column edits and cleaned text.
 */
#include "engine/room.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "engine/net.h"
#include "engine/world.h"

namespace brelk {

namespace {

// The seat a name holds: its first byte is a letter whose seat is inside the table.
std::optional<std::size_t> seat_of_name(const Room& room, std::string_view name) {
  // The first byte alone decides: "c" and "cat" both mean seat 2, provided the table has more than
  // two seats. A capital letter holds no seat.
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return std::nullopt;
  const auto seat = static_cast<std::size_t>(name[0] - 'a');
  if (seat >= room.seats.size()) return std::nullopt;
  return seat;
}

// Ignores ASCII case and skips players who are not live. The pointer leads into room.players and
// is dead once that record is removed.
const Player* live_player_named(const Room& room, std::string_view name) {
  for (const auto& [id, player] : room.players) {
    if (is_live(player) && equals_ascii_nocase(player.name, name)) return &player;
  }
  return nullptr;
}

}  // namespace

// Searches the whole list one by one. The pointer leads into world.entities, so do not keep it
// across forget_entity, which erases from that list.
Entity* entity_by_id(World& world, std::uint32_t entity_id) {
  for (Entity& entity : world.entities) {
    if (entity.id == entity_id) return &entity;
  }
  return nullptr;
}

const Entity* entity_by_id(const World& world, std::uint32_t entity_id) {
  for (const Entity& entity : world.entities) {
    if (entity.id == entity_id) return &entity;
  }
  return nullptr;
}

// Expects the player id, not the entity id; the two are separate numbers.
Player* find_player(Room& room, std::uint32_t player_id) {
  const auto found = room.players.find(player_id);
  return found == room.players.end() ? nullptr : &found->second;
}

const Player* find_player(const Room& room, std::uint32_t player_id) {
  const auto found = room.players.find(player_id);
  return found == room.players.end() ? nullptr : &found->second;
}

// A record already stored under this id is replaced whole, without the seat and entity cleanup
// that remove_player does. The position starts at the spawn, since there is no entity yet to take
// it from.
Player& add_player(Room& room, std::uint32_t player_id, std::string_view address) {
  Player player;
  player.id = player_id;
  player.address = std::string(address);
  player.last_pos = room.world.spawn;
  ++room.players_generation;
  return room.players.insert_or_assign(player_id, std::move(player)).first->second;
}

// Wipes the id from each place in the room that is keyed by it, so nothing stale is left to refer
// to it. Sends no message; telling the clients is up to the caller.
void forget_entity(Room& room, std::uint32_t entity_id) {
  std::erase_if(room.world.entities, [&](const Entity& entity) { return entity.id == entity_id; });
  room.entity_snapshots.erase(entity_id);
  room.changed_entities.erase(entity_id);
  room.world.fall_start.erase(entity_id);
  for (auto& [id, player] : room.players) player.known.erase(entity_id);
}

// Returns the name of the removed player, or nullopt for an unknown id, in which case nothing
// changes.
std::optional<std::string> remove_player(Room& room, std::uint32_t player_id) {
  const auto found = room.players.find(player_id);
  if (found == room.players.end()) return std::nullopt;
  // The record is moved out before the erase, so its fields can still be used below and the leaver
  // is no longer among those who get the Bye.
  Player gone = std::move(found->second);
  room.players.erase(found);
  ++room.players_generation;

  // Only a joined player holds a seat: the join names a player after its letter only once
  // the letter has passed the ban check, so an unjoined record never frees a seat it did
  // not take.
  if (gone.joined) {
    if (const auto seat = seat_of_name(room, gone.name)) room.seats[*seat].taken = false;
    const std::uint32_t entity_id = gone.entity_id;
    // The seat keeps what its player carried: the next player on that letter gets it at the
    // join, and the save writes it while the seat is empty.
    const auto saved = std::find_if(room.saved_players.begin(), room.saved_players.end(),
                                    [&](const SavedPlayer& entry) { return entry.name == gone.name; });
    // Updating the entry in place keeps one per name. The match is exact, unlike the lookups by
    // name, which ignore case.
    if (saved != room.saved_players.end()) {
      saved->inventory = gone.inventory;
      saved->key = entity_id;
    } else {
      room.saved_players.push_back(SavedPlayer{gone.name, gone.inventory, entity_id});
    }
    forget_entity(room, entity_id);
    // Carries the entity id, as that is the number under which the others know the player.
    send_where(room, msg::Bye{.id = entity_id, .name = gone.name},
               [](const Player& player) { return player.joined; });
  }

  // A player already marked as leaving gets no second notice here. The event copies the name,
  // because the return below moves it away.
  if (!gone.leaving) {
    room.events.push_back({.kind = EventKind::Left, .player = player_id, .name = gone.name, .text = "离开了"});
  }
  return std::move(gone.name);
}

// Hands back ids and removes nobody, so the caller can drop players without changing the map while
// walking through it.
std::vector<std::uint32_t> slow_players(const Room& room) {
  std::vector<std::uint32_t> ids;
  for (const auto& [id, player] : room.players) {
    if (is_slow(player)) ids.push_back(id);
  }
  return ids;
}

std::uint64_t active_count(const Room& room) {
  return static_cast<std::uint64_t>(
      std::count_if(room.players.begin(), room.players.end(), [](const auto& entry) { return is_live(entry.second); }));
}

// An empty exclude equals no id, so then all players are listed, live or not.
std::vector<std::uint32_t> player_ids(const Room& room, std::optional<std::uint32_t> exclude) {
  std::vector<std::uint32_t> ids;
  ids.reserve(room.players.size());
  for (const auto& [id, player] : room.players) {
    if (id != exclude) ids.push_back(id);
  }
  return ids;
}

// Gives the entity id; id_of_name does the same search but gives the player id.
std::optional<std::uint32_t> entity_of_name(const Room& room, std::string_view name) {
  const Player* player = live_player_named(room, name);
  if (player == nullptr) return std::nullopt;
  return player->entity_id;
}

std::optional<std::uint32_t> id_of_name(const Room& room, std::string_view name) {
  const Player* player = live_player_named(room, name);
  if (player == nullptr) return std::nullopt;
  return player->id;
}

std::vector<PlayerListEntry> player_list(const Room& room) {
  std::vector<PlayerListEntry> list;
  for (const auto& [id, player] : room.players) {
    if (is_live(player)) list.push_back({player.name, player.perms, player.entity_id});
  }
  // Sorts by bytes, so capitals come before small letters. Being stable, it leaves equal names in
  // the order of the map.
  std::stable_sort(list.begin(), list.end(),
                   [](const PlayerListEntry& a, const PlayerListEntry& b) { return a.name < b.name; });
  return list;
}

// The fall start is dropped before the lookup, so it goes even when no entity has this id.
void sync_player_position(Room& room, std::uint32_t entity_id) {
  room.world.fall_start.erase(entity_id);
  const Entity* entity = entity_by_id(room.world, entity_id);
  if (entity == nullptr) return;
  for (auto& [id, player] : room.players) {
    if (is_live(player) && player.entity_id == entity_id) {
      player.last_pos = entity->pos;
      return;
    }
  }
}

// A column without a record of edits gives an empty list, not an error.
std::vector<ChunkCell> chunk_edits(const World& world, std::int32_t cx, std::int32_t cz) {
  std::vector<ChunkCell> cells;
  const ChunkEdits* column = world.edits.find(ChunkKey{cx, cz});
  if (column == nullptr) return cells;
  cells.reserve(column->size());
  for (const CellEdit edit : *column) cells.push_back({.index = edit.index, .block = edit.block, .data = edit.data});
  return cells;
}

// The budget counts bytes, and a character is never split: with a budget of 4, "ab" followed by a
// three-byte character gives "ab".
std::string sanitize_text(std::string_view text, std::size_t budget) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    const auto code_point = next_code_point(text, &at);
    // Ill-formed bytes are kept as U+FFFD so the result is always UTF-8.
    const char32_t c = code_point.value_or(0xFFFD);
    // Drops control characters, line breaks and tabs among them, before they can use up budget.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    // U+FFFD takes three bytes in UTF-8, so replacing a single bad byte makes the text longer and
    // has to be counted that way.
    const std::size_t width = code_point ? at - start : 3;
    // Stops instead of skipping, so the result is a cut-off beginning and no shorter character
    // from further on slips in.
    if (out.size() + width > budget) break;
    if (code_point) {
      out.append(text.substr(start, width));
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

// Growing from 2 to 4 seats marks the new seats 2 and 3 as taken if joined players have names
// starting with c or d. Shrinking drops the last seats but leaves their players in the room.
void resize_seats(Room& room, std::size_t count) {
  count = std::clamp<std::size_t>(count, 1, kMaxSeats);
  const std::size_t old_count = room.seats.size();
  // Must come before the loop, since seat_of_name refuses seats beyond the current size of the
  // table.
  room.seats.resize(count);
  for (std::size_t seat = old_count; seat < count; ++seat) {
    for (const auto& [id, player] : room.players) {
      if (player.joined && seat_of_name(room, player.name) == seat) {
        room.seats[seat] = {.taken = true, .perms = player.perms};
      }
    }
  }
}

}  // namespace brelk

