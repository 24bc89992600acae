/*
 * Exercises the room layer by calling its functions directly and checking what they leave behind,
 * with no network or running server. The player, sending, permission and inventory tests build a
 * small room with RoomFixture, add players in various states, make a call, then read three
 * outputs: the players' send queues, the room's event log and the world. Setup calls such as
 * kicking also queue frames and log events, so both are cleared before the call under test, and
 * f.take empties a queue as it reads it. The ban tests work on a bare BanList and several ray
 * tests on a bare World, since neither needs a room.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/number.h"
#include "engine/net.h"
#include "engine/room.h"
#include "engine/tick.h"
#include "engine/world.h"
#include "support/room_fixture.h"
#include "support/timing.h"

namespace brelk {
namespace {

using test::FakePlayer;
using test::only;
using test::RoomFixture;

// ---------------------------------------------------------------------------
// Players of the room
// ---------------------------------------------------------------------------

TEST(RoomPlayers, RemovingAJoinedPlayerFreesItsSeatAndTellsOnlyJoinedPlayers) {
  RoomFixture f;
  const std::uint32_t gone = f.add({.seat = 'c'});
  const std::uint32_t old_client = f.add({.version = 1});
  const std::uint32_t kicked = f.add();
  const std::uint32_t waiting = f.add({.joined = false});
  const std::uint32_t entity = f.player(gone)->entity_id;
  f.room.entity_snapshots[entity] = EntitySnapshot{};
  // The unjoined player gets the entity in its known set as well, so the later check shows that
  // the id is purged from every remaining record, not just from those that are sent a Bye.
  for (const std::uint32_t id : {old_client, kicked, waiting}) f.player(id)->known.insert(entity);
  kick_player(f.room, kicked, "走");
  // The kick has already queued a message and logged a Left event. Both are dropped here so that
  // the exact comparisons below see only what remove_player adds.
  f.clear_queues();
  f.room.events.clear();

  EXPECT_EQ(remove_player(f.room, gone), "c");

  // Seats are indexed by letter from 'a' = 0, so the name "c" belongs to index 2.
  EXPECT_FALSE(f.room.seats[2].taken);
  EXPECT_EQ(entity_by_id(f.room.world, entity), nullptr);
  EXPECT_FALSE(f.room.entity_snapshots.contains(entity));
  for (const std::uint32_t id : {old_client, kicked, waiting}) EXPECT_FALSE(f.player(id)->known.contains(entity));
  const msg::Bye bye{.id = entity, .name = "c"};
  EXPECT_EQ(only<msg::Bye>(f.take(old_client)), std::vector{bye});
  // A kicked player keeps its record until it is removed, and it still hears Bye. This differs
  // from broadcast, which skips players that are leaving.
  EXPECT_EQ(only<msg::Bye>(f.take(kicked)), std::vector{bye});
  EXPECT_TRUE(f.take(waiting).empty());
  EXPECT_EQ(f.room.events, (std::vector<Event>{{EventKind::Left, gone, "c", "离开了"}}));
}

TEST(RoomPlayers, RemovingUnjoinedKickedAndUnknownPlayers) {
  RoomFixture f;
  const std::uint32_t holder = f.add({.seat = 'a'});
  const std::uint32_t waiting = f.add({.joined = false});
  const std::uint32_t kicked = f.add({.seat = 'b'});
  kick_player(f.room, kicked, "走");
  f.clear_queues();
  f.room.events.clear();

  // An unknown id gives nullopt while a player that never joined gives an empty name, so a caller
  // can tell "no such record" from "removed, but had no seat".
  EXPECT_EQ(remove_player(f.room, 999), std::nullopt);
  EXPECT_TRUE(f.room.events.empty());

  // Never joined: no seat, no Bye, a leave event with an empty name.
  EXPECT_EQ(remove_player(f.room, waiting), "");
  EXPECT_TRUE(f.room.seats[0].taken);
  EXPECT_TRUE(f.take(holder).empty());
  EXPECT_EQ(f.room.events, (std::vector<Event>{{EventKind::Left, waiting, "", "离开了"}}));

  // Kicked: the others hear Bye, the kick already made its event.
  f.room.events.clear();
  EXPECT_EQ(remove_player(f.room, kicked), "b");
  EXPECT_FALSE(f.room.seats[1].taken);
  EXPECT_EQ(only<msg::Bye>(f.take(holder)).size(), 1u);
  EXPECT_TRUE(f.room.events.empty());
}

TEST(RoomPlayers, SeatZIsFreedOnlyWhenTheTableHasIt) {
  // The letter 'z' maps to index 25, which exists only in a table of 26. With 25 seats the index
  // is one past the end, so the removal has to check the table size before it touches a seat.
  for (const std::size_t seats : {25u, 26u}) {
    RoomFixture f(seats);
    const std::uint32_t id = f.add();
    // Overwriting the name after the join separates it from the seat that add handed out. The
    // checks then show that the seat to free is found from the name, and that seat a stays taken.
    f.player(id)->name = "z";
    if (seats == 26) {
      f.room.seats[25].taken = true;
    }
    ASSERT_EQ(remove_player(f.room, id), "z");
    if (seats == 26) {
      EXPECT_FALSE(f.room.seats[25].taken);
    }
    EXPECT_TRUE(f.room.seats[0].taken) << "seat a is not z's";
  }
}

TEST(RoomPlayers, ResizingKeepsHeldLettersTaken) {
  RoomFixture f(5);
  // The holder of 'e' sits at index 4, which a table of 3 does not have. The player still holds
  // the letter while the seat is gone, so growing the table again must mark index 4 as taken and
  // bring back its bits, 31. Index 3 has no holder and comes back free.
  f.add({.seat = 'e', .perms = 31});
  resize_seats(f.room, 3);
  EXPECT_EQ(f.room.seats.size(), 3u);
  resize_seats(f.room, 26);
  EXPECT_TRUE(f.room.seats[4].taken);
  EXPECT_EQ(f.room.seats[4].perms, 31);
  EXPECT_FALSE(f.room.seats[3].taken);
  // A request for zero seats is raised to one, so the table is not left empty.
  resize_seats(f.room, 0);
  EXPECT_EQ(f.room.seats.size(), 1u);
}

TEST(RoomPlayers, ListsAndLookups) {
  RoomFixture f;
  const std::uint32_t b = f.add({.seat = 'b', .perms = 31});
  const std::uint32_t a = f.add({.seat = 'a'});
  f.add({.joined = false});
  // A kicked player still has a record. It therefore counts in player_ids, while player_list,
  // active_count and the name lookups pass over it.
  kick_player(f.room, f.add({.seat = 'c'}), "走");

  const auto list = player_list(f.room);
  // The list comes in letter order even though b was added before a.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (PlayerListEntry{"a", kPermsAll, f.player(a)->entity_id}));
  EXPECT_EQ(list[1], (PlayerListEntry{"b", 31, f.player(b)->entity_id}));
  EXPECT_EQ(active_count(f.room), 2u);
  // The four records are b, a, the unjoined player and the kicked one. Passing an id as the second
  // argument leaves that player out, which gives three.
  EXPECT_EQ(player_ids(f.room).size(), 4u);
  EXPECT_EQ(player_ids(f.room, a).size(), 3u);

  EXPECT_EQ(id_of_name(f.room, "B"), b);
  EXPECT_EQ(entity_of_name(f.room, "B"), f.player(b)->entity_id);
  EXPECT_EQ(id_of_name(f.room, "c"), std::nullopt) << "kicked players are not live";
  // A lookup by name folds case, but a kick by name must match exactly and returns how many
  // players it kicked. The two cannot be swapped for one another.
  EXPECT_EQ(kick_by_name(f.room, "B", "走"), 0u) << "kick_by_name does not fold case";
  EXPECT_FALSE(f.player(b)->leaving);
  EXPECT_EQ(kick_by_name(f.room, "b", "走"), 1u);
  EXPECT_TRUE(f.player(b)->leaving);
}

TEST(RoomPlayers, SlowPlayersHaveMoreThan4096Frames) {
  RoomFixture f;
  const std::uint32_t at_limit = f.add();
  const std::uint32_t over = f.add({.joined = false});
  const std::uint32_t leaving = f.add();
  // A Frame is a shared pointer, so the thousands of queue entries below all refer to one small
  // buffer.
  const Frame frame = std::make_shared<const Bytes>(Bytes{1, 8});
  f.player(at_limit)->send_queue.assign(4096, frame);
  // The limit itself is still allowed: 4096 queued frames pass and 4097 count as slow. Not having
  // joined gives no exemption, whereas the leaving player is skipped in spite of its 5000 frames.
  f.player(over)->send_queue.assign(4097, frame);
  f.player(leaving)->send_queue.assign(5000, frame);
  f.player(leaving)->leaving = true;
  EXPECT_EQ(slow_players(f.room), std::vector<std::uint32_t>{over});
}

TEST(RoomPlayers, SyncPlayerPositionForgetsTheFall) {
  RoomFixture f;
  const std::uint32_t id = f.add();
  Entity* entity = f.entity(id);
  // The fall record is keyed by entity id and lives in the world, apart from the player. The sync
  // has to erase it and also copy the entity's position into last_pos, so that a position set
  // directly on the entity does not disagree with either.
  f.room.world.fall_start[entity->id] = 90.0F;
  entity->pos = {100.5F, 70.0F, -3.5F};
  sync_player_position(f.room, entity->id);
  EXPECT_FALSE(f.room.world.fall_start.contains(entity->id));
  EXPECT_EQ(f.player(id)->last_pos, entity->pos);
}

TEST(RoomPlayers, ChunkEditsListTheColumnsCells) {
  RoomFixture f;
  // The cell at x 17 lies in chunk 1 at local x 1, and the index is y * 256 + z * 16 + x, so it
  // becomes 5 * 256 + 3 * 16 + 1 = 1329. The snow at y 2 gets 512 and is listed first although it
  // was set second: the list follows the index, not the order of the edits.
  set_block(f.room.world, 17, 5, 3, kBlockStone, 0);
  set_block(f.room.world, 16, 2, 0, kBlockSnowLayer, 3);
  EXPECT_EQ(chunk_edits(f.room.world, 1, 0),
            (std::vector<ChunkCell>{{2 * 256 + 0, kBlockSnowLayer, 3}, {5 * 256 + 3 * 16 + 1, kBlockStone, 0}}));
  EXPECT_TRUE(chunk_edits(f.room.world, 0, 0).empty());
}

TEST(RoomPlayers, SanitizeTextDropsControlsAndKeepsTheBudget) {
  const std::string letters(600, 'x');
  // The budget counts UTF-8 bytes, but the cut falls between characters. Each of the Chinese
  // characters here takes 3 bytes, so a budget of 8 keeps two of them (6 bytes) and drops the
  // third, which would need 9. The first literal is split in two because "\x07b" would be read as
  // one longer hex escape.
  struct Case {
    std::string text;
    std::size_t budget;
    std::string expected;
  } cases[] = {
      {"a\x07" "b", 512, "ab"},
      {"石头块", 8, "石头"},
      {letters, 512, std::string(512, 'x')},
      {"a\u0085b\u009f\x7f" "c\n", 512, "abc"},
      {"ab石c", 4, "ab"},  // nothing after the first character that does not fit
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_text(c.text, c.budget), c.expected) << c.text.substr(0, 20);
}

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------

TEST(RoomSending, BroadcastReachesLivePlayersEncodedPerVersion) {
  RoomFixture f;
  const std::uint32_t v1 = f.add({.version = 1});
  const std::uint32_t v3 = f.add({.version = 3});
  const std::uint32_t v4 = f.add({.version = 4});
  const std::uint32_t v6a = f.add();
  const std::uint32_t v6b = f.add();
  // The last three players cover the ways to be passed over by a broadcast: no version and not
  // joined, a version but not joined, and joined but leaving.
  const std::uint32_t no_preamble = f.add({.version = 0, .joined = false});
  const std::uint32_t handshaking = f.add({.joined = false});
  const std::uint32_t leaving = f.add();
  f.player(leaving)->leaving = true;

  const msg::SetBlock change{.x = 1, .y = 2, .z = 3, .id = kBlockStone, .data = 0};
  broadcast(f.room, change);
  broadcast_weather(f.room);
  // Fixing the weather between the two calls makes the two Weather messages differ, so the
  // expected list also proves their order.
  f.room.world.fixed_weather = Weather{.intensity = 1, .precip = Precip::Snow, .thunder = true};
  broadcast_weather(f.room);
  broadcast_notice(f.room, "通知");

  // Players of one version share the very same bytes, and so do all versions where the
  // frame does not depend on the version.
  EXPECT_EQ(f.player(v6a)->send_queue.front(), f.player(v6b)->send_queue.front());
  EXPECT_EQ(f.player(v1)->send_queue.front(), f.player(v6a)->send_queue.front());

  const msg::Chat notice{.from = 0, .text = "通知"};
  const std::vector<Message> old{change, notice};
  // Versions 1 and 3 get no Weather message at all, while version 4 and up get both. The messages
  // around them still arrive in order.
  const std::vector<Message> modern{change, msg::Weather{3, false}, msg::Weather{2, true}, notice};
  EXPECT_EQ(f.take(v1), old);
  EXPECT_EQ(f.take(v3), old);
  EXPECT_EQ(f.take(v4), modern);
  EXPECT_EQ(f.take(v6a), modern);
  EXPECT_EQ(f.take(v6b), modern);
  for (const std::uint32_t id : {no_preamble, handshaking, leaving}) EXPECT_TRUE(f.take(id).empty()) << id;
}

TEST(RoomSending, AFrameThatDependsOnTheVersionIsEncodedPerVersion) {
  RoomFixture f;
  // The order matters below: indexes 0, 1 and 2 hold the versions of the same number, index 3
  // holds the fixture's default version, 6, and index 4 holds version 9.
  const std::uint32_t ids[] = {f.add({.version = 0, .joined = false}), f.add({.version = 1}), f.add({.version = 2}),
                               f.add(), f.add({.version = 9})};
  msg::Welcome welcome;
  welcome.id = 7;
  welcome.name = "a";
  const Message message = welcome;
  // One Outgoing serves all five deliveries. The pointer comparisons that follow can therefore
  // show which versions share an encoding and which get one of their own.
  Outgoing out(message);
  for (const std::uint32_t id : ids) EXPECT_TRUE(out.deliver(*f.player(id)));
  const auto frame_of = [&](std::size_t i) { return f.player(ids[i])->send_queue.front(); };
  EXPECT_EQ(frame_of(0), frame_of(1)) << "version 0 reads like 1";
  EXPECT_NE(frame_of(1), frame_of(2));
  EXPECT_NE(frame_of(2), frame_of(3));
  EXPECT_EQ(frame_of(3), frame_of(4)) << "versions above 6 read like 6";
  // Here the frames are dereferenced, so the bytes themselves are compared with a fresh encoding.
  // Version 6 sits at index 3; versions 1 and 2 match their index.
  for (const std::uint32_t version : {1u, 2u, 6u}) {
    EXPECT_EQ(*frame_of(version == 6 ? 3 : version), encode_message(message, version)) << version;
  }
}

TEST(RoomSending, SendToReachesAnyRecordTheVersionKnows) {
  RoomFixture f;
  const std::uint32_t v3 = f.add({.version = 3});
  const std::uint32_t handshaking = f.add({.version = 9, .joined = false});
  // This player is neither joined nor staying, yet it receives the Deny below. A direct send
  // ignores both states, which lets a refused connection still be told why.
  f.player(handshaking)->leaving = true;
  // Version 3 knows neither Weather nor Chill, so both sends are dropped without an error and the
  // queue stays empty.
  send_to(f.room, v3, msg::Weather{1, false});
  send_to(f.room, v3, msg::Chill{.id = 1, .ticks = 5});
  EXPECT_TRUE(f.take(v3).empty());
  send_deny(f.room, handshaking, "版本对不上");
  send_to(f.room, 999, msg::Time{5});
  EXPECT_EQ(f.take(handshaking), std::vector<Message>{msg::Deny{"版本对不上"}});

  // Repeated refusals are not merged: each call queues a message and raises the counter, even for
  // the same player and text.
  refuse_join(f.room, v3, "满了");
  refuse_join(f.room, v3, "满了");
  EXPECT_EQ(f.room.refused_count, 2u);
  EXPECT_EQ(f.take(v3).size(), 2u);
}

TEST(RoomSending, HostSayReachesJoinedPlayersAndLogsTheTrimmedText) {
  RoomFixture f;
  const std::uint32_t joined = f.add();
  const std::uint32_t leaving = f.add();
  const std::uint32_t handshaking = f.add({.joined = false});
  kick_player(f.room, leaving, "走");
  f.clear_queues();
  f.room.events.clear();

  // The ideographic space U+3000 counts as white space, like the tab. The text trims down to
  // nothing, and then neither a message nor an event is made.
  host_say(f.room, " \u3000\t ");
  EXPECT_TRUE(f.room.events.empty());
  EXPECT_TRUE(f.take(joined).empty());

  host_say(f.room, "  开饭了 ");
  const std::vector<Message> said{msg::Chat{.from = 0, .text = "开饭了"}};
  EXPECT_EQ(f.take(joined), said);
  // The kicked player hears the host as long as its record exists, so host_say picks its listeners
  // by joined state and does not leave out leaving players as broadcast does.
  EXPECT_EQ(f.take(leaving), said);
  EXPECT_TRUE(f.take(handshaking).empty());
  EXPECT_EQ(f.room.events, (std::vector<Event>{{EventKind::Chat, kHostPlayerId, "房主", "开饭了"}}));
}

TEST(RoomSending, KickingTwiceKicksOnce) {
  RoomFixture f;
  const std::uint32_t id = f.add({.seat = 'd'});
  kick_player(f.room, id, "请出去");
  // The second kick finds the player already leaving and does nothing. The first reason stands,
  // and one event and one Kick message remain. An unknown id is ignored in the same way.
  kick_player(f.room, id, "再请");
  kick_player(f.room, 999, "没人");
  EXPECT_TRUE(f.player(id)->leaving);
  EXPECT_EQ(f.room.events, (std::vector<Event>{{EventKind::Left, id, "d", "请出去"}}));
  // The broadcast skips the leaving player, while the direct send reaches it. That is why Time 8
  // follows the Kick in the queue and Time 7 is absent.
  broadcast(f.room, msg::Time{7});
  send_to(f.room, id, msg::Time{8});
  EXPECT_EQ(f.take(id), (std::vector<Message>{msg::Kick{"请出去"}, msg::Time{8}}));
}

TEST(RoomSending, TheFortiethStrikeKicks) {
  RoomFixture f;
  const std::uint32_t id = f.add();
  // Strikes 1 to 39 queue one Deny each and nothing more, so a player just below the limit is
  // still in the room and the event log is empty.
  for (int i = 0; i < 39; ++i) add_strike(f.room, id, "走太快");
  EXPECT_EQ(f.take(id).size(), 39u);
  EXPECT_FALSE(f.player(id)->leaving);
  EXPECT_TRUE(f.room.events.empty());

  add_strike(f.room, id, "走太快");
  // The fortieth strike queues its own Deny first and the Kick after it, so the player reads the
  // last complaint before the message that sends it out.
  EXPECT_EQ(f.take(id), (std::vector<Message>{msg::Deny{"走太快"}, msg::Kick{"乱发请求，先请你出去"}}));
  EXPECT_TRUE(f.player(id)->leaving);
  EXPECT_EQ(f.room.events.size(), 1u);

  // Strikes go on counting after the kick, up to 41 here, and each still gets its Deny. The kick
  // is not repeated because the player is already leaving.
  add_strike(f.room, id, "走太快");
  EXPECT_EQ(f.take(id), std::vector<Message>{msg::Deny{"走太快"}});
  EXPECT_EQ(f.player(id)->strikes, 41u);
  EXPECT_EQ(f.room.events.size(), 1u);
}

// ---------------------------------------------------------------------------
// Effects and entity announcement
// ---------------------------------------------------------------------------

TEST(RoomEffects, TheQueueKeepsTheNewest24) {
  World world;
  // The 25 records carry the amounts 0 to 24. The queue holds 24, so the last push drops amount 0
  // from the front and leaves 1 to 24.
  for (std::int16_t i = 0; i < 25; ++i) {
    FxRecord record;
    record.kind = FxRecord::Hurt;
    record.amount = i;
    push_fx(world, record);
  }
  ASSERT_EQ(world.fx_queue.size(), kMaxFx);
  EXPECT_EQ(world.fx_queue.front().amount, 1);
  EXPECT_EQ(world.fx_queue.back().amount, 24);
}

TEST(RoomEffects, SyncEntityAnnouncesOnceThenMoves) {
  RoomFixture f;
  const std::uint32_t mover = f.add();
  const std::uint32_t watcher = f.add({.version = 1});
  const std::uint32_t handshaking = f.add({.joined = false});
  Entity* entity = f.entity(mover);
  entity->pos = {3.0F, 65.0F, 4.0F};
  entity->hp = 12;
  // The expected move is filled in by hand instead of with move_entity_of, so the position and hp
  // are checked without relying on that helper.
  msg::MoveEntity move;
  move.id = entity->id;
  move.pos = entity->pos;
  move.hp = 12;

  // The last argument names the player to leave out. The mover hears nothing of its own move, and
  // the watcher, who has not been told of the entity yet, gets AddEntity before the move that
  // refers to it.
  sync_entity(f.room, entity->id, mover);
  const auto first = f.take(watcher);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(std::get<msg::AddEntity>(first[0]).entity.id, entity->id);
  EXPECT_EQ(first[1], Message{move});
  EXPECT_TRUE(f.take(mover).empty());
  EXPECT_TRUE(f.take(handshaking).empty());

  sync_entity(f.room, entity->id, mover);
  EXPECT_EQ(f.take(watcher), std::vector<Message>{move});

  // The id is copied before the list is cleared, because the entity pointer dangles afterwards.
  // With no entity behind the id, sync_entity sends RemoveEntity instead, this time to the mover,
  // since the watcher is the one left out.
  const std::uint32_t gone = entity->id;
  f.room.world.entities.clear();
  sync_entity(f.room, gone, watcher);
  EXPECT_EQ(f.take(mover), std::vector<Message>{msg::RemoveEntity{gone}});
  EXPECT_TRUE(f.take(watcher).empty());
}

// Once the tick's sync has told the players about an entity, announcing it sends them only
// its move; a player that joined since, and an entity the sync has not seen yet, still get
// AddEntity first.
TEST(RoomEffects, SyncEntityAfterTheTickSyncAddsOnlyWhatAPlayerMayNotKnow) {
  RoomFixture f;
  const std::uint32_t mover = f.add();
  const std::uint32_t watcher = f.add();
  // The tick's sync tells both players about the entities present. Its frames are cleared so that
  // the next check sees the move alone.
  entity_sync(f.room);
  f.clear_queues();
  f.entity(mover)->pos.x += 1.0F;
  const msg::MoveEntity move = move_entity_of(*f.entity(mover));
  sync_entity(f.room, move.id, mover);
  EXPECT_EQ(f.take(watcher), std::vector<Message>{move});

  const std::uint32_t late = f.add();
  // This call passes the entity itself instead of its id, and the same rule holds. The outcome is
  // decided per player: the late one gets AddEntity and the move, the watcher the move alone.
  sync_entity(f.room, *f.entity(mover), mover);
  const auto late_heard = f.take(late);
  ASSERT_EQ(late_heard.size(), 2u);
  EXPECT_EQ(std::get<msg::AddEntity>(late_heard[0]).entity.id, move.id);
  EXPECT_EQ(late_heard[1], Message{move});
  EXPECT_EQ(f.take(watcher), std::vector<Message>{move});

  Entity pig = new_mob(MobKind::Pig, {2.5F, 64.0F, 2.5F});
  // The pig is put straight into the world with a fresh id, so no sync has announced it and
  // neither listener can know it.
  pig.id = f.room.world.next_entity_id++;
  f.room.world.entities.push_back(pig);
  const msg::MoveEntity pig_move = move_entity_of(pig);
  sync_entity(f.room, pig.id, mover);
  EXPECT_TRUE(f.take(mover).empty());
  for (const std::uint32_t player : {watcher, late}) {
    const auto heard = f.take(player);
    ASSERT_EQ(heard.size(), 2u) << player;
    EXPECT_EQ(std::get<msg::AddEntity>(heard[0]).entity.id, pig.id);
    EXPECT_EQ(heard[1], Message{pig_move});
  }
  // The first call told both listeners about the pig, so the second needs no AddEntity, even
  // though entity_sync has still not run.
  sync_entity(f.room, pig.id, mover);
  EXPECT_EQ(f.take(watcher), std::vector<Message>{pig_move});
  EXPECT_EQ(f.take(late), std::vector<Message>{pig_move});
}

// ---------------------------------------------------------------------------
// Permissions
// ---------------------------------------------------------------------------

TEST(RoomPerms, TextOfBits) {
  // The value 15 is the four ordinary bits and has a word of its own. With the admin bit added
  // (31) every bit is spelled out, so that admin rights do not hide behind "全部". An unknown bit
  // adds no word: 32 alone gives an empty text, not the text for 0.
  EXPECT_EQ(perms_text(15), "全部");
  EXPECT_EQ(perms_text(31), "挖放·合成·说话·睡觉·管理");
  EXPECT_EQ(perms_text(16), "管理");
  EXPECT_EQ(perms_text(5), "挖放·说话");
  EXPECT_EQ(perms_text(0), "什么都不能干");
  EXPECT_EQ(perms_text(32), "");
  EXPECT_EQ(perms_text(32 | 2), "合成");
}

TEST(RoomPerms, ParsePerms) {
  // Words are split at spaces, commas, semicolons and bars, but not at tabs, so "build\tchat" is
  // one unknown word. One unknown word refuses the whole text. A "none" clears the words before
  // it, which is why "build none chat" leaves just chat, 4. Separators alone mean no permissions,
  // 0, while an empty or blank text is no answer at all.
  struct Case {
    const char* text;
    std::optional<Perms> expected;
  } cases[] = {
      {"  ALL ", 15},       {"  ALL  ", 15},     {"\u3000全部\u3000", 15}, {"全部", 15},
      {"None", 0},          {"无", 0},           {",;|", 0},               {"build chat", 5},
      {"build,,chat", 5},   {"build none chat", 4}, {"all|admin", 31},     {"挖放;管理", 17},
      {"Build", 1},         {"BUILD", 1},        {"build\tchat", {}},      {"", {}},
      {"   ", {}},          {"fly", {}},         {"build fly", {}},        {"build,fly", {}},
      {"buildchat", {}},    {"buil", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_perms(c.text), c.expected) << c.text;
}

TEST(RoomPerms, PermNameIsOneWholeWord) {
  EXPECT_EQ(parse_perm_name("SLEEP"), kPermSleep);
  EXPECT_EQ(parse_perm_name("ADMIN"), kPermAdmin);
  EXPECT_EQ(parse_perm_name("睡觉"), kPermSleep);
  // Unlike parse_perms, this lookup does not trim. It also refuses "all", because that stands for
  // several bits and the result must be a single one.
  EXPECT_EQ(parse_perm_name(" sleep"), std::nullopt);
  EXPECT_EQ(parse_perm_name(" build"), std::nullopt);
  EXPECT_EQ(parse_perm_name("all"), std::nullopt);
}

TEST(RoomPerms, CheckPermDeniesWithTheBitsWord) {
  RoomFixture f;
  const std::uint32_t id = f.add();
  EXPECT_TRUE(check_perm(f.room, id, kPermBuild));
  EXPECT_FALSE(check_perm(f.room, id, kPermAdmin));
  EXPECT_EQ(f.take(id), std::vector<Message>{msg::Deny{"房主没给你「管理」的权限。"}});
  // An unknown id has the bits of a new connection: build passes, admin does not.
  EXPECT_TRUE(check_perm(f.room, 999, kPermBuild));
  EXPECT_FALSE(check_perm(f.room, 999, kPermAdmin));
  EXPECT_TRUE(f.take(id).empty());
}

TEST(RoomPerms, StoreAndApply) {
  RoomFixture f(3);
  // The default is set before the player is added. It stands for build, craft and chat: 1 + 2 + 4.
  f.room.default_perms = 7;
  const std::uint32_t a = f.add({.seat = 'a'});

  // Seat b has no holder, so the value goes into perm_map and the seat itself keeps 0. There is no
  // player to change either, hence apply_perms returns false and sends nothing.
  store_perm(f.room, "b", 31);
  EXPECT_FALSE(f.room.seats[1].taken);
  EXPECT_EQ(f.room.seats[1].perms, 0);
  EXPECT_EQ(f.room.perm_map.at("b"), 31);
  EXPECT_FALSE(apply_perms(f.room, "b"));
  EXPECT_TRUE(f.take(a).empty());

  // For a taken seat, store_perm updates the seat along with the map. Bringing the bits to the
  // player and telling them is the separate step done by apply_perms.
  store_perm(f.room, "a", 31);
  EXPECT_EQ(f.room.seats[0].perms, 31);
  EXPECT_TRUE(apply_perms(f.room, "a"));
  EXPECT_EQ(f.player(a)->perms, 31);
  EXPECT_EQ(f.take(a), std::vector<Message>{msg::Deny{"房主把你这一位的权限改成了：挖放·合成·说话·睡觉·管理。"}});

  f.room.perm_map.erase("a");
  EXPECT_TRUE(apply_perms(f.room, "a"));
  EXPECT_EQ(f.player(a)->perms, 7) << "falls back to the default";

  // A taken seat is listed with the bits held in the seat, so a shows 31 although its player has
  // just gone back to 7. A free seat is listed with the default, so b shows 7 although the map
  // holds 31 for it.
  const auto roster = slot_roster(f.room);
  EXPECT_EQ(roster, (std::vector<SeatRosterEntry>{{"a", 31, true}, {"b", 7, false}, {"c", 7, false}}));
}

// ---------------------------------------------------------------------------
// Bans
// ---------------------------------------------------------------------------

TEST(RoomBans, TheFiveTextShapesRoundTrip) {
  struct Case {
    const char* text;
    BanEntry entry;
  } cases[] = {
      {"bob|griefing|2400", {"bob", "griefing", std::nullopt, 2400}},
      {"bob|griefing", {"bob", "griefing", std::nullopt, std::nullopt}},
      {"bob||1200", {"bob", "", std::nullopt, 1200}},
      {"bob|||10.0.0.5", {"bob", "", "10.0.0.5", std::nullopt}},
      {"bob|刷屏|30|10.0.0.5", {"bob", "刷屏", "10.0.0.5", 30}},
      {"bob", {"bob", "", std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_ban_entry(c.text), c.entry) << c.text;
    EXPECT_EQ(format_ban_entry(c.entry), c.text);
  }
}

TEST(RoomBans, ParsingNormalisesAndRefuses) {
  EXPECT_EQ(format_ban_entry(*parse_ban_entry("  BoB\u3000 ")), "bob");
  EXPECT_EQ(parse_ban_entry("|griefing"), std::nullopt);
  EXPECT_EQ(parse_ban_entry(" |x|5"), std::nullopt);
  // Blanks around the address are trimmed, and a fifth field is ignored instead of spoiling the
  // entry.
  EXPECT_EQ(parse_ban_entry("bob|x|5| 10.0.0.5 |more"), (BanEntry{"bob", "x", "10.0.0.5", 5}));
  // A tick count that cannot be used does not refuse the entry; it turns the ban into one without
  // an end. That covers zero, a negative number, a bare sign, trailing letters and 4294967296,
  // which is one more than 32 bits hold.
  for (const char* ticks : {"0", "-5", "4294967296", "+", "12a", ""}) {
    EXPECT_EQ(parse_ban_entry(std::string("bob|x|") + ticks)->ticks_left, std::nullopt) << ticks;
  }
  EXPECT_EQ(parse_ban_entry("bob|x| +30 ")->ticks_left, 30u);
  EXPECT_EQ(parse_ban_entry("bob|x|4294967295")->ticks_left, 4294967295u);

  // The reason is cut at 60 characters, not bytes. Sixty of these take 180 bytes and are kept
  // whole, and the sixty-first is dropped.
  const std::string cjk = [] {
    std::string text;
    for (int i = 0; i < 60; ++i) text += "封";
    return text;
  }();
  EXPECT_EQ(parse_ban_entry("bob|" + std::string(70, 'r'))->reason, std::string(60, 'r'));
  EXPECT_EQ(parse_ban_entry("bob|" + cjk + "封")->reason, cjk);
}

TEST(RoomBans, SeparatorsNeverReachTheBannedLine) {
  BanList bans;
  // Commas, semicolons and bars separate entries or fields in the text form. A name or address
  // that contains one is refused, because changing it would ban someone else. In a reason they are
  // turned into spaces, so the ban still goes through.
  EXPECT_FALSE(add_ban(bans, "a,b", "", false, 0, ""));
  EXPECT_FALSE(add_ban(bans, "a;b", "", false, 0, ""));
  EXPECT_FALSE(add_ban(bans, "c", "", false, 0, "1.2.3.4|x"));
  ASSERT_TRUE(add_ban(bans, " C ", "  刷屏,骂人;还|捣乱\n ", true, 600, " 10.0.0.9 "));
  const BanEntry expected{"c", "刷屏 骂人 还 捣乱", "10.0.0.9", 600};
  EXPECT_EQ(bans.entries(), std::vector{expected});
  EXPECT_EQ(parse_ban_entry(format_ban_entry(bans[0])), expected);
  EXPECT_EQ(parse_ban_entry("a,b"), std::nullopt);
  // Written without a reason, a name with white space inside would read back as two names.
  EXPECT_FALSE(add_ban(bans, "a b", "x", false, 0, ""));
  EXPECT_EQ(parse_ban_entry("a\u3000b|x"), std::nullopt);

  // A reason whose 60-character cut ends on white space is stored without it, so the entry
  // still reads back as itself.
  for (const char* tail : {" ", "\u3000"}) {
    BanList cut;
    // The 59 letters put the white space at character 60, the last one the cut keeps. Trimming
    // before the cut is therefore not enough: add_ban, and parse_ban_entry below, must trim again
    // after it.
    ASSERT_TRUE(add_ban(cut, "d", std::string(59, 'r') + tail + "more", true, 30, ""));
    EXPECT_EQ(cut[0].reason, std::string(59, 'r'));
    EXPECT_EQ(parse_ban_entry(format_ban_entry(cut[0])), cut[0]);
    EXPECT_EQ(parse_ban_entry("d|" + std::string(59, 'r') + tail + "more")->reason, std::string(59, 'r'));
  }
}

TEST(RoomBans, ListOperations) {
  BanList bans;
  EXPECT_TRUE(add_ban(bans, "b", "x", true, 0, ""));
  // The name is trimmed and lowercased before the duplicate check, so " B" meets the existing "b".
  // The older entry stays as it was.
  EXPECT_FALSE(add_ban(bans, " B", "again", false, 0, "")) << "one entry per name";
  EXPECT_FALSE(add_ban(bans, "  ", "x", false, 0, ""));
  EXPECT_TRUE(add_ban(bans, "c", "", false, 0, "10.0.0.5"));
  EXPECT_EQ(bans[0].ticks_left, std::nullopt) << "timed with 0 ticks is permanent";

  EXPECT_TRUE(is_banned(bans, " B "));
  EXPECT_FALSE(is_banned(bans, ""));
  EXPECT_EQ(find_ban(bans, "C")->address, "10.0.0.5");
  EXPECT_EQ(find_ban_by_address(bans, " 10.0.0.5")->name, "c");
  // The entry for b has no address. A search for the empty address must not match it, or a player
  // whose address is unknown would count as banned.
  EXPECT_EQ(find_ban_by_address(bans, ""), std::nullopt);
  EXPECT_FALSE(remove_ban(bans, "d"));
  EXPECT_FALSE(remove_ban(bans, ""));
  EXPECT_TRUE(remove_ban(bans, "B"));
  EXPECT_FALSE(is_banned(bans, "b"));
}

// The indexed list against a plain vector searched front to back: random adds, removals,
// changes in place and countdowns must leave the same entries in the same order and
// answer every lookup alike.
TEST(RoomBans, TheIndexAnswersLikeAPlainSearch) {
  // The fixed seed gives the same sequence on every run, so a failing step number can be
  // reproduced.
  std::mt19937 random(7);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::string names[] = {"a", "b", "c", "d", "e", "f"};
  const std::string addresses[] = {"", "10.0.0.1", "10.0.0.2"};
  BanList bans;
  std::vector<BanEntry> model;
  // Both lists of released names grow over the whole run and are not cleared between countdowns.
  // Comparing them checks the order of all releases so far, not just those of the last step.
  std::vector<std::string> released;
  std::vector<std::string> model_released;
  const auto model_find = [&](const std::string& name) -> BanEntry* {
    for (BanEntry& entry : model) {
      if (entry.name == name) return &entry;
    }
    return nullptr;
  };
  for (int step = 0; step < 4000; ++step) {
    const std::string& name = names[pick(std::size(names))];
    const std::string& address = addresses[pick(std::size(addresses))];
    const std::uint32_t ticks = static_cast<std::uint32_t>(pick(4));
    switch (pick(4)) {
      case 0: {
        // The ban is marked as timed even when ticks is 0, which makes it permanent. The model
        // below therefore stores no tick count in that case.
        const bool added = add_ban(bans, name, "r", true, ticks, address);
        EXPECT_EQ(added, model_find(name) == nullptr);
        if (added) {
          model.push_back({name, "r", address.empty() ? std::nullopt : std::optional(address),
                           ticks == 0 ? std::nullopt : std::optional(ticks)});
        }
        break;
      }
      case 1:
        // The erase_if inside the expectation also removes the entry from the model, so this one
        // line changes both sides and compares their answers.
        EXPECT_EQ(remove_ban(bans, name), std::erase_if(model, [&](const BanEntry& e) { return e.name == name; }) > 0);
        break;
      case 2: {
        // Replacing keeps the entry's place in the list but may change or clear its address and
        // drops its countdown. An index by address has to follow such a change, which the address
        // lookups after each step check.
        const BanEntry changed{name, "s", address.empty() ? std::nullopt : std::optional(address), std::nullopt};
        BanEntry* slot = model_find(name);
        EXPECT_EQ(bans.replace(changed), slot != nullptr);
        if (slot != nullptr) *slot = changed;
        break;
      }
      default:
        bans.count_down(released);
        for (BanEntry& entry : model) {
          // The count is lowered first and tested afterwards, so a ban with 1 tick left ends at
          // the next countdown. Permanent bans hold no value and are passed over, both here and in
          // the erase below, where an empty optional does not equal 0.
          if (entry.ticks_left && --*entry.ticks_left == 0) model_released.push_back(entry.name);
        }
        std::erase_if(model, [](const BanEntry& e) { return e.ticks_left == 0u; });
        break;
    }
    // ASSERT stops the test at the first step where the two differ. Later steps would only repeat
    // the same difference.
    ASSERT_EQ(bans.entries(), model) << "step " << step;
    ASSERT_EQ(released, model_released);
    for (const std::string& each : names) {
      const BanEntry* expected = model_find(each);
      ASSERT_EQ(find_ban(bans, each), expected ? std::optional(*expected) : std::nullopt);
    }
    for (const std::string& each : addresses) {
      // With six names and two real addresses, several bans often share one. The first in list
      // order must win, and when that one is removed the next must take its place.
      std::optional<BanEntry> expected;
      for (const BanEntry& entry : model) {
        if (!each.empty() && entry.address == each) {
          expected = entry;
          break;
        }
      }
      ASSERT_EQ(find_ban_by_address(bans, each), expected);
    }
  }
}

// Loading a huge `banned=` list costs time in proportion to its length: 120,000 entries
// load and are looked up well within a second (a quadratic load took many seconds).
TEST(RoomBans, ManyBansLoadQuickly) {
  constexpr std::uint32_t kCount = 120000;
  std::vector<std::string> texts;
  texts.reserve(kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    // The last two address parts cover 65536 values, fewer than the 120,000 entries, so addresses
    // repeat: entries 10 and 65546 both get 10.0.0.10. The tick count is i + 1 so that the first
    // entry does not get 0.
    texts.push_back("player" + std::to_string(i) + "|刷屏|" + std::to_string(i + 1) + "|10.0." +
                    std::to_string(i / 256 % 256) + "." + std::to_string(i % 256));
  }
  // The clock starts after the texts are built, so the bound covers parsing, adding, lookups and
  // removals but not the making of the input.
  const auto start = std::chrono::steady_clock::now();
  BanList bans;
  for (const std::string& text : texts) ASSERT_TRUE(bans.append(*parse_ban_entry(text)));
  for (std::uint32_t i = 0; i < kCount; i += 7) ASSERT_TRUE(is_banned(bans, "Player" + std::to_string(i)));
  // These removals hit the front of a list of 120,000, the worst place for storage that shifts
  // what follows. They also make player10 the first entry, which the checks below rely on.
  for (std::uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(remove_ban(bans, "player" + std::to_string(i)));
  ASSERT_EQ(find_ban_by_address(bans, "10.0.0.10")->name, "player10");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(bans.size(), kCount - 10);
  EXPECT_EQ(bans.front().name, "player10");
  EXPECT_LT(elapsed, testing::kQuickBound);
}

TEST(RoomBans, TimeLeftAndNotice) {
  // A minute is 1200 ticks and a part of one is rounded up, so 1200 reads as 1 minute and 1201 as
  // 2. The largest count gives 3579139.4, shown as 3579140; adding 1199 before the division would
  // overflow 32 bits there.
  struct Case {
    std::optional<std::uint32_t> ticks;
    const char* text;
  } cases[] = {
      {std::nullopt, "永久"},  {0, "马上到期"},         {1, "还剩 1 分钟"},
      {1200, "还剩 1 分钟"},   {1201, "还剩 2 分钟"},   {4294967295u, "还剩 3579140 分钟"},
  };
  for (const Case& c : cases) EXPECT_EQ(ban_time_left_text(c.ticks), c.text);
  EXPECT_EQ(ban_notice({"b", "", std::nullopt, std::nullopt}), "你被这台服务器封了");
  EXPECT_EQ(ban_notice({"b", "刷屏", std::nullopt, 2400}), "你被这台服务器封了（还剩 2 分钟）：刷屏");
  EXPECT_EQ(ban_notice({"b", "刷屏", std::nullopt, std::nullopt}), "你被这台服务器封了：刷屏");
  EXPECT_EQ(ban_notice_plain(), "你被这台服务器封了");
}

// ---------------------------------------------------------------------------
// Aiming and reach
// ---------------------------------------------------------------------------

constexpr float kHalfPi = std::numbers::pi_v<float> / 2;

TEST(RoomAim, ReachIsMeasuredFromTheFixedEye) {
  RoomFixture f;
  const std::uint32_t id = f.add({.pos = {0.5F, 64.0F, 0.5F}});
  // The eye is 1.62 above the feet, at y 65.62, and reach is measured to the centre of the cell.
  // Cell 71 is 5.88 away and within the limit of 6.5; cell 72 is 6.88 away.
  EXPECT_TRUE(within_reach(f.room, id, 0, 71, 0));
  EXPECT_FALSE(within_reach(f.room, id, 0, 72, 0));

  // Exactly 6.5 along x (the eye is at the cell centre's height and z) is still in reach.
  Entity* entity = f.entity(id);
  entity->pos = {0.0F, 0.0F, 0.5F};
  entity->pos.y = 64.5F - 1.62F;
  // Taking 1.62 off and adding it back could round to a neighbouring float. The boundary check
  // below is exact only if the eye is at 64.5 precisely, so that is made certain first.
  ASSERT_EQ(reach_eye(*entity).y, 64.5F);
  EXPECT_TRUE(within_reach(f.room, id, 6, 64, 0));
  EXPECT_FALSE(within_reach(f.room, id, 7, 64, 0));
  // Any comparison with a NaN distance is false, so the test must be written such that a false
  // comparison means out of reach.
  entity->pos.x = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(within_reach(f.room, id, 0, 64, 0));
  EXPECT_FALSE(within_reach(f.room, 999, 0, 64, 0));
}

TEST(RoomAim, LookingDownFindsTheBlockUnderTheFeet) {
  RoomFixture f;
  const std::uint32_t id = f.add({.pos = {0.5F, 64.0F, 0.5F}});
  set_block(f.room.world, 0, 63, 0, kBlockStone, 0);
  f.entity(id)->pitch = -kHalfPi;
  const Vec3 down = look_direction(0, -kHalfPi);
  // Half pi has no exact float value, so the direction is only very nearly straight down and is
  // compared with a tolerance.
  EXPECT_NEAR(down.y, -1.0F, 1e-6F);
  EXPECT_NEAR(down.z, 0.0F, 1e-6F);
  EXPECT_EQ(aimed_block(f.room, id), (BlockPos{0, 63, 0}));
  // The aiming eye is not the reach eye: it sits at 0.85 of the body height of 1.8, which is 1.53
  // above the feet instead of 1.62. As the feet stand on the block's top face, 1.53 is also the
  // distance of the hit.
  const auto hit = raycast_block(f.room.world, aiming_eye(*f.entity(id)), {0, -1, 0});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->normal, (std::array<std::int8_t, 3>{0, 1, 0}));
  EXPECT_NEAR(hit->distance, 0.85F * 1.8F, 1e-5F);
}

TEST(RoomAim, RayCastHonoursBlockShapes) {
  World world;
  set_block(world, 2, 64, 0, kBlockTallGrass, 0);
  set_block(world, 3, 64, 0, kBlockStone, 0);
  set_block(world, 2, 60, 0, kBlockSnowLayer, 0);  // 0.125 high
  set_block(world, 3, 60, 0, kBlockStone, 0);
  set_block(world, 2, 50, 0, kBlockWater, 0);
  set_block(world, 3, 50, 0, kBlockLava, 0);
  set_block(world, 4, 50, 0, kBlockStone, 0);

  // Through the middle of the grass: the grass; past its inner box: the stone behind.
  auto hit = raycast_block(world, {0.5F, 64.5F, 0.5F}, {1, 0, 0});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->cell, (BlockPos{2, 64, 0}));
  EXPECT_NEAR(hit->distance, 2.1464F - 0.5F, 1e-5F);
  hit = raycast_block(world, {0.5F, 64.5F, 0.1F}, {1, 0, 0});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->cell, (BlockPos{3, 64, 0}));
  EXPECT_EQ(hit->normal, (std::array<std::int8_t, 3>{-1, 0, 0}));

  // Above the snow layer the ray goes on; into it, it hits with the box's own normal.
  hit = raycast_block(world, {0.5F, 60.5F, 0.5F}, {1, 0, 0});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->cell, (BlockPos{3, 60, 0}));
  hit = raycast_block(world, {2.5F, 62.0F, 0.5F}, {0, -1, 0});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->cell, (BlockPos{2, 60, 0}));
  EXPECT_EQ(hit->normal, (std::array<std::int8_t, 3>{0, 1, 0}));
  EXPECT_NEAR(hit->distance, 2.0F - 0.125F, 1e-5F);

  // Fluids never stop a ray.
  hit = raycast_block(world, {1.5F, 50.5F, 0.5F}, {1, 0, 0});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->cell, (BlockPos{4, 50, 0}));

  // Starting inside a solid block.
  hit = raycast_block(world, {3.5F, 64.5F, 0.5F}, {0, 1, 0});
  ASSERT_TRUE(hit);
  // The distance is 0 and the normal is all zeros, because the ray crossed no face on its way in.
  // Code that places a block against the hit face must expect this.
  EXPECT_EQ(*hit, (RayHit{{3, 64, 0}, 0.0F, {0, 0, 0}}));

  // Out of reach.
  EXPECT_FALSE(raycast_block(world, {-4.5F, 64.5F, 0.5F}, {1, 0, 0}));
}

TEST(RoomAim, RayCastTiesFavourZThenY) {
  World world;
  for (const BlockPos p : {BlockPos{1, 0, 0}, BlockPos{0, 1, 0}, BlockPos{0, 0, 1}}) {
    set_block(world, p.x, p.y, p.z, kBlockStone, 0);
  }
  const Vec3 centre{0.5F, 0.5F, 0.5F};
  // From the centre of the cell the ray meets the x and y borders at the same distance. The y step
  // goes first, so the block above is hit through its underside. With all three axes equal, z goes
  // first.
  auto hit = raycast_block(world, centre, {1, 1, 0});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->cell, (BlockPos{0, 1, 0}));
  EXPECT_EQ(hit->normal, (std::array<std::int8_t, 3>{0, -1, 0}));
  hit = raycast_block(world, centre, {1, 1, 1});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->cell, (BlockPos{0, 0, 1}));
}

TEST(RoomAim, DegenerateRaysHitNothing) {
  World world;
  // The start point lies inside this stone, where a proper ray would hit at distance 0. A miss
  // shows that the direction is checked before the starting cell is.
  set_block(world, 0, 0, 0, kBlockStone, 0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const Vec3 d : {Vec3{0, 0, 0}, Vec3{nan, 0, 1}, Vec3{inf, 0, 0}, Vec3{1e-9F, 0, 0}}) {
    EXPECT_FALSE(raycast_block(world, {0.5F, 0.5F, 0.5F}, d));
    EXPECT_FALSE(ray_box({0.5F, 0.5F, 0.5F}, d, {0, 0, 0}, {1, 1, 1}));
  }
  EXPECT_FALSE(raycast_block(world, {nan, 0.5F, 0.5F}, {1, 0, 0}));
}

TEST(RoomAim, RayBox) {
  const Vec3 lo{0, 0, 0};
  const Vec3 hi{1, 1, 1};
  EXPECT_EQ(ray_box({0.5F, 1.0F, 0.5F}, {0, 1, 0}, lo, hi), (BoxHit{0.0F, {0, 0, 0}})) << "on the surface";
  // The direction has length 2, yet the distance comes out as 2.0 and not 1.0: it is measured in
  // blocks, whatever the length of the direction.
  EXPECT_EQ(ray_box({-2, 0.5F, 0.5F}, {2, 0, 0}, lo, hi), (BoxHit{2.0F, {-1, 0, 0}}));
  EXPECT_EQ(ray_box({0.5F, 3, 0.5F}, {0, -1, 0}, lo, hi), (BoxHit{2.0F, {0, 1, 0}}));
  EXPECT_FALSE(ray_box({2, 0.5F, 0.5F}, {1, 0, 0}, lo, hi)) << "behind the origin";
  // This ray does not move along y, so there is no crossing to compute on that axis. Its start
  // must already lie between the two planes, and y 2 does not.
  EXPECT_FALSE(ray_box({-2, 2, 0.5F}, {1, 0, 0}, lo, hi)) << "parallel and outside";
}

TEST(RoomAim, AttackAimedPicksTheNearestLivingTarget) {
  RoomFixture f;
  const std::uint32_t shooter = f.add({.pos = {0.5F, 64.0F, 0.5F}});
  f.entity(shooter)->yaw = kHalfPi;  // looking along -x
  // The targets are placed 0.5 below this height and are 1.3 tall, so a level ray from the shooter
  // passes through them.
  const float eye_y = aiming_eye(*f.entity(shooter)).y;
  const auto add_entity = [&](EntityKind kind, float x, std::int16_t hp) {
    Entity entity;
    entity.id = f.room.world.next_entity_id++;
    entity.kind = kind;
    entity.pos = {x, eye_y - 0.5F, 0.5F};
    entity.width = 0.9F;
    entity.height = 1.3F;
    entity.hp = hp;
    f.room.world.entities.push_back(entity);
    return entity.id;
  };
  // The item and the dead pig are nearer than the sheep, so choosing purely by distance would
  // return one of them.
  add_entity(EntityKind::Item, -1.0F, 1);
  add_entity(EntityKind::of_mob(MobKind::Pig), -2.0F, 0);  // dead
  const std::uint32_t sheep = add_entity(EntityKind::of_mob(MobKind::Sheep), -3.5F, 8);
  // An exact tie goes to the entity that comes first in the list, so the cow must not replace the
  // sheep.
  add_entity(EntityKind::of_mob(MobKind::Cow), -3.5F, 8);  // same distance, later in the list
  add_entity(EntityKind::of_mob(MobKind::Zombie), -9.0F, 20);  // out of reach
  EXPECT_EQ(attack_aimed(f.room, shooter), sheep);

  // The stone's near face is at x -2, 2.5 from the eye at 0.5. The sheep's side is at -3.5 + 0.45
  // = -3.05, which is 3.55 away, so the block shields it.
  set_block(f.room.world, -3, floor_to<std::int32_t>(eye_y), 0, kBlockStone, 0);
  EXPECT_EQ(attack_aimed(f.room, shooter), std::nullopt) << "the block is nearer than the sheep";
  EXPECT_EQ(attack_aimed(f.room, 999), std::nullopt);
}

TEST(RoomAim, OverlapNeedsPositiveVolume) {
  RoomFixture f;
  const std::uint32_t id = f.add({.pos = {11.3F, 64.0F, 0.5F}});
  // The body is 1.8 tall with its feet at 64, so it reaches up to 65.8 and takes part of cells 64
  // and 65 but not of 66. Touching a face has no volume and does not count, or a player could not
  // stand on a block without overlapping it.
  EXPECT_TRUE(overlaps_player(f.room, id, 11, 64, 0));
  EXPECT_TRUE(overlaps_player(f.room, id, 11, 65, 0));
  EXPECT_FALSE(overlaps_player(f.room, id, 10, 64, 0));
  EXPECT_FALSE(overlaps_player(f.room, id, 11, 63, 0)) << "standing on it only touches";
  EXPECT_FALSE(overlaps_player(f.room, id, 11, 66, 0));
  EXPECT_FALSE(overlaps_player(f.room, 999, 11, 64, 0));
}

// ---------------------------------------------------------------------------
// Inventory operations
// ---------------------------------------------------------------------------

TEST(RoomInventory, GiveItemDropsTheOverflowAtTheFeet) {
  RoomFixture f;
  const std::uint32_t id = f.add({.pos = {4.5F, 70.0F, -2.5F}});
  Inventory& inventory = f.player(id)->inventory;
  for (std::size_t i = 0; i < kCarrySlots; ++i) inventory.s[i] = {kItemBread, 64, 0};
  // This slot is the one place with room: 20 of the 70 given bring it from 44 to 64, and the other
  // 50 become an item in the world.
  inventory.s[7] = {kBlockCobblestone, 44, 0};
  const std::uint32_t item_id = f.room.world.next_entity_id;

  give_item(f.room, id, {kBlockCobblestone, 70, 0});

  EXPECT_EQ(inventory.s[7].count, 64);
  // The two entities are the player's body and the dropped item, so the overflow came out as one
  // stack.
  ASSERT_EQ(f.room.world.entities.size(), 2u);
  const Entity& item = f.room.world.entities.back();
  EXPECT_EQ(item.id, item_id);
  EXPECT_EQ(f.room.world.next_entity_id, item_id + 1);
  EXPECT_EQ(item.kind, EntityKind::Item);
  EXPECT_EQ(item.stack, (Stack{kBlockCobblestone, 50, 0}));
  EXPECT_EQ(item.pos, (Vec3{4.5F, 70.5F, -2.5F}));
  EXPECT_EQ(item.vel, (Vec3{0, 0.2F, 0}));
  EXPECT_EQ(item.pickup_delay, 30u);
  EXPECT_EQ(item.width, 0.25F);
  EXPECT_EQ(item.height, 0.25F);
  EXPECT_EQ(item.hp, 1);
  EXPECT_TRUE(f.take(id).empty()) << "the caller sends the inventory";

  // Without a body there is no position to drop at, so the world's spawn takes its place, raised
  // by the same 0.5. The slots are filled first so that all 3 blocks overflow.
  const std::uint32_t bodiless = f.add({.with_entity = false});
  for (std::size_t i = 0; i < kCarrySlots; ++i) f.player(bodiless)->inventory.s[i] = {kItemBread, 64, 0};
  give_item(f.room, bodiless, {kBlockStone, 3, 0});
  const Vec3 spawn = f.room.world.spawn;
  EXPECT_EQ(f.room.world.entities.back().pos, (Vec3{spawn.x, spawn.y + 0.5F, spawn.z}));

  const std::size_t before = f.room.world.entities.size();
  give_item(f.room, 999, {kBlockStone, 3, 0});
  give_item(f.room, id, {kBlockStone, 0, 0});
  EXPECT_EQ(f.room.world.entities.size(), before);
}

TEST(RoomInventory, WearToolRules) {
  // The last number of a tool's stack is the uses left, counted down by one. At 1 the tool breaks
  // and the slot becomes empty. A value of 0 or one above the maximum is read as full, so the
  // sword of tier 2 goes to 131 from both. Food and blocks do not wear and stay as they are.
  struct Case {
    Stack held;
    Stack after;
  } cases[] = {
      {{tool_id(kToolPickaxe, 1), 1, 1}, {}},                                   // breaks
      {{tool_id(kToolSword, 2), 1, 0}, {tool_id(kToolSword, 2), 1, 131}},       // 0 counts as full
      {{tool_id(kToolSword, 2), 1, 999}, {tool_id(kToolSword, 2), 1, 131}},     // above full too
      {{kItemBread, 5, 0}, {kItemBread, 5, 0}},
      {{kBlockStone, 5, 0}, {kBlockStone, 5, 0}},
      {{kItemBow, 1, 384}, {kItemBow, 1, 383}},
      {{kItemShears, 1, 238}, {kItemShears, 1, 237}},
      {{kFirstArmor, 1, 60}, {kFirstArmor, 1, 59}},  // a helmet held in the hand wears too
      {{}, {}},
  };
  RoomFixture f;
  const std::uint32_t id = f.add();
  Inventory& inventory = f.player(id)->inventory;
  inventory.selected = 12;  // capped to slot 8
  for (const Case& c : cases) {
    inventory.s[8] = c.held;
    wear_tool(f.room, id);
    EXPECT_EQ(inventory.s[8], c.after) << c.held.id;
  }
}

TEST(RoomInventory, TakeHeldItemAndSnowballs) {
  RoomFixture f;
  const std::uint32_t id = f.add();
  Inventory& inventory = f.player(id)->inventory;
  inventory.selected = 2;
  inventory.s[2] = {kItemEgg, 1, 0};
  take_held_item(f.room, id);
  // Taking the last item must leave an empty Stack and not an egg with count 0, which would
  // compare as different from an empty slot.
  EXPECT_EQ(inventory.s[2], Stack{});
  inventory.s[2] = {kBlockDirt, 64, 0};
  take_held_item(f.room, id);
  EXPECT_EQ(inventory.s[2].count, 63);

  Inventory full;
  for (std::size_t i = 0; i < kCarrySlots; ++i) full.s[i] = {kBlockDirt, 64, 0};
  const Inventory before = full;
  // The function gets just the inventory and no room, so there is nowhere to drop what does not
  // fit. With every slot full the snowball is simply not given.
  give_snowballs(full);
  EXPECT_EQ(full, before);
  Inventory empty;
  give_snowballs(empty);
  EXPECT_EQ(empty.s[0], (Stack{kItemSnowball, 1, 0}));

  EXPECT_EQ(inventory_of(f.room, id), inventory);
  EXPECT_EQ(inventory_of(f.room, 999), std::nullopt);
  EXPECT_EQ(entity_of_player(f.room, id), f.player(id)->entity_id);
  EXPECT_EQ(entity_of_player(f.room, 999), std::nullopt);
  send_inventory(f.room, id);
  EXPECT_EQ(f.take(id), std::vector<Message>{msg::Inventory{inventory}});
}

}  // namespace
}  // namespace brelk
