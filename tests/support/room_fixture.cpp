/*
 * Builds a room in memory, without sockets, and lets tests read what was queued for its players.
 * Adding a player fills in the state of the connection, seat and entity directly; code under test
 * then queues frames on the room, and taking them decodes each one and empties the queue. Lookups
 * go through the room by connection id, so they reflect changes made to it in between.
 */
#include "support/room_fixture.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>

#include "base/text.h"

namespace brelk::test {

RoomFixture::RoomFixture(std::size_t seats, std::uint64_t seed) {
  room.world = new_world(seed);
  room.seats.assign(seats, Seat{});
  room.capacity = seats;
}

std::uint32_t RoomFixture::add(const FakePlayer& options) {
  const std::uint32_t id = next_id++;
  Player& player = add_player(room, id, "127.0.0.1");
  player.version = options.version;
  player.preamble_seen = options.version != 0;
  if (!options.joined) return id;

  // One past the last seat means none was found. With two seats, both taken, it stays 2: no seat
  // is marked and the name becomes "c".
  std::size_t seat = room.seats.size();
  if (options.seat) {
    // 'c' gives index 2. A requested seat is used even when it is already taken.
    seat = static_cast<std::size_t>(*options.seat - 'a');
  } else {
    for (std::size_t i = 0; i < room.seats.size(); ++i) {
      if (!room.seats[i].taken) {
        seat = i;
        break;
      }
    }
  }
  if (seat < room.seats.size()) room.seats[seat] = Seat{.taken = true, .perms = options.perms};
  player.name = std::string(1, static_cast<char>('a' + seat));
  player.perms = options.perms;
  player.joined = true;
  player.last_pos = options.pos;
  if (options.with_entity) {
    const Entity entity = joined_player_entity(room.world.next_entity_id++, options.pos);
    room.world.entities.push_back(entity);
    player.entity_id = entity.id;
    // Marked as known, so the player counts as having been told of its own entity.
    player.known.insert(entity.id);
  }
  return id;
}

Player* RoomFixture::player(std::uint32_t player_id) {
  Player* found = find_player(room, player_id);
  if (found == nullptr) ADD_FAILURE() << "no player " << player_id;
  return found;
}

Entity* RoomFixture::entity(std::uint32_t player_id) {
  Player* found = player(player_id);
  if (found == nullptr) return nullptr;
  Entity* entity = entity_by_id(room.world, found->entity_id);
  if (entity == nullptr) ADD_FAILURE() << "player " << player_id << " has no entity";
  return entity;
}

std::vector<Message> RoomFixture::take(std::uint32_t player_id) { return take_queued(room, player_id); }

std::vector<Message> take_queued(Room& room, std::uint32_t player_id) {
  std::vector<Message> messages;
  Player* found = find_player(room, player_id);
  // Unlike player(), an unknown id answers an empty list here without failing the test.
  if (found == nullptr) return messages;
  for (const Frame& frame : found->send_queue) {
    if (auto message = decode_one(*frame)) messages.push_back(std::move(*message));
  }
  found->send_queue.clear();
  return messages;
}

void RoomFixture::clear_queues() {
  for (auto& [id, player] : room.players) player.send_queue.clear();
}

std::optional<Message> decode_one(const Bytes& frame) {
  // A new buffer for each frame keeps stray bytes of one frame from being read as the start of the
  // next.
  RecvBuffer buffer;
  buffer.bytes = frame;
  auto result = decode_frame(buffer);
  if (!result) {
    ADD_FAILURE() << "frame does not decode: " << debug_text(result.error());
    return std::nullopt;
  }
  // The outer result holds a decode error, the inner optional is empty while bytes are still
  // lacking.
  if (!*result) {
    ADD_FAILURE() << "frame is incomplete";
    return std::nullopt;
  }
  if (buffer.unread() != 0) ADD_FAILURE() << buffer.unread() << " bytes after the frame";
  return std::move(**result);
}

}  // namespace brelk::test
