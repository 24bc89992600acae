#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/net.h"
#include "engine/room.h"

namespace brelk::test {

// How a fake player is set up. A joined player takes a seat (its letter becomes its name)
// and, unless told otherwise, gets a player entity at `pos` (0.6 wide, 1.8 high, hp 20)
// that it knows about, as the join leaves it.
struct FakePlayer {
  std::uint32_t version = kProtocolVersion;  // 0: no preamble seen yet
  bool joined = true;
  std::optional<char> seat{};  // default: the lowest free seat
  bool with_entity = true;
  Vec3 pos{0.5F, 64.0F, 0.5F};
  Perms perms = kPermsAll;
};

// A player entity as the join makes it: at `pos`, 0.6 wide, 1.8 high, hp 20. Needs no test
// framework, so the benchmarks build their rooms with it too.
[[nodiscard]] inline Entity joined_player_entity(std::uint32_t id, Vec3 pos) {
  Entity entity;
  entity.id = id;
  entity.kind = EntityKind::Player;
  entity.pos = pos;
  entity.width = 0.6F;
  entity.height = 1.8F;
  entity.hp = 20;
  return entity;
}

// A room with fake players whose send queues are read back through the real frame decoder.
class RoomFixture {
 public:
  explicit RoomFixture(std::size_t seats = kMaxSeats, std::uint64_t seed = 1);

  // Adds a player under the next connection id and answers that id.
  std::uint32_t add(const FakePlayer& options = {});

  // The player record and its entity; a missing one fails the test and answers null.
  Player* player(std::uint32_t player_id);
  Entity* entity(std::uint32_t player_id);

  // Decodes the player's queued frames, oldest first, and empties the queue. Every frame
  // must decode completely into exactly one message.
  std::vector<Message> take(std::uint32_t player_id);

  // Empties every send queue.
  void clear_queues();

  Room room;
  std::uint32_t next_id = 1;
};

// Decodes the queued frames of a player of any room, oldest first, and empties its queue.
std::vector<Message> take_queued(Room& room, std::uint32_t player_id);

// The one message of a complete frame; a decode error or trailing bytes fail the test.
[[nodiscard]] std::optional<Message> decode_one(const Bytes& frame);

// The messages of one variant, in order.
template <typename T>
[[nodiscard]] std::vector<T> only(const std::vector<Message>& messages) {
  std::vector<T> picked;
  for (const Message& message : messages) {
    if (const T* value = std::get_if<T>(&message)) picked.push_back(*value);
  }
  return picked;
}

}  // namespace brelk::test
