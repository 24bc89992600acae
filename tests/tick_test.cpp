/*
 * Drives whole server ticks, and some of their steps alone, over a room of fake players. The usual
 * test prepares the room's state, runs server_tick and then takes a player's queue, so it sees the
 * messages in the order a client would receive them. Taking a queue empties it, which is why many
 * tests run one tick and clear the queues first: joins and new entities cause traffic of their
 * own. The world step tests need no room and work on a World or on plain position lists. The last
 * test guards the condition under which one encoded frame may serve several protocol versions.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/number.h"
#include "engine/net.h"
#include "engine/room.h"
#include "engine/tick.h"
#include "engine/world.h"
#include "support/room_fixture.h"

namespace brelk {
namespace {

// The shared room fixture (fake players, queues read back through the real decoder) with
// the tick tests' seed, and players in the middle of column (0, 0) unless told otherwise.
struct TickRoom : test::RoomFixture {
  TickRoom() : RoomFixture(kMaxSeats, 42) {}

  // A connection that has finished its join at `version`, with its entity at `pos`.
  std::uint32_t join(std::uint32_t version, Vec3 pos = {8.5F, 64.0F, 8.5F}) {
    return add({.version = version, .pos = pos});
  }

  // An item lying still at `pos` on a stone block (not an edit: nothing is streamed for it).
  std::uint32_t add_item(Vec3 pos, Stack stack = {.id = 4, .count = 1, .durability = 0}) {
    // The stone goes into the cell below the item: an item at y = 64.0 gets it at y = 63. The
    // height should be a whole number, or the item would start above its support and fall.
    const std::int32_t x = floor_to<std::int32_t>(pos.x);
    const std::int32_t y = floor_to<std::int32_t>(pos.y) - 1;
    const std::int32_t z = floor_to<std::int32_t>(pos.z);
    // The shift rounds down for negative coordinates too, so x = -1 belongs to column -1, in
    // agreement with chunk_key_of.
    if (chunk_at(room.world, x, z) == nullptr) room.world.chunks.insert(chunk_key_of(x, z), new_chunk(x >> 4, z >> 4));
    chunk_at(room.world, x, z)->blocks[cell_index(x, y, z)] = kBlockStone;
    spawn_dropped_item(room.world, stack, pos);
    // A dropped item starts with an upward speed of 0.2. Left in place, that would move it and add
    // MoveEntity messages to every tick that a test expects to be quiet.
    room.world.entities.back().vel = Vec3{};
    room.world.entities.back().on_ground = true;
    return room.world.entities.back().id;
  }
};

// Looks the name up by the variant's index, so the list must keep the order of the alternatives in
// Message. A new alternative needs its name at the same position here.
std::string name_of(const Message& message) {
  static const char* const kNames[] = {"Hello", "Welcome", "ChunkData", "AddEntity", "MoveEntity", "RemoveEntity",
                                       "SetBlock", "Time", "Inventory", "Select", "MoveInv", "Craft", "Dig",
                                       "Place", "Use", "Drop", "Attack", "Chat", "Join", "Bye", "Ping", "Pong",
                                       "Kick", "Deny", "Sleep", "Slept", "Unknown", "Fx", "Weather", "Chill"};
  return kNames[message.index()];
}

std::vector<std::string> names(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& message : messages) out.push_back(name_of(message));
  return out;
}

// Each message with the entity it is about: "AddEntity 7", "MoveEntity 7", "RemoveEntity 7".
std::vector<std::string> entity_traffic(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  // Anything else, such as Chat, Time or SetBlock, is left out, so a test can compare entity
  // messages without caring what other phases sent.
  for (const Message& message : messages) {
    if (const auto* add = std::get_if<msg::AddEntity>(&message)) {
      out.push_back("AddEntity " + std::to_string(add->entity.id));
    } else if (const auto* move = std::get_if<msg::MoveEntity>(&message)) {
      out.push_back("MoveEntity " + std::to_string(move->id));
    } else if (const auto* gone = std::get_if<msg::RemoveEntity>(&message)) {
      out.push_back("RemoveEntity " + std::to_string(gone->id));
    }
  }
  return out;
}

using Lines = std::vector<std::string>;

// ---------------------------------------------------------------------------
// The order of one tick
// ---------------------------------------------------------------------------

TEST(ServerTick, PhasesReachAPlayerInOrder) {
  TickRoom t;
  const std::uint32_t a = t.join(6, {0.5F, 64.0F, 0.5F});
  t.room.tick_counter = 19;  // this tick is the 20th: it sends Time
  // With 100 ticks left the ban is already inside the announcement window, which produces the Chat
  // line of this tick.
  ASSERT_TRUE(add_ban(t.room.bans, "mallory", "", true, 100, ""));
  t.room.world.chill_events.push_back({.entity = t.player(a)->entity_id, .ticks = 40});
  set_block(t.room.world, 20, 70, 4, 1, 0);  // a block change in column (1, 0), not yet sent
  const std::uint32_t item = t.add_item({1.5F, 65.0F, 1.5F});
  push_fx(t.room.world, FxRecord{.kind = FxRecord::Zap, .at = {1.0F, 2.0F, 3.0F}});

  server_tick(t.room);
  EXPECT_EQ(t.room.tick_counter, 20u);
  EXPECT_EQ(t.room.world.time, 1u);
  const auto messages = t.take(a);
  // One message for each thing prepared above, in the order of the phases; the item accounts for
  // two. The item's own column is not streamed, since add_item records no edit, and the player's
  // own entity is not announced to it.
  EXPECT_EQ(names(messages), (Lines{"Chat", "Chill", "SetBlock", "AddEntity", "MoveEntity", "Fx", "Time", "ChunkData"}));
  EXPECT_EQ(std::get<msg::AddEntity>(messages[3]).entity.id, item);
  // The counter decides that Time is sent, but the message carries the world's own time, which
  // this tick has already advanced from 0 to 1.
  EXPECT_EQ(std::get<msg::Time>(messages[6]).time, 1u);
  const auto& chunk = std::get<msg::ChunkData>(messages[7]);
  EXPECT_EQ(chunk.cx, 1);
  EXPECT_EQ(chunk.cz, 0);
  // The block change reaches the player twice: as SetBlock and inside the streamed column.
  ASSERT_EQ(chunk.cells.size(), 1u);
  EXPECT_EQ(chunk.cells[0].index, cell_index(20, 70, 4));
  // The tick's lists are emptied.
  EXPECT_TRUE(t.room.world.chill_events.empty());
  EXPECT_TRUE(t.room.world.block_changes.empty());
  EXPECT_TRUE(t.room.world.fx_queue.empty());

  // Everything has been delivered: the ban is announced, the column sent and the item idle, and 21
  // is not a multiple of 20.
  server_tick(t.room);
  EXPECT_TRUE(t.take(a).empty());
}

TEST(ServerTick, BlockChangesAreTakenWithNobodyConnected) {
  TickRoom t;
  // There is nobody to send the change to, yet the list has to be emptied each tick or it would
  // grow for as long as the server stands empty.
  set_block(t.room.world, 1, 2, 3, 5, 0x1F);
  server_tick(t.room);
  EXPECT_TRUE(t.room.world.block_changes.empty());
}

// ---------------------------------------------------------------------------
// Entity sync
// ---------------------------------------------------------------------------

TEST(EntitySync, NewcomerLearnsEveryEntityInItsFirstTick) {
  TickRoom t;
  const std::uint32_t a = t.join(6);
  const std::uint32_t item = t.add_item({3.5F, 64.0F, 3.5F});
  server_tick(t.room);
  const std::uint32_t ea = t.player(a)->entity_id;
  // Its own entity is known from the join and unchanged by the server: never echoed.
  EXPECT_EQ(entity_traffic(t.take(a)), (Lines{"AddEntity " + std::to_string(item), "MoveEntity " + std::to_string(item)}));
  server_tick(t.room);
  EXPECT_TRUE(t.take(a).empty());  // an item lying still sends nothing

  // Joins after the item has come to rest. Unchanged entities produce no traffic for others, so
  // the newcomer can learn of them only because its `known` set lacks them.
  const std::uint32_t b = t.join(3);
  const std::uint32_t eb = t.player(b)->entity_id;
  server_tick(t.room);
  // The newcomer hears of the idle item and of the other player, in entity-list order,
  // though neither changed; the old player hears only of the newcomer.
  EXPECT_EQ(entity_traffic(t.take(b)), (Lines{"AddEntity " + std::to_string(ea), "MoveEntity " + std::to_string(ea),
                                              "AddEntity " + std::to_string(item),
                                              "MoveEntity " + std::to_string(item)}));
  EXPECT_EQ(entity_traffic(t.take(a)), (Lines{"AddEntity " + std::to_string(eb), "MoveEntity " + std::to_string(eb)}));
  EXPECT_TRUE(t.player(b)->known.contains(item));

  // A connection still in its handshake and a leaving player hear nothing.
  const std::uint32_t c = t.join(6);
  // Either flag alone is enough to shut a connection out: c has not joined, while d has joined and
  // is leaving. Without the flags both would be told of the other entities here.
  t.player(c)->joined = false;
  const std::uint32_t d = t.join(6);
  t.player(d)->leaving = true;
  server_tick(t.room);
  EXPECT_TRUE(t.take(c).empty());
  EXPECT_TRUE(t.take(d).empty());
}

TEST(EntitySync, OwnEntityIsEchoedOnlyWhenTheServerChangedIt) {
  TickRoom t;
  const std::uint32_t a = t.join(6);
  const std::uint32_t b = t.join(6);
  // Uses up the announcements of the two joins, so that the queues below hold only what the
  // changes cause.
  server_tick(t.room);
  t.clear_queues();
  const std::uint32_t ea = t.player(a)->entity_id;

  // The entity is moved without being entered in changed_entities. The other player still hears of
  // it, but the mover is not sent its own position back.
  t.entity(a)->pos.x += 1.0F;  // the player's own move request
  server_tick(t.room);
  EXPECT_TRUE(t.take(a).empty());
  EXPECT_EQ(entity_traffic(t.take(b)), (Lines{"MoveEntity " + std::to_string(ea)}));

  t.entity(a)->hp = 17;  // a blow: the damage phases mark the entity
  // Membership in this set is what makes the server echo an entity to its own player. The tick
  // empties the set, so each server-side change needs a new entry.
  t.room.changed_entities.insert(ea);
  server_tick(t.room);
  const auto own = t.take(a);
  ASSERT_EQ(entity_traffic(own), (Lines{"MoveEntity " + std::to_string(ea)}));
  EXPECT_EQ(std::get<msg::MoveEntity>(own[0]).hp, 17);
  EXPECT_EQ(entity_traffic(t.take(b)), (Lines{"MoveEntity " + std::to_string(ea)}));
  EXPECT_TRUE(t.room.changed_entities.empty());
}

TEST(EntitySync, ShapeChangeSendsAddEntityAgain) {
  // What a change should cause. AddEntity never comes alone: a MoveEntity for the same entity
  // follows it.
  enum Sent { Nothing, Move, AddAndMove };
  struct Case {
    const char* what;
    void (*change)(Entity&);
    Sent sent;
  };
  // Stack, width and the power flag are part of what AddEntity describes, so changing them
  // announces the entity again. Power counts only as a flag that flips at 0.5, which is why 0.49
  // sends nothing. Position-like state, hp and flags need just a MoveEntity.
  const Case cases[] = {
      {"stack count", [](Entity& e) { e.stack->count = 5; }, AddAndMove},
      {"stack durability", [](Entity& e) { e.stack->durability = 9; }, AddAndMove},
      {"stack gone", [](Entity& e) { e.stack.reset(); }, AddAndMove},
      {"width", [](Entity& e) { e.width = 0.5F; }, AddAndMove},
      {"power flag", [](Entity& e) { e.power = 0.5F; }, AddAndMove},
      {"power below the flag", [](Entity& e) { e.power = 0.49F; }, Nothing},  // not compared
      {"age", [](Entity& e) { e.age = 100; }, Nothing},
      {"velocity", [](Entity& e) { e.vel.y = -0.1F; }, Move},
      {"hp", [](Entity& e) { e.hp = 0; }, Move},
      {"flags", [](Entity& e) { e.on_ground = false; }, Move},  // it rests on the ground
  };
  for (const Case& c : cases) {
    // Each case gets its own room, so no earlier change is still waiting to be sent or already in
    // the snapshot.
    TickRoom t;
    const std::uint32_t a = t.join(5);
    const std::uint32_t item = t.add_item({3.5F, 64.0F, 3.5F});
    server_tick(t.room);
    t.clear_queues();
    c.change(*entity_by_id(t.room.world, item));
    entity_sync(t.room);  // the sync alone: the entity step would remove an item without a stack
    const std::string id = std::to_string(item);
    const Lines expected = c.sent == AddAndMove ? Lines{"AddEntity " + id, "MoveEntity " + id}
                           : c.sent == Move     ? Lines{"MoveEntity " + id}
                                                : Lines{};
    EXPECT_EQ(entity_traffic(t.take(a)), expected) << c.what;
  }
}

TEST(EntitySync, GoneEntitiesAreRemovedEverywhere) {
  TickRoom t;
  const std::uint32_t a = t.join(6);
  const std::uint32_t item1 = t.add_item({3.5F, 64.0F, 3.5F});
  const std::uint32_t item2 = t.add_item({4.5F, 64.0F, 3.5F});
  server_tick(t.room);
  const std::uint32_t late = t.join(2);      // joins after the items' announcement
  t.player(late)->known.clear();              // and, in this test, learns nothing before they go
  const std::uint32_t leaving = t.join(6);
  // Entered by hand so that the test can see the id being erased from a leaving player's set,
  // although that player is sent nothing.
  t.player(leaving)->known.insert(item1);
  t.player(leaving)->leaving = true;
  t.clear_queues();

  std::erase_if(t.room.world.entities, [&](const Entity& e) { return e.id == item1 || e.id == item2; });
  server_tick(t.room);
  const Lines removes{"RemoveEntity " + std::to_string(item1), "RemoveEntity " + std::to_string(item2)};
  auto first = entity_traffic(t.take(a));
  // Only the first two entries are compared, as the entities of the two later joins are announced
  // after them. Should fewer arrive, resize pads with empty strings and the comparison fails.
  first.resize(2);
  EXPECT_EQ(first, removes);
  auto never_knew = entity_traffic(t.take(late));
  never_knew.resize(2);
  // Removals go to live players whether or not they knew the entity, so this one is told about
  // both items too.
  EXPECT_EQ(never_knew, removes);
  EXPECT_TRUE(t.take(leaving).empty());
  for (const std::uint32_t id : {a, late, leaving}) {
    EXPECT_FALSE(t.player(id)->known.contains(item1));
    EXPECT_FALSE(t.player(id)->known.contains(item2));
  }
  // The snapshot has to go along with the entity; otherwise the next tick would find it missing
  // again and repeat the removal.
  EXPECT_FALSE(t.room.entity_snapshots.contains(item1));
  server_tick(t.room);
  EXPECT_TRUE(entity_traffic(t.take(a)).empty());
}

TEST(EntitySync, ChillAndFxReachOnlyVersionsThatKnowThem) {
  TickRoom t;
  std::vector<std::uint32_t> players;
  // One player for each version, so players[version - 1] is the one that speaks it.
  for (std::uint32_t version = 1; version <= 6; ++version) players.push_back(t.join(version));
  server_tick(t.room);
  t.clear_queues();
  // The event names one entity, but it goes to every player whose version knows Chill, not just to
  // the player concerned.
  t.room.world.chill_events.push_back({.entity = 1, .ticks = 60});
  push_fx(t.room.world, FxRecord{.kind = FxRecord::Hurt, .amount = 3, .at = {1.0F, 2.0F, 3.0F}});
  push_fx(t.room.world, FxRecord{.kind = FxRecord::Chip, .block = 7, .power = 2, .at = {0.5F, 0.5F, 0.5F}});
  server_tick(t.room);
  for (std::uint32_t version = 1; version <= 6; ++version) {
    const auto messages = t.take(players[version - 1]);
    Lines expected;
    // Versions 1 to 3 receive nothing, version 4 the two effects, and versions 5 and 6 the Chill
    // ahead of them.
    if (version >= 5) expected.push_back("Chill");
    if (version >= 4) {
      expected.push_back("Fx");
      expected.push_back("Fx");
    }
    EXPECT_EQ(names(messages), expected) << "version " << version;
    if (version == 6) {
      // The payloads are checked once, for version 6. The effects keep the order in which they
      // were pushed, and each event takes from the record only the fields of its kind.
      EXPECT_EQ(std::get<msg::Chill>(messages[0]), (msg::Chill{.id = 1, .ticks = 60}));
      EXPECT_EQ(std::get<msg::Fx>(messages[1]).ev, FxEvent(fx::Hurt{.at = {1.0F, 2.0F, 3.0F}, .amount = 3}));
      EXPECT_EQ(std::get<msg::Fx>(messages[2]).ev, FxEvent(fx::Chip{.at = {0.5F, 0.5F, 0.5F}, .block = 7, .power = 2}));
    }
  }
}

// The suite name ends in DeathTest so that GoogleTest runs it before the other suites.
// EXPECT_DEATH runs the tick in a child process and looks for the text in its error output, so the
// test process itself survives.
TEST(EntitySyncDeathTest, NonFinitePositionNeverReachesTheEncoder) {
  TickRoom t;
  t.join(6);
  const std::uint32_t item = t.add_item({3.5F, 64.0F, 3.5F});
  entity_by_id(t.room.world, item)->pos.y = std::numeric_limits<float>::quiet_NaN();
  EXPECT_DEATH(server_tick(t.room), "non-finite");
}

// ---------------------------------------------------------------------------
// Time and streaming
// ---------------------------------------------------------------------------

TEST(ServerTick, TimeGoesOutEveryTwentyTicksDuringCatchUp) {
  TickRoom t;
  const std::uint32_t a = t.join(1);
  std::vector<std::uint64_t> times;
  // The queue is not read in between, as when the server runs many ticks in a row. Of ticks 1 to
  // 65 only 20, 40 and 60 are multiples of 20.
  for (int i = 0; i < 65; ++i) server_tick(t.room);
  for (const Message& message : t.take(a)) {
    if (const auto* time = std::get_if<msg::Time>(&message)) times.push_back(time->time);
  }
  EXPECT_EQ(times, (std::vector<std::uint64_t>{20, 40, 60}));
}

TEST(ChunkStreaming, NearestColumnsFirstTwoPerTick) {
  TickRoom t;
  const std::uint32_t a = t.join(6, {0.5F, 64.0F, 0.5F});  // column (0, 0)
  // Distances 4, 1, 1, 1: ties go to the smaller cx, then the smaller cz.
  set_block(t.room.world, 2 * 16 + 5, 10, 5, 1, 0);   // (2, 0)
  set_block(t.room.world, 16 + 5, 10, 5, 1, 0);       // (1, 0)
  set_block(t.room.world, -16 + 5, 10, 5, 1, 0);      // (-1, 0)
  // Three cells of one column, set out of index order, to show that they are sorted when the
  // message is built.
  set_block(t.room.world, 5, 10, 16 + 5, 1, 0);       // (0, 1)
  set_block(t.room.world, 5, 10, 16 + 6, 2, 3);
  set_block(t.room.world, 5, 9, 16 + 7, 3, 0);
  server_tick(t.room);
  // Takes the whole queue and keeps only the columns, so SetBlock messages for the same edits are
  // dropped and the next call starts from an empty queue.
  const auto chunks_of = [&](std::uint32_t id) {
    std::vector<msg::ChunkData> out;
    for (Message& message : t.take(id)) {
      if (auto* chunk = std::get_if<msg::ChunkData>(&message)) out.push_back(std::move(*chunk));
    }
    return out;
  };
  auto first = chunks_of(a);
  ASSERT_EQ(first.size(), 2u);
  // Three columns are at distance 1 and only two fit in a tick. By smaller cx, then smaller cz,
  // (-1, 0) and (0, 1) go first; (1, 0) waits for the next tick and is followed there by (2, 0).
  EXPECT_EQ((std::pair{first[0].cx, first[0].cz}), (std::pair{-1, 0}));
  EXPECT_EQ((std::pair{first[1].cx, first[1].cz}), (std::pair{0, 1}));
  // Cells in ascending index, whatever order they were set in.
  ASSERT_EQ(first[1].cells.size(), 3u);
  // An index is local to its column, so z = 23 appears as 7. Height weighs more than z in it,
  // which puts the cell at y = 9 first although it has the largest z.
  EXPECT_EQ(first[1].cells[0], (ChunkCell{.index = static_cast<std::uint32_t>(cell_index(5, 9, 7)), .block = 3, .data = 0}));
  EXPECT_EQ(first[1].cells[1], (ChunkCell{.index = static_cast<std::uint32_t>(cell_index(5, 10, 5)), .block = 1, .data = 0}));
  EXPECT_EQ(first[1].cells[2], (ChunkCell{.index = static_cast<std::uint32_t>(cell_index(5, 10, 6)), .block = 2, .data = 3}));
  server_tick(t.room);
  auto second = chunks_of(a);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ((std::pair{second[0].cx, second[0].cz}), (std::pair{1, 0}));
  EXPECT_EQ((std::pair{second[1].cx, second[1].cz}), (std::pair{2, 0}));
  server_tick(t.room);
  EXPECT_TRUE(chunks_of(a).empty());
  EXPECT_EQ(t.player(a)->sent_chunks.size(), 4u);

  // A column with no cells left is streamed once, empty; a full column goes in one message.
  t.room.world.edits.get_or_create(ChunkKey{0, 0});
  auto& full = t.room.world.edits.get_or_create(ChunkKey{40, -40});
  // Every cell of the column becomes an edit, the largest ChunkData there can be. The column is
  // also 40 columns away on both axes, so distance alone does not keep it from being sent.
  for (std::uint32_t i = 0; i < kChunkCells; ++i) full.set(i, 1, 0);
  server_tick(t.room);
  auto last = chunks_of(a);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ((std::pair{last[0].cx, last[0].cz}), (std::pair{0, 0}));
  EXPECT_TRUE(last[0].cells.empty());
  EXPECT_EQ(last[1].cells.size(), kChunkCells);

  // Only live players are streamed to.
  const std::uint32_t waiting = t.join(6);
  t.player(waiting)->joined = false;
  server_tick(t.room);
  EXPECT_TRUE(chunks_of(waiting).empty());
}

TEST(ChunkStreaming, PlayerColumnFloorsItsPosition) {
  struct Case {
    float x;
    std::int32_t expected_cx;
  };
  // Truncation would put -0.5 in column 0 instead of -1. NaN counts as 0, and 3e38 is held at the
  // largest 32-bit value, 2147483647, which shifted right by 4 gives 134217727.
  for (const Case c : {Case{-0.5F, -1}, Case{15.9F, 0}, Case{16.0F, 1}, Case{-16.0F, -1}, Case{-16.01F, -2},
                       Case{std::numeric_limits<float>::quiet_NaN(), 0}, Case{3e38F, 134217727}}) {
    TickRoom t;
    const std::uint32_t a = t.join(6);
    // Streaming takes the column from last_pos. The entity itself stays at x = 8.5, so using its
    // position would give column 0 in every case.
    t.player(a)->last_pos = {c.x, 64.0F, 0.5F};
    // Two candidates at the same |cx - pcx| distance would tie; one exactly in the player's
    // column must come first.
    for (const std::int32_t cx : {c.expected_cx - 1, c.expected_cx, c.expected_cx + 1}) {
      t.room.world.edits.get_or_create(ChunkKey{cx, 0}).set(0, 1, 0);
    }
    server_tick(t.room);
    std::vector<std::int32_t> sent;
    for (const Message& message : t.take(a)) {
      if (const auto* chunk = std::get_if<msg::ChunkData>(&message)) sent.push_back(chunk->cx);
    }
    // Two columns per tick: the player's own at distance 0, then the smaller of the two neighbours
    // at distance 1.
    EXPECT_EQ(sent, (std::vector<std::int32_t>{c.expected_cx, c.expected_cx - 1})) << c.x;
  }
}

// ---------------------------------------------------------------------------
// Ban notices and countdown
// ---------------------------------------------------------------------------

std::vector<std::string> notices(TickRoom& t, std::uint32_t id) {
  // Empties the queue and keeps the chat lines, so each call returns the notices since the
  // previous one. Their sender must be 0.
  std::vector<std::string> out;
  for (const Message& message : t.take(id)) {
    if (const auto* chat = std::get_if<msg::Chat>(&message)) {
      EXPECT_EQ(chat->from, 0u);
      out.push_back(chat->text);
    }
  }
  return out;
}

TEST(BanCountdown, AnnouncesOnceInTheWindowAndReleasesAtZero) {
  TickRoom t;
  const std::uint32_t a = t.join(6);
  // One tick above the window of 600, so the first tick must count this ban down without
  // announcing it.
  ASSERT_TRUE(add_ban(t.room.bans, "early", "", true, 601, ""));
  ASSERT_TRUE(add_ban(t.room.bans, "forty", "", true, 40, ""));
  ASSERT_TRUE(add_ban(t.room.bans, "twenty", "", true, 20, ""));
  ASSERT_TRUE(add_ban(t.room.bans, "short", "", true, 15, ""));
  ASSERT_TRUE(add_ban(t.room.bans, "now", "", true, 1, ""));
  ASSERT_TRUE(add_ban(t.room.bans, "forever", "", false, 0, ""));

  server_tick(t.room);
  // Seconds are ticks divided by 20 and rounded up: 1, 15 and 20 ticks all read as one second and
  // 40 as two. The shortest ban comes first. The ban with a single tick left is announced and
  // released in the same tick, with its notice ahead of its release.
  EXPECT_EQ(notices(t, a), (Lines{"「now」的封禁还剩 1 秒，到时候自动放行。",
                                  "「short」的封禁还剩 1 秒，到时候自动放行。",
                                  "「twenty」的封禁还剩 1 秒，到时候自动放行。",
                                  "「forty」的封禁还剩 2 秒，到时候自动放行。",
                                  "「now」的封禁到期，已经放行了。"}));
  EXPECT_EQ(t.room.released_bans, (Lines{"now"}));
  // The ban that has just been released is gone from this list: release forgets the name, while
  // bans still running stay in it so that they are not announced twice.
  EXPECT_EQ(t.room.announced_bans, (Lines{"short", "twenty", "forty"}));
  EXPECT_FALSE(is_banned(t.room.bans, "now"));
  EXPECT_EQ(t.room.bans[0].ticks_left, 600u);

  server_tick(t.room);  // "early" enters the window with 600 ticks: 30 seconds
  EXPECT_EQ(notices(t, a), (Lines{"「early」的封禁还剩 30 秒，到时候自动放行。"}));

  // Together with the two ticks above this makes 15, the tick in which the ban of 15 runs out.
  for (int i = 0; i < 13; ++i) server_tick(t.room);
  EXPECT_EQ(notices(t, a), (Lines{"「short」的封禁到期，已经放行了。"}));
  EXPECT_EQ(t.room.released_bans, (Lines{"now", "short"}));  // the loop drains this list

  // Brings the total to 615 ticks, past the ends at 20, 40 and 601, so the three remaining timed
  // bans are released in that order. None gets a second countdown notice.
  for (int i = 0; i < 600; ++i) server_tick(t.room);
  EXPECT_EQ(notices(t, a), (Lines{"「twenty」的封禁到期，已经放行了。", "「forty」的封禁到期，已经放行了。",
                                  "「early」的封禁到期，已经放行了。"}));
  // The ban without a time has no tick count to run down, so it outlasts all the others.
  ASSERT_EQ(t.room.bans.size(), 1u);
  EXPECT_EQ(t.room.bans[0].name, "forever");
  EXPECT_FALSE(t.room.bans[0].ticks_left.has_value());
  EXPECT_TRUE(t.room.announced_bans.empty());
}

TEST(BanCountdown, ALiftedAnnouncedBanKeepsItsNameAnnounced) {
  TickRoom t;
  const std::uint32_t a = t.join(6);
  ASSERT_TRUE(add_ban(t.room.bans, "bob", "", true, 300, ""));
  server_tick(t.room);
  EXPECT_EQ(notices(t, a).size(), 1u);
  ASSERT_TRUE(remove_ban(t.room.bans, "bob"));  // an unban command
  // A tick with no such ban on the list. It does not clear the announced name either; only a ban
  // that runs out does that.
  server_tick(t.room);
  ASSERT_TRUE(add_ban(t.room.bans, "bob", "", true, 300, ""));
  server_tick(t.room);
  // The new ban of 300 ticks lies well inside the window, but its name still counts as announced
  // and no second notice goes out.
  EXPECT_TRUE(notices(t, a).empty());
  EXPECT_EQ(t.room.announced_bans, (Lines{"bob"}));
}

// ---------------------------------------------------------------------------
// Held items
// ---------------------------------------------------------------------------

TEST(HeldItems, WarmStoneWarmsTheHandAndWheatLures) {
  TickRoom t;
  const std::uint32_t a = t.join(6, {1.0F, 64.0F, 1.0F});
  const std::uint32_t b = t.join(6, {2.0F, 64.0F, 2.0F});
  const std::uint32_t c = t.join(6, {3.0F, 64.0F, 3.0F});
  server_tick(t.room);
  EXPECT_TRUE(t.room.world.lure_points.empty());

  t.player(a)->inventory.s[3] = Stack{.id = kItemWarmStone, .count = 1, .durability = 0};
  t.player(a)->inventory.selected = 3;
  // Filled in the order c, b, while the points below come out as b, c: they follow the players'
  // own order, not the order in which the wheat was handed out.
  for (const std::uint32_t id : {c, b}) {
    t.player(id)->inventory.s[8] = Stack{.id = kItemWheat, .count = 1, .durability = 0};
    t.player(id)->inventory.selected = 12;  // beyond the hotbar: slot 8 is held
  }
  t.player(b)->leaving = true;  // a kicked player still holds its items
  server_tick(t.room);
  EXPECT_TRUE(t.entity(a)->warm_hand);
  ASSERT_EQ(t.room.world.lure_points.size(), 2u);
  EXPECT_EQ(t.room.world.lure_points[0], (LurePoint{.pos = {2.0F, 64.0F, 2.0F}, .entity = t.player(b)->entity_id}));
  EXPECT_EQ(t.room.world.lure_points[1].entity, t.player(c)->entity_id);

  // The items stay in their slots and only the selection moves, so what counts is the held slot
  // and not possession. Both the warm hand and the lure points are worked out anew each tick;
  // otherwise they would outlive the change.
  t.player(a)->inventory.selected = 4;
  t.player(b)->inventory.selected = 0;
  t.player(c)->inventory.selected = 0;
  server_tick(t.room);
  EXPECT_FALSE(t.entity(a)->warm_hand);
  EXPECT_TRUE(t.room.world.lure_points.empty());
}

// ---------------------------------------------------------------------------
// World step
// ---------------------------------------------------------------------------

TEST(WorldStep, BatchRuleSortsCollapsesAndCarriesTheTail) {
  std::vector<BlockPos> list;
  // 5000 distinct positions, in descending order, plus two more copies of one of them.
  for (std::int32_t i = 4999; i >= 0; --i) list.push_back({i % 50 - 25, i / 50, -(i % 7)});
  list.push_back({-25, 0, 0});
  list.push_back({-25, 0, 0});
  std::vector<BlockPos> batch{{9, 9, 9}};  // left over from an earlier step: dropped
  take_batch(list, batch);
  ASSERT_EQ(batch.size(), kBatchLimit);
  // Repeats are removed before the limit applies: 5002 entries become 5000, the batch takes 4096
  // and 904 remain. Counting the copies first would leave a different tail.
  ASSERT_EQ(list.size(), 904u);
  EXPECT_TRUE(std::is_sorted(batch.begin(), batch.end()));
  EXPECT_EQ(std::adjacent_find(batch.begin(), batch.end()), batch.end());
  EXPECT_EQ(batch.front(), (BlockPos{-25, 0, 0}));
  EXPECT_LT(batch.back(), list.front());
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));

  // Through the step: the tail stays queued ahead of positions queued afterwards.
  World world = new_world(1);
  TickDamage damage;
  // Three copies of one position in a world without any loaded column: the step must use the list
  // up even though there is no block to update.
  world.pending_updates = std::vector<BlockPos>(3, BlockPos{1, 2, 3});
  world_step(world, damage);
  EXPECT_TRUE(world.pending_updates.empty());
  for (std::int32_t i = 0; i < 5000; ++i) world.redstone_updates.push_back({i, 0, 0});
  world_step(world, damage);
  ASSERT_EQ(world.redstone_updates.size(), 904u);
  // This position sorts before the whole tail but is simply appended. The list is not sorted again
  // until the next step takes a batch, so 4096, the first position left over, stays at the front.
  world.redstone_updates.push_back({-1, 0, 0});
  EXPECT_EQ(world.redstone_updates.front(), (BlockPos{4096, 0, 0}));
  EXPECT_EQ(world.time, 2u);
}

TEST(WorldStep, BatchRuleDropsRepeatsOfBusyListsLikeASortedUnique) {
  // Lists of the sizes a busy fluid phase queues: every change with its six neighbours, so
  // most entries repeat; coordinates at the ends of the range and of both signs.
  constexpr std::int32_t kLow = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kHigh = std::numeric_limits<std::int32_t>::max();
  Xorshift128Plus rng = seeded_rng(5, 6, 7);
  std::vector<BlockPos> batch;
  // Each change adds six entries, so even 600 changes make 3600, fewer than the limit of 4096.
  // These rounds are about removing repeats, not about cutting off a tail.
  for (const std::size_t changes : {1u, 40u, 292u, 600u}) {
    std::vector<BlockPos> list;
    for (std::size_t change = 0; change < changes; ++change) {
      // Two changes in five sit at the ends of the 32-bit range. The others fall in -12..11, a
      // span small enough for many of them to meet; the cast comes before the subtraction so that
      // the result can be negative.
      const std::int32_t x = change % 5 == 0 ? kLow : change % 5 == 1 ? kHigh : static_cast<std::int32_t>(rng.next() % 24) - 12;
      const std::int32_t y = static_cast<std::int32_t>(rng.next() % 128);
      const std::int32_t z = static_cast<std::int32_t>(rng.next() % 24) - 12;
      // There is no neighbour along x, because one step beyond either end of the range would
      // overflow. The change itself is listed twice instead, so every change brings at least one
      // repeat.
      for (const BlockPos pos : {BlockPos{x, y, z}, BlockPos{x, y + 1, z}, BlockPos{x, y - 1, z}, BlockPos{x, y, z + 1},
                                 BlockPos{x, y, z - 1}, BlockPos{x, y, z}}) {
        list.push_back(pos);
      }
    }
    std::vector<BlockPos> expected = list;
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    // The min matters: resize to the bare limit would lengthen a shorter list with default
    // positions.
    expected.resize(std::min(expected.size(), kBatchLimit));
    // `batch` still holds the previous round's positions, so every round after the first also
    // checks that they are dropped.
    take_batch(list, batch);
    EXPECT_EQ(batch, expected) << changes << " changes";
  }
}

TEST(WorldStep, SeededGeneratorGoldenValues) {
  struct Case {
    std::uint64_t a, b, c;
    std::uint64_t s0, s1;
    std::uint32_t draws[4];
  };
  const Case cases[] = {
      {0, 0, 0, 0xdba9e9bbcd97bf50, 0xefadc8fa8f96e6ab, {3411522230, 3650138542, 1693168858, 1177133262}},
      {12345, 7, 0, 0xe8b7cee9997663f3, 0x00c575826395b787, {3917300843, 2642648266, 4194881881, 3210480681}},
      {static_cast<std::uint64_t>(-3), 5, 100, 0x135f7f02983cb787, 0xa3cfac7a675c9c8c,
       {3073321852, 3584858019, 3774724493, 3115441083}},
      // h + G wraps to 0: the first word takes the fixed non-zero value.
      {0, 0, 0x38c38076d34f811a, 0x123456789abcdef0, 0x79a8c3cdc6ea48b9, {2346523206, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Xorshift128Plus rng = seeded_rng(c.a, c.b, c.c);
    EXPECT_EQ(rng.s0, c.s0);
    EXPECT_EQ(rng.s1, c.s1);
    // A row with 0 as its second draw lists only its first one. No row with four real draws may
    // therefore have 0 in that place.
    const int draws = c.draws[1] == 0 ? 1 : 4;
    for (int i = 0; i < draws; ++i) EXPECT_EQ(rng.next(), c.draws[i]) << i;
  }
}

TEST(WorldStep, WeatherTests) {
  // Seed 42: period 0 rolls 413 (clear), period 2 467 (rain), period 5 801 (storm).
  EXPECT_EQ(weather_roll(42, 0), 413u);
  // The last tick of a period still rolls the same value as its start: with 2400 ticks to a
  // period, 2 * 2400 + 2399 belongs to period 2.
  EXPECT_EQ(weather_roll(42, 2 * 2400 + 2399), 467u);
  EXPECT_EQ(weather_roll(42, 5 * 2400), 801u);
  EXPECT_EQ(weather_roll(0, 2399), 535u);
  EXPECT_EQ(weather_roll(0, 2400), 700u);
  EXPECT_EQ(weather_ramp(0), 0.0F);
  EXPECT_EQ(weather_ramp(144), 0.5F);
  EXPECT_EQ(weather_ramp(288), 1.0F);
  EXPECT_EQ(weather_ramp(2112), 1.0F);
  // The ramp rises over the first 288 ticks of a period and falls over the last 288. One tick
  // before the end that leaves 1 / 288, about 0.0035.
  EXPECT_NEAR(weather_ramp(2399), 0.0035F, 0.0001F);

  // What the three queries should answer. Precipitation starts as soon as the ramp leaves zero, at
  // 10 / 288 for instance, while `wet` needs more strength than that and does not hold for snow.
  struct Case {
    const char* what;
    std::uint64_t time;
    std::optional<Weather> fixed;
    bool wet, precipitating, stormy;
  };
  const Case cases[] = {
      {"clear period", 1000, std::nullopt, false, false, false},
      {"rain setting in", 2 * 2400 + 10, std::nullopt, false, true, false},
      {"rain", 2 * 2400 + 1000, std::nullopt, true, true, false},
      {"rain period ended", 3 * 2400, std::nullopt, false, false, false},
      {"storm", 5 * 2400 + 1000, std::nullopt, true, true, true},
      {"fixed light rain in a storm", 5 * 2400 + 1000, Weather{0.2F, Precip::Rain, false}, false, true, true},
      {"fixed snow", 1000, Weather{1.0F, Precip::Snow, false}, false, true, false},
      {"fixed thunderstorm, automatic clear", 1000, Weather{1.0F, Precip::Rain, true}, true, true, false},
      {"fixed clear in a storm", 5 * 2400 + 1000, Weather{0.0F, Precip::Clear, false}, false, false, true},
  };
  for (const Case& c : cases) {
    World world = new_world(42);
    world.time = c.time;
    // Fixed weather overrides what `wet` and `precipitating` see, but `stormy` keeps following the
    // period's own roll. So a fixed clear sky in period 5 is still stormy, and a fixed
    // thunderstorm at time 1000 is not.
    world.fixed_weather = c.fixed;
    EXPECT_EQ(wet(world), c.wet) << c.what;
    EXPECT_EQ(precipitating(world), c.precipitating) << c.what;
    EXPECT_EQ(stormy(world), c.stormy) << c.what;
  }
}

TEST(WorldStep, DroppedItemDefaults) {
  World world = new_world(7);
  world.next_entity_id = 41;
  spawn_dropped_item(world, Stack{.id = 39, .count = 1, .durability = 0}, {1.5F, 70.0F, -2.5F});
  ASSERT_EQ(world.entities.size(), 1u);
  // Starts from a default Entity and sets only what a dropped item changes. As the whole entity is
  // compared, any further field that the spawn function touches shows up here.
  Entity expected;
  expected.id = 41;
  expected.kind = EntityKind::Item;
  expected.pos = {1.5F, 70.0F, -2.5F};
  expected.vel = {0.0F, 0.2F, 0.0F};
  expected.width = 0.25F;
  expected.height = 0.25F;
  expected.pickup_delay = 30;
  expected.hp = 1;
  expected.stack = Stack{.id = 39, .count = 1, .durability = 0};
  EXPECT_EQ(world.entities[0], expected);
  EXPECT_EQ(world.next_entity_id, 42u);
}

}  // namespace
}  // namespace brelk

namespace brelk {
namespace {

// The tick encodes each of its messages once and shares the frame among all versions that
// know the message; that holds only while those frames do not depend on the version.
TEST(TickMessages, FramesDoNotDependOnTheVersion) {
  // An entity with a stack, so that the AddEntity frame includes the item fields and not just the
  // common ones.
  Entity entity;
  entity.id = 9;
  entity.kind = EntityKind::Item;
  entity.width = entity.height = 0.25F;
  entity.stack = Stack{.id = 4, .count = 2, .durability = 0};
  // The check covers just the messages listed here; another message whose frame is to be shared
  // between versions needs its own entry.
  const Message messages[] = {
      msg::AddEntity{.entity = entity},
      msg::MoveEntity{.id = 9, .pos = {1, 2, 3}, .vel = {0, 0.2F, 0}, .yaw = 1, .pitch = 2, .hp = 5},
      msg::RemoveEntity{.id = 9},
      msg::SetBlock{.x = -1, .y = 5, .z = 7, .id = 3, .data = 2},
      msg::Time{.time = 123456},
      msg::Fx{.ev = fx::Dust{.at = {1, 2, 3}, .hard = true}},
      msg::Chill{.id = 9, .ticks = 300},
  };
  for (const Message& message : messages) {
    // The newest version serves as the reference and must be able to encode every message in the
    // list.
    const auto newest = encode_message(message, kProtocolVersion);
    ASSERT_TRUE(newest.has_value());
    for (std::uint32_t version = kMinProtocolVersion; version < kProtocolVersion; ++version) {
      const auto frame = encode_message(message, version);
      // A version that does not know the message yields no frame and is passed over. Where there
      // is a frame, it has to match the newest one byte for byte.
      if (frame) {
        EXPECT_EQ(*frame, *newest) << message.index() << " v" << version;
      }
    }
  }
}

}  // namespace
}  // namespace brelk
