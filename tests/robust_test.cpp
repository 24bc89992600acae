// No request a client can send stops the server: a room of mixed versions and permissions is
// fed long seeded streams of random and edge-valued requests through the real receive path,
// with ticks in between, and every queued frame must decode. A fault ends the test process.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "../fuzz/room_drive.h"
#include "engine/chunk.h"
#include "engine/net.h"
#include "engine/room.h"
#include "engine/server.h"
#include "engine/tick.h"
#include "support/room_fixture.h"

namespace brelk {
namespace {

using test::FakePlayer;
using test::RoomFixture;
using test::only;

constexpr std::int32_t kIntMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kIntMin = std::numeric_limits<std::int32_t>::min();
// The largest finite float is accepted as a velocity, while an infinite one is refused by the
// decoder.
constexpr float kFloatMax = std::numeric_limits<float>::max();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Robust, SeededStreamsOfHostileRequestsNeverStopTheRoom) {
  for (const std::uint64_t seed : {1ULL, 3ULL, 42ULL}) {
    // One generator feeds both the driver's setup and its stream, so a seed named in a failure
    // replays the same run.
    fuzz::Draw draw(seed);
    fuzz::RoomDriver driver(seed, draw);
    // The result is null when nothing broke, otherwise a text saying what did. The message below
    // streams it only when the check fails, so never as null.
    const char* broken = driver.run(draw, 3000);
    EXPECT_EQ(broken, nullptr) << "seed " << seed << ": " << broken;
    EXPECT_GT(driver.requests, 6000u) << "seed " << seed;
    // The stream reached the handlers, not only the decoder's refusals.
    EXPECT_GT(driver.read_by_kind[Message(msg::SetBlock{}).index()], 0u) << "seed " << seed;
    // A default-built message serves only to find its index among the message kinds, which is the
    // key of the counters.
    EXPECT_GT(driver.read_by_kind[Message(msg::Inventory{}).index()], 0u) << "seed " << seed;
    EXPECT_GT(driver.read_by_kind[Message(msg::Deny{}).index()], 0u) << "seed " << seed;
    // Whatever the stream did to the world, the entities left over must still be fit to be written
    // into a frame.
    for (const Entity& entity : driver.room.world.entities) {
      EXPECT_TRUE(entity_writable(entity)) << "seed " << seed << " entity " << entity.id;
    }
  }
}

// ---- Pinned edge requests ----

Bytes cell_body(std::uint8_t tag, std::int32_t x, std::int32_t y, std::int32_t z) {
  // Bodies are put together byte by byte, so that out-of-range values such as y -1 reach the
  // decoder as they are.
  Bytes body{tag};
  write_i32(body, x);
  write_i32(body, y);
  write_i32(body, z);
  return body;
}

Bytes place_body(std::int32_t x, std::int32_t y, std::int32_t z, std::uint8_t face, std::uint8_t id) {
  // The block id travels as a single byte. That is why a case can hold item 256 and claim block 0,
  // the low byte of 256.
  Bytes body = cell_body(14, x, y, z);
  body.push_back(face);
  body.push_back(id);
  body.push_back(0);
  return body;
}

Bytes move_body(std::uint32_t id, Vec3 pos, Vec3 vel, float yaw, float pitch) {
  Bytes body{5};
  write_varint(body, id);
  // The floats are written unchecked in this fixed order, so NaN and infinity go out unchanged.
  for (const float v : {pos.x, pos.y, pos.z, vel.x, vel.y, vel.z, yaw, pitch}) write_f32(body, v);
  write_i16(body, 20);
  body.push_back(1);
  return body;
}

Bytes drop_body(std::uint8_t slot, bool all) { return Bytes{16, slot, static_cast<std::uint8_t>(all ? 1 : 0)}; }

Bytes attack_body(std::uint32_t target) {
  Bytes body{17};
  write_varint(body, target);
  return body;
}

Bytes chat_body(const std::string& text) {
  Bytes body{18, 0};
  write_bytes(body, text);
  return body;
}

// One request together with the state it needs: all three players stand at the same spot, and the
// held stack goes into the sender's slot 0.
struct EdgeCase {
  const char* name;
  Vec3 stand;
  Stack held;
  // A function rather than ready bytes, because the ids of the player and the mob exist only once
  // the room is set up. The lambdas capture nothing, so they convert to a plain pointer.
  std::optional<Bytes> (*body)(std::uint32_t self, std::uint32_t mob);
  ReceiveOutcome outcome;
  const char* deny;  // the one Deny the sender gets, or null for none
};

// The place cases aim at a cell and a face, and the block would go into the neighbour on that
// side: y 127 with face 1 means y 128, and y 0 with face 0 means y -1. Faces 5 and 2 point to +x
// and -z, where one more step would leave the 32-bit range. A float cannot hold the largest int
// exactly, so players there stand at 2147483648.
const EdgeCase kEdgeCases[] = {
    {"place above the top layer", {0.5F, 126.0F, 0.5F}, {kBlockStone, 5, 0},
     [](std::uint32_t, std::uint32_t) -> std::optional<Bytes> { return place_body(1, 127, 0, 1, kBlockStone); },
     ReceiveOutcome::Taken, "那个位置超出世界高度"},
    {"place below the floor", {0.5F, -5.0F, 0.5F}, {kBlockStone, 5, 0},
     [](std::uint32_t, std::uint32_t) -> std::optional<Bytes> { return place_body(1, 0, 0, 0, kBlockStone); },
     ReceiveOutcome::Taken, "那个位置超出世界高度"},
    {"place past the largest x", {2147483648.0F, 100.0F, 0.5F}, {kBlockStone, 5, 0},
     [](std::uint32_t, std::uint32_t) -> std::optional<Bytes> { return place_body(kIntMax, 101, 0, 5, kBlockStone); },
     ReceiveOutcome::Taken, nullptr},
    {"place past the smallest z", {0.5F, 100.0F, -2147483648.0F}, {kBlockStone, 5, 0},
     [](std::uint32_t, std::uint32_t) -> std::optional<Bytes> { return place_body(0, 101, kIntMin, 2, kBlockStone); },
     ReceiveOutcome::Taken, nullptr},
    {"place of item id 256 held as its low byte 0", {0.5F, 64.0F, 0.5F}, {256, 1, 0},
     [](std::uint32_t, std::uint32_t) -> std::optional<Bytes> { return place_body(1, 64, 0, 1, 0); },
     ReceiveOutcome::Taken, "手上拿的不是这个方块"},
    {"dig at the top layer and at the largest x", {2147483648.0F, 126.0F, 0.5F}, {},
     [](std::uint32_t, std::uint32_t) -> std::optional<Bytes> { return cell_body(13, kIntMax, 127, 0); },
     ReceiveOutcome::Taken, nullptr},
    {"dig below the floor is refused by the decoder", {0.5F, 64.0F, 0.5F}, {},
     [](std::uint32_t, std::uint32_t) -> std::optional<Bytes> { return cell_body(13, 0, -1, 0); },
     ReceiveOutcome::BadBytes, nullptr},
    {"move with the largest velocity and an odd yaw and pitch", {0.5F, 64.0F, 0.5F}, {},
     [](std::uint32_t self, std::uint32_t) -> std::optional<Bytes> {
       return move_body(self, {1.5F, 64.0F, 0.5F}, {kFloatMax, -kFloatMax, kFloatMax}, kNaN, kInf);
     },
     ReceiveOutcome::Taken, nullptr},
    {"move at the top with a yaw of 3e38", {0.5F, 157.0F, 0.5F}, {},
     [](std::uint32_t self, std::uint32_t) -> std::optional<Bytes> {
       // 3e38 is finite but close to the float limit, and negating the NaN flips its sign bit,
       // giving another bit pattern to handle.
       return move_body(self, {0.5F, 160.0F, 0.5F}, {0, 0, 0}, 3e38F, -kNaN);
     },
     ReceiveOutcome::Taken, nullptr},
    {"move to an infinite velocity is refused by the decoder", {0.5F, 64.0F, 0.5F}, {},
     [](std::uint32_t self, std::uint32_t) -> std::optional<Bytes> {
       return move_body(self, {0.5F, 64.0F, 0.5F}, {kInf, 0, 0}, 0, 0);
     },
     ReceiveOutcome::BadBytes, nullptr},
    {"drop of the largest stack at the top", {0.5F, 160.0F, 0.5F}, {65535, 65535, 65535},
     [](std::uint32_t, std::uint32_t) -> std::optional<Bytes> { return drop_body(0, true); },
     ReceiveOutcome::Taken, nullptr},
    {"drop at the far corner", {-2147483648.0F, 5.0F, 2147483648.0F}, {kBlockStone, 1, 0},
     [](std::uint32_t, std::uint32_t) -> std::optional<Bytes> { return drop_body(0, false); },
     ReceiveOutcome::Taken, nullptr},
    {"attack of a mob at the far corner", {2147483648.0F, 100.0F, 2147483648.0F}, {},
     [](std::uint32_t, std::uint32_t mob) -> std::optional<Bytes> { return attack_body(mob); },
     ReceiveOutcome::Taken, nullptr},
    {"attack of an id no entity has", {0.5F, 64.0F, 0.5F}, {},
     [](std::uint32_t, std::uint32_t) -> std::optional<Bytes> { return attack_body(0xFFFFFFFFu); },
     ReceiveOutcome::Taken, nullptr},
    {"chat of odd characters up to the cap", {0.5F, 64.0F, 0.5F}, {},
     [](std::uint32_t, std::uint32_t) -> std::optional<Bytes> {
       // The odd characters take 9 bytes, and each one added after them takes 3 in UTF-8. Testing
       // for size plus 3 fills the text as far as the cap allows without passing it or cutting a
       // character.
       std::string text = "\x01\x7f\xe2\x80\xae\xef\xbf\xbf\t";
       while (text.size() + 3 <= kTextCap) text += "你";
       return chat_body(text);
     },
     ReceiveOutcome::Taken, nullptr},
};

TEST(Robust, EdgeRequestsAreRefusedOrTakenAndEveryFrameDecodes) {
  for (const EdgeCase& c : kEdgeCases) {
    SCOPED_TRACE(c.name);
    RoomFixture f;
    const std::uint32_t sender = f.add({.pos = c.stand});
    // Besides the sender, clients of versions 1 and 4 stand at the same spot, so the consequences
    // are also encoded for other versions.
    const std::uint32_t old = f.add({.version = 1, .pos = c.stand});
    const std::uint32_t watcher = f.add({.version = 4, .pos = c.stand});
    f.player(sender)->inventory.s[0] = c.held;
    Entity mob;
    // Taking the id from the world's counter keeps it distinct from the ids handed out later.
    mob.id = f.room.world.next_entity_id++;
    mob.kind = EntityKind::of_mob(MobKind::Zombie);
    // At x 2147483648 neighbouring floats are 256 apart, so adding 1 changes nothing and the mob
    // stands exactly where the player does.
    mob.pos = Vec3{c.stand.x + 1.0F, c.stand.y, c.stand.z};
    mob.width = 0.6F;
    mob.height = 1.8F;
    mob.hp = 1;
    f.room.world.entities.push_back(mob);
    // A tick sends out what the setup caused, and clearing the queues afterwards means that a Deny
    // heard later comes from the request under test.
    server_tick(f.room);
    f.clear_queues();

    const std::optional<Bytes> body = c.body(f.player(sender)->entity_id, mob.id);
    ASSERT_TRUE(body.has_value());
    Bytes frame;
    // On the wire a body is preceded by its length as a varint.
    write_varint(frame, body->size());
    frame.insert(frame.end(), body->begin(), body->end());
    bool backlog = false;
    EXPECT_EQ(receive_bytes(f.room, sender, frame, &backlog), c.outcome);
    if (c.outcome == ReceiveOutcome::BadBytes) (void)remove_player(f.room, sender);
    // The ticks let the effects of the request, such as a dropped stack or an odd position, pass
    // through the simulation and into outgoing frames.
    for (int tick = 0; tick < 3; ++tick) server_tick(f.room);

    // Taking a queue decodes its frames, which is why the other two clients' queues are taken as
    // well although their messages are dropped.
    const std::vector<Message> heard = f.take(sender);
    const std::vector<msg::Deny> denies = only<msg::Deny>(heard);
    if (c.deny != nullptr) {
      // Stops the case before the first element is read when there is no Deny.
      ASSERT_EQ(denies.size(), 1u);
      EXPECT_EQ(denies[0].reason, c.deny);
    } else if (c.outcome == ReceiveOutcome::Taken) {
      // The message reads the first Deny only if the check fails, and then there is one. Requests
      // refused by the decoder skip both branches.
      EXPECT_TRUE(denies.empty()) << denies.front().reason;
    }
    (void)f.take(old);
    (void)f.take(watcher);
    for (const Entity& entity : f.room.world.entities) EXPECT_TRUE(entity_writable(entity)) << entity.id;
  }
}

}  // namespace
}  // namespace brelk
