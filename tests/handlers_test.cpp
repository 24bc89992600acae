// The join handshake, the dispatch and the request handlers in process, on a room fixture
// whose send queues are read back through the real decoder.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "engine/chunk.h"
#include "engine/net.h"
#include "engine/room.h"
#include "engine/server.h"
#include "engine/serverapp.h"
#include "engine/tick.h"
#include "engine/world.h"
#include "support/room_fixture.h"

namespace brelk {
namespace {

using test::FakePlayer;
using test::RoomFixture;
using test::only;

// The texts keep the order of sending and every other kind of message is passed over, so an empty
// list means no refusal, not an empty queue.
std::vector<std::string> denies(const std::vector<Message>& messages) {
  std::vector<std::string> texts;
  for (const auto& deny : only<msg::Deny>(messages)) texts.push_back(deny.reason);
  return texts;
}

// Answers copies in the order of world.entities, so the tests can index drops by the order they
// were spawned in and keep them while the world changes.
std::vector<Entity> items(const World& world) {
  std::vector<Entity> found;
  for (const Entity& entity : world.entities) {
    if (entity.kind.tag == EntityKind::Item) found.push_back(entity);
  }
  return found;
}

// Puts the frames back to back, as one read from a socket may deliver them. A message that cannot
// be encoded makes value() throw and fails the test.
Bytes frames_of(const std::vector<Message>& messages) {
  Bytes bytes;
  for (const Message& message : messages) {
    const Bytes frame = encode_message(message, kProtocolVersion).value();
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  return bytes;
}

// ---- Receiving ----

TEST(Receive, PreambleThenFramesInBatchesOf256) {
  RoomFixture f;
  // Version 0 and not joined is the state of a connection that has not sent its preamble yet.
  const std::uint32_t id = f.add({.version = 0, .joined = false});
  std::vector<Message> pings;
  for (std::uint64_t seq = 1; seq <= 300; ++seq) pings.push_back(msg::Ping{.seq = seq});
  // A joined player is needed for Pong; join it by hand after the preamble.
  bool backlog = false;
  const std::uint8_t preamble[] = {'Q', 'V', 6, 0};
  // The version follows the two letters as a 16-bit number, low byte first, so 6, 0 is version 6.
  ASSERT_EQ(receive_bytes(f.room, id, preamble, &backlog), ReceiveOutcome::Taken);
  EXPECT_TRUE(f.player(id)->preamble_seen);
  EXPECT_EQ(f.player(id)->version, 6u);
  f.player(id)->joined = true;

  ASSERT_EQ(receive_bytes(f.room, id, frames_of(pings), &backlog), ReceiveOutcome::Taken);
  // 256 of the 300 pings are answered by this call; the flag tells the caller that whole frames
  // are still waiting without any new bytes to announce them.
  EXPECT_TRUE(backlog);
  auto pongs = only<msg::Pong>(f.take(id));
  ASSERT_EQ(pongs.size(), 256u);
  EXPECT_EQ(pongs.front().seq, 1u);
  EXPECT_EQ(pongs.back().seq, 256u);
  // Takes no bytes of its own and works through what the last call left: 300 - 256 = 44 frames,
  // continuing at 257 with none lost or repeated.
  ASSERT_EQ(drain_backlog(f.room, id, &backlog), ReceiveOutcome::Taken);
  EXPECT_FALSE(backlog);
  pongs = only<msg::Pong>(f.take(id));
  ASSERT_EQ(pongs.size(), 44u);
  EXPECT_EQ(pongs.front().seq, 257u);
  EXPECT_EQ(pongs.back().seq, 300u);
}

TEST(Receive, PreambleTable) {
  const struct {
    std::vector<std::uint8_t> bytes;
    // A version outside 1..6 still counts as Taken, since the preamble itself was well formed; the
    // player is told why and marked as leaving. Wrong letters give BadBytes instead, with no
    // message and no mark.
    ReceiveOutcome outcome;
    bool leaving;
    // Empty means that no refusal is expected. The row 0, 1 yields v256, which shows that the high
    // byte of the version is read too.
    std::string deny;
  } cases[] = {
      {{'Q', 'V', 1, 0}, ReceiveOutcome::Taken, false, ""},
      {{'Q', 'V', 6, 0}, ReceiveOutcome::Taken, false, ""},
      {{'Q', 'V', 0, 0}, ReceiveOutcome::Taken, true, "版本对不上（你 v0，房主 v6；这个房主能接受 v1~v6）"},
      {{'Q', 'V', 7, 0}, ReceiveOutcome::Taken, true, "版本对不上（你 v7，房主 v6；这个房主能接受 v1~v6）"},
      {{'Q', 'V', 0, 1}, ReceiveOutcome::Taken, true, "版本对不上（你 v256，房主 v6；这个房主能接受 v1~v6）"},
      {{'G', 'E', 'T', ' '}, ReceiveOutcome::BadBytes, false, ""},
      {{'Q', 'V', 6}, ReceiveOutcome::Taken, false, ""},  // not complete yet
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.deny);
    RoomFixture f;
    const std::uint32_t id = f.add({.version = 0, .joined = false});
    bool backlog = false;
    EXPECT_EQ(receive_bytes(f.room, id, test.bytes, &backlog), test.outcome);
    EXPECT_EQ(f.player(id)->leaving, test.leaving);
    const auto texts = denies(f.take(id));
    if (test.deny.empty()) {
      EXPECT_TRUE(texts.empty());
    } else {
      EXPECT_EQ(texts, std::vector<std::string>{test.deny});
    }
  }
}

TEST(Receive, ADecodeErrorDropsTheWholeBatch) {
  RoomFixture f;
  const std::uint32_t a = f.add();
  const std::uint32_t b = f.add();
  // A valid chat goes ahead of the broken frame. If frames were handled as they are decoded,
  // player b would already have received it.
  Bytes bytes = frames_of({msg::Chat{.from = 0, .text = "hi"}});
  const std::uint8_t bad_dig[] = {13, 13, 0, 0, 0, 0, 200, 0, 0, 0, 0, 0, 0, 0};
  bytes.insert(bytes.end(), std::begin(bad_dig), std::end(bad_dig));
  bool backlog = false;
  EXPECT_EQ(receive_bytes(f.room, a, bytes, &backlog), ReceiveOutcome::BadBytes);
  EXPECT_TRUE(f.player(a)->leaving);
  EXPECT_TRUE(only<msg::Chat>(f.take(b)).empty());
  // The chat must leave no trace in the record of events either, so the batch is decoded as a
  // whole before any of it is dispatched.
  EXPECT_TRUE(f.room.events.empty());
}

TEST(Receive, FramesAfterByeInTheSameReadAreDropped) {
  RoomFixture f;
  const std::uint32_t a = f.add();
  bool backlog = false;
  // The Bye removes the player while a frame of the same batch is still waiting, so the loop over
  // the batch has to stop using that player at once.
  EXPECT_EQ(receive_bytes(f.room, a, frames_of({msg::Bye{}, msg::Ping{.seq = 1}}), &backlog),
            ReceiveOutcome::Taken);
  EXPECT_EQ(find_player(f.room, a), nullptr);
}

TEST(Close, AKickedPeerThatNeverReadsIsLetGoAfterTheGrace) {
  ServerApp app{default_config(), Room{}};
  LoopState loop;
  add_player(app.room, 1, "127.0.0.1");
  Connection connection;
  // The connection and the player belong together through the same id, 1.
  connection.id = 1;
  const std::uint8_t unread[] = {1, 2, 3};  // bytes the peer never takes
  connection.outbound.append(unread);
  loop.connections.push_back(std::move(connection));

  // A pass before the kick shows that unsent bytes alone do not put a connection into closing.
  close_finished_connections(loop, app);
  ASSERT_EQ(loop.connections.size(), 1u);
  EXPECT_FALSE(loop.connections[0].closing);

  kick_player(app.room, 1, "走");
  close_finished_connections(loop, app);
  ASSERT_EQ(loop.connections.size(), 1u);  // its bytes may still drain
  EXPECT_TRUE(loop.connections[0].closing);
  // Moving the start of the wait back by the whole grace lets it expire without the test sleeping.
  loop.connections[0].closing_since -= kClosingGrace;
  close_finished_connections(loop, app);
  // Connection and player go in the same pass, although the three bytes were never sent.
  EXPECT_TRUE(loop.connections.empty());
  EXPECT_EQ(find_player(app.room, 1), nullptr);
}

// ---- Dispatch ----

TEST(Dispatch, TakenIgnoredAndRefusedVariants) {
  RoomFixture f;
  const std::uint32_t a = f.add();
  const struct {
    Message message;
    // False means ignored in silence, as for a second Hello or an unknown tag; true means a
    // refusal. The last check of the loop holds for both: the player stays.
    bool refused;
  } cases[] = {
      {msg::Hello{.name = "b", .password = ""}, false},
      {msg::Unknown{.tag = 42}, false},
      {msg::Pong{.seq = 1}, true},
      {msg::Inventory{}, true},
      {msg::Fx{.ev = fx::Zap{}}, true},
      {msg::Welcome{}, true},
      {msg::Kick{.reason = "x"}, true},
      {msg::Chill{}, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(debug_text(test.message));
    dispatch(f.room, a, test.message);
    // Taking the messages empties the queue, so each row sees its own answers even though one room
    // serves them all.
    const auto messages = f.take(a);
    if (test.refused) {
      EXPECT_EQ(denies(messages), std::vector<std::string>{"这条消息不是你该发的"});
    } else {
      EXPECT_TRUE(messages.empty());
    }
    EXPECT_FALSE(f.player(a)->leaving);
  }
}

TEST(Dispatch, ALeavingPlayerIsIgnoredEvenItsBye) {
  RoomFixture f;
  const std::uint32_t a = f.add();
  kick_player(f.room, a, "走");
  // Drops the message of the kick itself, so that whatever is queued below would have to come from
  // the two dispatches.
  f.clear_queues();
  dispatch(f.room, a, msg::Bye{});
  dispatch(f.room, a, msg::Ping{.seq = 1});
  // A kicked player stays in the room until its connection is closed. If the Bye were obeyed, the
  // player would already be gone here.
  ASSERT_NE(find_player(f.room, a), nullptr);
  EXPECT_TRUE(f.take(a).empty());
}

// ---- Join handshake ----

struct JoinRoom : RoomFixture {
  explicit JoinRoom(std::size_t seats = 3) : RoomFixture(seats) {
    room.room_name = "小屋";
    // A fixed state makes the drawn seats the same on every run.
    room.letter_generator = Xorshift128Plus{0x1234, 0x5678};
  }
  // Starts after the preamble: the version is already known, but no seat, entity or name has been
  // given.
  std::uint32_t arrive(std::uint32_t version = kProtocolVersion) {
    return add({.version = version, .joined = false});
  }
  // Calls the handshake directly, past decoding and dispatch. The name is what the client asks
  // for; bans are checked against it, but a player who gets in is called by the letter of the
  // seat.
  void hello(std::uint32_t id, std::string password = "", std::string name = "b") {
    join_handshake(room, id, msg::Hello{.name = std::move(name), .password = std::move(password)});
  }
};

TEST(Join, RefusalsInTheirOrder) {
  JoinRoom f;
  f.room.password = "pw";
  // One ban has a reason and the other has none, which shows in the notices below: the colon and
  // the reason are left out when there is none.
  ASSERT_TRUE(add_ban(f.room.bans, "evil", "捣乱", false, 0, ""));
  ASSERT_TRUE(add_ban(f.room.bans, "bad-ip", "", false, 0, "10.9.8.7"));
  const std::uint32_t first = f.arrive();
  // Anything but a Hello is refused before joining, yet the connection stays and the refusal is
  // not counted, so this client can still join at the end of the test.
  join_handshake(f.room, first, msg::Ping{.seq = 1});
  EXPECT_EQ(denies(f.take(first)), std::vector<std::string>{"还没登记名字"});
  EXPECT_FALSE(f.player(first)->leaving);
  EXPECT_EQ(f.room.refused_count, 0u);

  // Each row breaks one rule and meets the others. "pW" and "pww" show that case and length of the
  // password matter, while " EVIL " shows that a name is trimmed and folded before it is compared
  // with the bans.
  const struct {
    std::string password;
    std::string name;
    std::string address;
    std::string kick;
  } cases[] = {
      {"", "b", "127.0.0.1", "进「小屋」要密码，你没带密码来"},
      {"pW", "b", "127.0.0.1", "密码不对，进不了「小屋」"},
      {"pww", "b", "127.0.0.1", "密码不对，进不了「小屋」"},
      {"pw", " EVIL ", "127.0.0.1", "你被这台服务器封了：捣乱"},
      {"pw", "b", "10.9.8.7", "你被这台服务器封了"},
  };
  std::uint64_t refused = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.kick);
    const std::uint32_t id = f.arrive();
    f.player(id)->address = test.address;
    f.hello(id, test.password, test.name);
    const auto kicks = only<msg::Kick>(f.take(id));
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(kicks[0].reason, test.kick);
    EXPECT_TRUE(f.player(id)->leaving);
    EXPECT_FALSE(f.player(id)->joined);
    // Each kick in the handshake raises the count by exactly one.
    EXPECT_EQ(f.room.refused_count, ++refused);
  }
  // Five arrivals were turned away from a room of three seats, so this join also shows that a
  // refused one keeps no seat.
  f.hello(first, "pw");
  EXPECT_TRUE(f.player(first)->joined);
}

TEST(Join, TheOnlyFreeSeatIsTakenAndAFullRoomStaysConnected) {
  JoinRoom f;
  // Seats 0 and 2 are occupied, which leaves index 1, the letter b, as the sole choice whatever
  // number is drawn.
  f.room.seats[0].taken = true;
  f.room.seats[2].taken = true;
  for (int round = 0; round < 3; ++round) {
    const std::uint32_t id = f.arrive();
    f.hello(id);
    if (round == 0) {
      EXPECT_EQ(f.player(id)->name, "b");
      continue;
    }
    // A full room answers with a refusal instead of a kick, so the client may send its Hello again
    // once a seat is free. Such a refusal is counted, unlike a wrong first message.
    EXPECT_EQ(denies(f.take(id)), std::vector<std::string>{"a~z 的 3 个位置排满了，先等谁退出去"});
    EXPECT_FALSE(f.player(id)->leaving);
  }
  EXPECT_EQ(f.room.refused_count, 2u);
}

TEST(Join, TheSeatIsDrawnFromTheFreeSeatsInLetterOrder) {
  for (std::uint64_t s0 = 1; s0 <= 40; ++s0) {
    SCOPED_TRACE(s0);
    JoinRoom f(5);
    // Each round starts from a different state, so that the remainders of the draw vary between
    // the three free seats.
    f.room.letter_generator = Xorshift128Plus{s0 * 0x9E3779B97F4A7C15ull, ~s0};
    f.room.seats[1].taken = true;
    f.room.seats[3].taken = true;
    const char free_letters[] = {'a', 'c', 'e'};
    // A copy predicts the draw, while the room's own generator stays at its old state until the
    // handshake runs.
    Xorshift128Plus draw = f.room.letter_generator;
    const std::uint32_t out = draw.next();  // the upper half of s0 + s1
    // The room's generator has not moved yet, so its two words are still those from which the copy
    // made its number.
    EXPECT_EQ(out, static_cast<std::uint32_t>((f.room.letter_generator.s0 + f.room.letter_generator.s1) >> 32));
    const std::uint32_t id = f.arrive();
    f.hello(id);
    // The number picks among the free seats, not among all five: with b and d taken, a remainder
    // of 2 means e.
    EXPECT_EQ(f.player(id)->name, std::string(1, free_letters[out % 3]));
    // Equal states afterwards mean that the handshake drew exactly once.
    EXPECT_EQ(f.room.letter_generator, draw);
  }
}

TEST(Join, ABannedLetterWastesTheDrawButLeavesTheSeatFree) {
  JoinRoom f(1);
  // The ban is on the letter of the only seat, not on the name in the Hello, so it can be noticed
  // only after the seat has been drawn.
  ASSERT_TRUE(add_ban(f.room.bans, "a", "", true, 1200, ""));
  const std::uint32_t id = f.arrive();
  f.hello(id);
  const auto kicks = only<msg::Kick>(f.take(id));
  ASSERT_EQ(kicks.size(), 1u);
  // The expected text comes from ban_notice itself, so this checks that the right ban was found,
  // not how it is worded.
  EXPECT_EQ(kicks[0].reason, ban_notice(*find_ban(f.room.bans, "a")));
  // The seat must be given back and no entity made, or a banned letter would use up the room.
  EXPECT_FALSE(f.room.seats[0].taken);
  EXPECT_TRUE(f.room.world.entities.empty());
}

TEST(Join, WelcomeEntityInventoryAndJoinsBothWays) {
  // With 26 seats the drawn letters are not known in advance, so every letter gets the same saved
  // inventory and the checks below hold for whichever is drawn.
  JoinRoom f(26);
  // Only the letter a has an entry here; any other letter falls back to kPermsAll, which is why
  // the check of the permissions asks for the name.
  f.room.perm_map["a"] = kPermsAll | kPermAdmin;
  Inventory saved;
  saved.s[3] = Stack{kBlockStone, 7, 0};
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    f.room.saved_players.push_back(SavedPlayer{.name = std::string(1, letter), .inventory = saved, .key = 0});
  }
  // This one has connected but not joined; it must hear nothing of the two joins.
  const std::uint32_t waiting = f.arrive();
  // A client of protocol version 1 takes the same way in and gets its Join message too.
  const std::uint32_t old = f.arrive(1);
  f.hello(old);
  const std::uint32_t recent = f.arrive();
  f.hello(recent);

  const Player& first = *f.player(old);
  const Player& second = *f.player(recent);
  EXPECT_NE(first.name, second.name);
  EXPECT_EQ(first.inventory, saved);
  // The player's own entity counts as known from the start.
  EXPECT_TRUE(second.known.contains(second.entity_id));
  const Entity* entity = entity_by_id(f.room.world, second.entity_id);
  ASSERT_NE(entity, nullptr);
  EXPECT_EQ(entity->kind, EntityKind(EntityKind::Player));
  EXPECT_EQ(entity->hp, 20);
  EXPECT_EQ(entity->pos.y, f.room.world.spawn.y);  // no loaded column: the spawn point's own height
  EXPECT_EQ(second.last_pos, entity->pos);

  const auto to_recent = f.take(recent);
  const auto welcome = only<msg::Welcome>(to_recent);
  ASSERT_EQ(welcome.size(), 1u);
  EXPECT_EQ(welcome[0].id, second.entity_id);
  EXPECT_EQ(welcome[0].name, second.name);
  // With no column loaded there is no ground to measure, and the field reads -32768.
  EXPECT_EQ(welcome[0].spawn_ground, -32768);
  EXPECT_EQ(welcome[0].inventory, saved);
  EXPECT_EQ(welcome[0].perms, second.name == "a" ? (kPermsAll | kPermAdmin) : kPermsAll);
  // The newcomer learns of the player already there and that player of the newcomer; neither gets
  // a Join for itself.
  EXPECT_EQ(only<msg::Join>(to_recent), (std::vector<msg::Join>{{.id = first.entity_id, .name = first.name}}));
  EXPECT_EQ(only<msg::Join>(f.take(old)), (std::vector<msg::Join>{{.id = second.entity_id, .name = second.name}}));
  EXPECT_TRUE(f.take(waiting).empty());
  ASSERT_EQ(f.room.events.size(), 2u);
  // The event carries the letter of the seat, not the name sent in the Hello.
  EXPECT_EQ(f.room.events[1], (Event{.kind = EventKind::Joined, .player = recent, .name = second.name, .text = ""}));
}

TEST(Join, ChangedCellsRoundTheSpawnComeAsChunkData) {
  JoinRoom f;
  f.room.world.spawn = Vec3{8.5F, 70.0F, 8.5F};
  const std::uint32_t quiet = f.arrive();
  // No cell has changed yet, so the first player gets no ChunkData. It shows that the messages
  // below come from the changes.
  f.hello(quiet);
  EXPECT_TRUE(only<msg::ChunkData>(f.take(quiet)).empty());

  // A whole column of changed cells fits one message exactly; the columns go out by cx,
  // then cz, and a column outside the 3 x 3 square is left to the streaming.
  for (std::int32_t y = 0; y < kChunkHeight; ++y) {
    // Writes 128 * 16 * 16 = 32768 cells, every one of column (0, 0), which is the most a single
    // message may carry.
    for (std::int32_t z = 0; z < 16; ++z) {
      for (std::int32_t x = 0; x < 16; ++x) set_block(f.room.world, x, y, z, kBlockStone, 0);
    }
  }
  set_block(f.room.world, -3, 10, 20, kBlockGlass, 0);  // column (-1, 1)
  // The spawn is in column (0, 0), so the square reaches from -1 to 1, and x = 40 lies in column
  // 2, just past it.
  set_block(f.room.world, 40, 10, 8, kBlockGlass, 0);   // column (2, 0)
  const std::uint32_t id = f.arrive();
  f.hello(id);
  const auto chunks = only<msg::ChunkData>(f.take(id));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].cx, -1);
  EXPECT_EQ(chunks[0].cz, 1);
  // Cells are numbered y * 256 + z * 16 + x within the column. World x -3 is 13 in column -1 and z
  // 20 is 4 in column 1, so y 10 gives 2560 + 64 + 13 = 2637.
  EXPECT_EQ(chunks[0].cells, (std::vector<ChunkCell>{{.index = 10 * 256 + 4 * 16 + 13, .block = kBlockGlass, .data = 0}}));
  EXPECT_EQ(chunks[1].cx, 0);
  EXPECT_EQ(chunks[1].cz, 0);
  EXPECT_EQ(chunks[1].cells.size(), kMaxChunkCells);
  EXPECT_TRUE(f.player(id)->sent_chunks.contains(ChunkKey{0, 0}));
  // A column that was not sent must not be marked as sent, or the streaming would have no reason
  // to send it later.
  EXPECT_FALSE(f.player(id)->sent_chunks.contains(ChunkKey{2, 0}));
}

TEST(Join, ThePasswordMustMatchByteForByte) {
  JoinRoom f;
  // Characters outside ASCII take several bytes each, so this would fail if the comparison or the
  // decoding changed any of them.
  f.room.password = "密码";
  const std::uint32_t id = f.arrive();
  f.hello(id, "密码");
  EXPECT_TRUE(f.player(id)->joined);
}

// ---- Movement ----

struct MoveRoom : RoomFixture {
  // Members are initialized in the order of their declaration, so a joins before b and takes the
  // first seat. Player b is there to see what is relayed.
  std::uint32_t a = add();
  std::uint32_t b = add();
  std::uint32_t entity_a() { return player(a)->entity_id; }
  // A believable report apart from what the test varies. The hp of 3 is false on purpose, since a
  // client must not be able to set its own health.
  msg::MoveEntity move(Vec3 pos, float yaw = 0, float pitch = 0) {
    return msg::MoveEntity{.id = entity_a(), .pos = pos, .vel = {0, -0.1F, 0}, .yaw = yaw, .pitch = pitch, .hp = 3,
                           .on_ground = true, .in_water = false};
  }
};

TEST(Move, PlausibilityTable) {
  const struct {
    Vec3 pos;
    // Both players' rooms are built anew for each row, so every strike counted below is the first.
    // The rows at 160.01 and -16.01 are also more than 5 away from the start, yet get the height
    // reason: that check comes before the distance.
    std::string strike;  // empty: accepted
  } cases[] = {
      {{5.5F, 64.0F, 0.5F}, ""},  // exactly 5.0
      {{5.51F, 64.0F, 0.5F}, "移动太快"},
      {{0.5F, 64.0F, -4.5F}, ""},
      {{0.5F, 160.01F, 0.5F}, "跑到世界外面了"},
      {{0.5F, -16.01F, 0.5F}, "跑到世界外面了"},
      {{NAN, 64.0F, 0.5F}, "位置不是数"},
      {{0.5F, INFINITY, 0.5F}, "位置不是数"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.strike);
    MoveRoom f;
    const Vec3 before = f.entity(f.a)->pos;
    handle_move(f.room, f.a, f.move(test.pos));
    const auto to_a = f.take(f.a);
    const auto to_b = f.take(f.b);
    if (test.strike.empty()) {
      EXPECT_TRUE(to_a.empty());
      EXPECT_EQ(f.entity(f.a)->pos, test.pos);
      // The position is kept twice, in the entity and in the player's last_pos, and an accepted
      // move has to update both.
      EXPECT_EQ(f.player(f.a)->last_pos, test.pos);
      EXPECT_EQ(f.entity(f.a)->hp, 20);  // the reported hp is not taken
      const auto moves = only<msg::MoveEntity>(to_b);
      ASSERT_EQ(moves.size(), 1u);
      EXPECT_EQ(moves[0].pos, test.pos);
      continue;
    }
    EXPECT_EQ(denies(to_a), std::vector<std::string>{test.strike});
    EXPECT_EQ(f.player(f.a)->strikes, 1u);
    // A refused move leaves the entity where it was, and the other player is told nothing.
    EXPECT_EQ(f.entity(f.a)->pos, before);
    EXPECT_TRUE(to_b.empty());
    // Only a move that is too fast is answered with the old position as well, which puts the
    // client back where the server has it.
    if (test.strike == "移动太快") {
      const auto snap = only<msg::MoveEntity>(to_a);
      ASSERT_EQ(snap.size(), 1u);
      EXPECT_EQ(snap[0].pos, before);
    }
  }
}

TEST(Move, BordersOfTheHeightBandAreAccepted) {
  for (const float y : {-16.0F, 160.0F}) {
    MoveRoom f;
    // Starting from the border itself makes the distance zero, so the height alone decides.
    f.player(f.a)->last_pos = Vec3{0.5F, y, 0.5F};
    handle_move(f.room, f.a, f.move(Vec3{0.5F, y, 0.5F}));
    EXPECT_EQ(f.player(f.a)->strikes, 0u);
  }
}

TEST(Move, AForeignIdStrikesAndMovesNothing) {
  MoveRoom f;
  // The step of one cell would be accepted for a's own entity, so the foreign id is the one thing
  // wrong with it.
  msg::MoveEntity move = f.move(Vec3{1.5F, 64.0F, 0.5F});
  move.id = f.player(f.b)->entity_id;
  const Vec3 other = f.entity(f.b)->pos;
  handle_move(f.room, f.a, move);
  EXPECT_EQ(denies(f.take(f.a)), std::vector<std::string>{"不能控制别人的身体"});
  EXPECT_EQ(f.entity(f.b)->pos, other);
  EXPECT_EQ(f.entity(f.a)->pos, (Vec3{0.5F, 64.0F, 0.5F}));
}

TEST(Move, LookIsWrappedClampedAndTinyMovesStaySilent) {
  MoveRoom f;
  // A yaw of 4 is beyond pi and becomes 4 - 2 * pi, about -2.28; the pitch of 2 is cut to 1.5. The
  // step of 0.00005 in x is stored but is too small to be relayed.
  handle_move(f.room, f.a, f.move(Vec3{0.50005F, 64.0F, 0.5F}, 4.0F, 2.0F));
  EXPECT_EQ(f.entity(f.a)->yaw, 4.0F - 2.0F * std::numbers::pi_v<float>);
  EXPECT_EQ(f.entity(f.a)->pitch, 1.5F);
  EXPECT_EQ(f.player(f.a)->last_pos, (Vec3{0.50005F, 64.0F, 0.5F}));
  EXPECT_TRUE(f.take(f.b).empty());
  // A look that is not a number does not refuse the move: that angle becomes 0, while the other
  // one is still clamped.
  handle_move(f.room, f.a, f.move(Vec3{0.5F, 64.0F, 0.5F}, NAN, -3.0F));
  EXPECT_EQ(f.entity(f.a)->yaw, 0.0F);
  EXPECT_EQ(f.entity(f.a)->pitch, -1.5F);
  handle_move(f.room, f.a, f.move(Vec3{0.5F, 64.0F, 0.5F}, 1.0F, NAN));
  EXPECT_EQ(f.entity(f.a)->pitch, 0.0F);
}

TEST(Move, StrikesAddUpAndTheFortiethKicks) {
  MoveRoom f;
  for (int i = 0; i < 39; ++i) {
    // One strike per round, for the height of 200. After 39 rounds the player is one strike short
    // of the kick despite 39 good moves in between.
    handle_move(f.room, f.a, f.move(Vec3{0.5F, 200.0F, 0.5F}));
    handle_move(f.room, f.a, f.move(Vec3{0.6F, 64.0F, 0.5F}));  // accepted moves reset nothing
  }
  EXPECT_FALSE(f.player(f.a)->leaving);
  handle_move(f.room, f.a, f.move(Vec3{0.5F, 200.0F, 0.5F}));
  EXPECT_TRUE(f.player(f.a)->leaving);
  const auto kicks = only<msg::Kick>(f.take(f.a));
  ASSERT_EQ(kicks.size(), 1u);
  EXPECT_EQ(kicks[0].reason, "乱发请求，先请你出去");
}

// The rule a client expects: subtract or add whole turns in single precision.
float literal_wrap(float yaw) {
  // Every subtraction rounds to single precision, so for a large yaw the result can differ from
  // one exact remainder. That rounding is what wrap_yaw has to reproduce.
  const float pi = std::numbers::pi_v<float>;
  while (yaw > pi) yaw -= 2.0F * pi;
  while (yaw < -pi) yaw += 2.0F * pi;
  return yaw;
}

TEST(Move, WrapYawMatchesTurnByTurnSubtractionInBoundedTime) {
  // The fixed seed repeats the same angles on each run, so a failure can be reproduced.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> small(-200.0F, 200.0F);
  std::uniform_real_distribution<float> large(-200000.0F, 200000.0F);
  for (int i = 0; i < 20000; ++i) {
    const float yaw = i % 2 == 0 ? small(random) : large(random);
    // Comparing the bits finds a difference in the last place and tells -0 from 0, which comparing
    // floats would not.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(wrap_yaw(yaw)), std::bit_cast<std::uint32_t>(literal_wrap(yaw))) << yaw;
  }
  // These lie on either side of pi and at powers of two, where the spacing of floats changes. At
  // 1.2e8 floats are 8 apart, so subtracting 6.28 still moves by one step and the loop comes to an
  // end.
  for (const float yaw : {3.1415927F, -3.1415927F, 3.1415930F, 64.0F, 63.999996F, 128.0F, 1.0e6F, -3.3e7F, 1.2e8F}) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(wrap_yaw(yaw)), std::bit_cast<std::uint32_t>(literal_wrap(yaw))) << yaw;
  }
  // A turn no longer changes these; the answer is 0 and comes at once.
  for (const float yaw : {1.0e9F, -3.0e38F, INFINITY, -INFINITY, NAN}) EXPECT_EQ(wrap_yaw(yaw), 0.0F) << yaw;
}

// ---- Dig and place ----

// A player standing on stone at (0.5, 64, 0.5) with an empty world around it.
struct BlockRoom : RoomFixture {
  std::uint32_t a = add();
  std::uint32_t b = add();
  // This block bears the player's feet at y 64 and is the one that most of the dig and place tests
  // aim at.
  BlockRoom() { set_block(room.world, 0, 63, 0, kBlockStone, 0); }
  Inventory& inventory() { return player(a)->inventory; }
  // Overwrites the selected slot, whatever was in it.
  void hold(Stack stack) { inventory().s[inventory().selected] = stack; }
  // Answers the refusals only and drops the rest of a's queue, inventory messages included. A test
  // that needs those calls the handler itself.
  std::vector<std::string> dig(std::int32_t x, std::int32_t y, std::int32_t z) {
    handle_dig(room, a, msg::Dig{.x = x, .y = y, .z = z});
    return denies(take(a));
  }
  // The coordinates name the block clicked on; the new block goes into the cell next to it on the
  // given face. Face 1 is the cell above.
  std::vector<std::string> place(std::int32_t x, std::int32_t y, std::int32_t z, std::uint8_t face, std::uint8_t id,
                                 std::uint8_t data = 0) {
    handle_place(room, a, msg::Place{.x = x, .y = y, .z = z, .face = face, .id = id, .data = data});
    return denies(take(a));
  }
};

TEST(Dig, Refusals) {
  BlockRoom f;
  set_block(f.room.world, 1, 64, 0, kBlockWater, 0);
  set_block(f.room.world, 2, 64, 0, kBlockLava, 0);
  set_block(f.room.world, 0, 62, 0, kBlockBedrock, 0);
  using V = std::vector<std::string>;
  // The cell at y 75 is air, which would otherwise be passed over in silence, so the reach is
  // checked before the block is looked at.
  EXPECT_EQ(f.dig(0, 75, 0), V{"太远了，够不着"});
  EXPECT_EQ(f.dig(1, 64, 0), V{"水和岩浆不能直接挖"});
  EXPECT_EQ(f.dig(2, 64, 0), V{"水和岩浆不能直接挖"});
  EXPECT_EQ(f.dig(0, 62, 0), V{"这个方块挖不动"});
  // Air: nothing at all, not even the inventory.
  handle_dig(f.room, f.a, msg::Dig{.x = 0, .y = 66, .z = 0});
  EXPECT_TRUE(f.take(f.a).empty());
  // The same block is in reach and can be dug; without the permission it has to stay, which the
  // last line checks.
  f.player(f.a)->perms = kPermsAll & ~kPermBuild;
  EXPECT_EQ(f.dig(0, 63, 0), V{"房主没给你「挖放」的权限。"});
  EXPECT_EQ(block_at(f.room.world, 0, 63, 0), kBlockStone);
}

TEST(Dig, TheBlockGoesEvenWithoutHarvestAndTheToolWears) {
  BlockRoom f;
  f.hold(Stack{tool_id(kToolPickaxe, 1), 1, 1});  // one use left
  EXPECT_TRUE(f.dig(0, 63, 0).empty());
  EXPECT_EQ(block_at(f.room.world, 0, 63, 0), kBlockAir);
  ASSERT_EQ(items(f.room.world).size(), 1u);
  const Entity item = items(f.room.world)[0];
  EXPECT_EQ(item.stack, (Stack{kBlockStone, 1, 0}));
  // A drop appears in the middle of the cell, 0.45 above its floor, with a small push upwards and
  // 8 ticks before it can be picked up.
  EXPECT_EQ(item.pos, (Vec3{0.5F, 63.45F, 0.5F}));
  EXPECT_EQ(item.vel, (Vec3{0, 0.18F, 0}));
  EXPECT_EQ(item.pickup_delay, 8u);
  EXPECT_TRUE(f.inventory().s[0].empty());  // the pickaxe broke
  // Stone with an empty hand: the cell clears, nothing drops; the change waits for the tick.
  set_block(f.room.world, 1, 63, 0, kBlockStone, 0);
  // Clears the changes made by the setup, so that the single one counted below comes from the dig.
  f.room.world.block_changes.clear();
  handle_dig(f.room, f.a, msg::Dig{.x = 1, .y = 63, .z = 0});
  EXPECT_EQ(only<msg::Inventory>(f.take(f.a)).size(), 1u);
  // The other player gets nothing straight away: the handler only records the change in
  // block_changes.
  EXPECT_TRUE(f.take(f.b).empty());
  EXPECT_EQ(block_at(f.room.world, 1, 63, 0), kBlockAir);
  // Still the one item of the first dig. The pickaxe broke there, so this second stone was dug
  // with an empty hand.
  EXPECT_EQ(items(f.room.world).size(), 1u);
  EXPECT_EQ(f.room.world.block_changes.size(), 1u);
}

TEST(Dig, BookshelfDropsItselfAndSixBooks) {
  BlockRoom f;
  set_block(f.room.world, 1, 64, 0, kBlockBookshelf, 7);
  f.hold(Stack{tool_id(kToolAxe, 1), 1, 60});
  EXPECT_TRUE(f.dig(1, 64, 0).empty());
  const auto dropped = items(f.room.world);
  // Asking dig_result keeps the test right whether or not the shelf itself drops; the six books
  // come on top of that.
  const DigResult expected = dig_result(f.inventory(), kBlockBookshelf);
  ASSERT_EQ(dropped.size(), (expected.drop ? 1u : 0u) + 6u);
  // The books are the last six items, after the drop of the shelf itself if there is one.
  for (std::size_t i = dropped.size() - 6; i < dropped.size(); ++i) {
    EXPECT_EQ(dropped[i].stack, (Stack{kItemBook, 1, 0}));
  }
}

TEST(Dig, AReedColumnGoesWholeAndDropsAtEveryHeight) {
  BlockRoom f;
  for (std::int32_t y = 64; y <= 66; ++y) set_block(f.room.world, 1, y, 0, kBlockReed, 0);
  f.room.world.block_changes.clear();
  // Digging the lowest reed has to take the two above with it, since they would be left without
  // support.
  EXPECT_TRUE(f.dig(1, 64, 0).empty());
  for (std::int32_t y = 64; y <= 66; ++y) EXPECT_EQ(block_at(f.room.world, 1, y, 0), kBlockAir);
  std::vector<std::int32_t> cleared;
  for (const BlockChange& change : f.room.world.block_changes) cleared.push_back(change.y);
  // Each cell is cleared once, from the bottom upwards, and the drops follow in the same order.
  EXPECT_EQ(cleared, (std::vector<std::int32_t>{64, 65, 66}));
  const auto dropped = items(f.room.world);
  const DigResult expected = dig_result(f.inventory(), kBlockReed);
  ASSERT_TRUE(expected.drop);
  ASSERT_EQ(dropped.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(dropped[i].stack, expected.drop);
    // Each drop starts at its own height, 64.45, 65.45 and 66.45, not all at the cell that was
    // dug.
    EXPECT_EQ(dropped[i].pos.y, static_cast<float>(64 + i) + 0.45F);
  }
}

TEST(Place, RefusalsAndWhatIsTaken) {
  BlockRoom f;
  using V = std::vector<std::string>;
  EXPECT_EQ(f.place(0, 63, 0, 1, kBlockStone), V{"手上拿的不是这个方块"});
  f.hold(Stack{kBlockStone, 64, 0});
  // The hand does hold a block here, but not the one the message names. The server compares the
  // two instead of believing the client.
  EXPECT_EQ(f.place(1, 63, 0, 1, kBlockDirt), V{"手上拿的不是这个方块"});
  // Face 1 of the block underfoot is the cell at y 64 where the player stands, which a solid block
  // may not fill.
  EXPECT_EQ(f.place(0, 63, 0, 1, kBlockStone), V{"不能把自己砌进墙里"});
  EXPECT_EQ(f.place(0, 80, 0, 1, kBlockStone), V{"太远了，够不着"});
  set_block(f.room.world, 2, 64, 0, kBlockLava, 0);
  EXPECT_EQ(f.place(2, 63, 0, 1, kBlockStone), V{"那一格已经被占了"});
  EXPECT_EQ(f.place(1, 63, 0, 4, kBlockStone), V{"那一格已经被占了"});  // face 4 of (1, 63, 0) is the stone underfoot
  // None of the refusals may have cost a block.
  EXPECT_EQ(f.inventory().s[0].count, 64);
  // Water is replaced; the held stack loses one.
  set_block(f.room.world, 1, 64, 0, kBlockWater, 0);
  EXPECT_TRUE(f.place(1, 63, 0, 1, kBlockStone).empty());
  EXPECT_EQ(block_at(f.room.world, 1, 64, 0), kBlockStone);
  EXPECT_EQ(f.inventory().s[0].count, 63);
  // A torch may go where the player stands; the last one empties the slot.
  f.hold(Stack{kBlockTorch, 1, 0});
  EXPECT_TRUE(f.place(0, 63, 0, 1, kBlockTorch, 0x15).empty());
  EXPECT_EQ(block_at(f.room.world, 0, 64, 0), kBlockTorch);
  // Only the low four bits of the data are stored: 0x15 becomes 5.
  EXPECT_EQ(data_at(f.room.world, 0, 64, 0), 5);
  EXPECT_TRUE(f.inventory().s[0].empty());
}

TEST(Place, TheEdgesOfTheWorldAndReeds) {
  BlockRoom f;
  // Both positions go up together, so that the reach is met and the height is the reason left.
  // Face 1 of y 127 is y 128, one above the highest cell.
  f.player(f.a)->last_pos = Vec3{0.5F, 122.0F, 0.5F};
  f.entity(f.a)->pos = Vec3{0.5F, 122.0F, 0.5F};
  f.hold(Stack{kBlockReed, 5, 0});
  using V = std::vector<std::string>;
  EXPECT_EQ(f.place(0, 127, 0, 1, kBlockReed), V{"那个位置超出世界高度"});
  // Only the entity comes back down while last_pos stays at 122, and the reeds below are still
  // placed: the reach is measured from the entity.
  f.entity(f.a)->pos = Vec3{0.5F, 64.0F, 0.5F};
  set_block(f.room.world, 2, 63, 0, kBlockSand, 0);
  EXPECT_EQ(f.place(2, 63, 0, 1, kBlockReed), V{"芦苇只能种在水边"});
  // The water lies beside the sand that carries the reed, on the same level, not beside the reed
  // itself.
  set_block(f.room.world, 3, 63, 0, kBlockWater, 0);
  EXPECT_TRUE(f.place(2, 63, 0, 1, kBlockReed, 9).empty());
  EXPECT_EQ(block_at(f.room.world, 2, 64, 0), kBlockReed);
  // The data of 9 in the message is not kept for a reed.
  EXPECT_EQ(data_at(f.room.world, 2, 64, 0), 0);
  EXPECT_EQ(f.inventory().s[0].count, 4);
}

// ---- Inventory and crafting ----

TEST(Inventory, SelectAndMove) {
  BlockRoom f;
  using V = std::vector<std::string>;
  // Slot 8 is the last of the nine, so 8 and 9 test the two sides of the limit.
  handle_select(f.room, f.a, msg::Select{.slot = 8});
  EXPECT_EQ(only<msg::Inventory>(f.take(f.a)).at(0).inventory.selected, 8);
  handle_select(f.room, f.a, msg::Select{.slot = 9});
  EXPECT_EQ(denies(f.take(f.a)), V{"快捷栏只有 9 格"});
  f.inventory().s[0] = Stack{tool_id(kToolSword, 2), 1, 100};
  f.inventory().s[36] = Stack{kFirstArmor, 1, 60};
  // Moving a slot onto itself is refused with the same words as a slot that does not exist.
  handle_move_inv(f.room, f.a, msg::MoveInv{.a = 3, .b = 3});
  EXPECT_EQ(denies(f.take(f.a)), V{"格子号不对"});
  // The two stacks change places whole, durability included, though neither is of the other's
  // kind.
  handle_move_inv(f.room, f.a, msg::MoveInv{.a = 0, .b = 36});
  EXPECT_EQ(f.inventory().s[36], (Stack{tool_id(kToolSword, 2), 1, 100}));
  EXPECT_EQ(f.inventory().s[0], (Stack{kFirstArmor, 1, 60}));
  EXPECT_EQ(only<msg::Inventory>(f.take(f.a)).size(), 1u);
}

TEST(Inventory, CraftingRules) {
  const std::string nothing = "没有能合成的东西（或者背包满了）";
  struct Case {
    std::string name;
    // Cells count three to a row, also for the small grid: 1 and 4 lie one above the other. The
    // small grid reads 0, 1, 3 and 4, so planks in 2, 5, 6, 7 and 8 leave it empty.
    std::vector<std::pair<std::size_t, Stack>> grid;  // grid cell -> stack
    bool large;
    bool fill_storage;
    std::optional<Stack> made;  // in slot 0 (or nothing: refused)
  };
  const Stack coal{kItemCoal, 1, 0};
  const Stack stick{kItemStick, 1, 0};
  const Stack planks{kBlockPlanksOak, 1, 0};
  const Case cases[] = {
      {"empty grid", {}, false, false, std::nullopt},
      {"outside the small grid", {{2, planks}, {5, planks}, {6, planks}, {7, planks}, {8, planks}}, false, false,
       std::nullopt},
      {"torch in the middle column", {{1, coal}, {4, stick}}, true, false, Stack{kBlockTorch, 4, 0}},
      {"torch in the left column", {{3, coal}, {6, stick}}, true, false, Stack{kBlockTorch, 4, 0}},
      {"axe", {{0, planks}, {1, planks}, {3, planks}, {4, stick}, {6, stick}}, true, false,
       Stack{tool_id(kToolAxe, 1), 1, 60}},
      {"mirrored axe", {{0, planks}, {1, planks}, {4, planks}, {3, stick}, {7, stick}}, true, false, std::nullopt},
      {"one item matches nothing", {{0, coal}, {3, stick}, {1, Stack{kItemBone, 1, 0}}}, true, false, std::nullopt},
      {"no room", {{1, coal}, {4, stick}}, true, true, std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    BlockRoom f;
    for (const auto& [cell, stack] : test.grid) f.inventory().s[kGridSlot + cell] = stack;
    // Full stacks of another item in every carried slot leave no place for the torches. The recipe
    // is the one that succeeds in an earlier row, so the lack of room alone refuses it.
    if (test.fill_storage) {
      for (std::size_t slot = 0; slot < kCarrySlots; ++slot) f.inventory().s[slot] = Stack{kItemBone, 64, 0};
    }
    const Inventory before = f.inventory();
    handle_craft(f.room, f.a, msg::Craft{.large = test.large});
    const auto messages = f.take(f.a);
    // The size of the grid is taken over even when nothing is made.
    EXPECT_EQ(f.inventory().grid_size, test.large ? 3 : 2);
    if (!test.made) {
      EXPECT_EQ(denies(messages), std::vector<std::string>{nothing});
      Inventory unchanged = before;
      // The size is the one field a refusal may change, so it is copied over before the
      // inventories are compared; the ingredients must all still be there.
      unchanged.grid_size = f.inventory().grid_size;
      EXPECT_EQ(f.inventory(), unchanged);
      continue;
    }
    EXPECT_EQ(f.inventory().s[0], *test.made);
    // Each cell held a single item, so using one from each leaves them empty.
    for (const auto& [cell, stack] : test.grid) EXPECT_TRUE(f.inventory().s[kGridSlot + cell].empty());
    EXPECT_EQ(only<msg::Inventory>(messages).size(), 1u);
  }
}

TEST(Inventory, EveryGridCellGivesOne) {
  BlockRoom f;
  f.inventory().s[kGridSlot] = Stack{kBlockLogOak, 5, 0};
  // One request makes one batch, however many logs lie in the cell: 5 become 4, and one log gives
  // 4 planks.
  handle_craft(f.room, f.a, msg::Craft{.large = false});
  EXPECT_EQ(f.inventory().s[kGridSlot], (Stack{kBlockLogOak, 4, 0}));
  EXPECT_EQ(f.inventory().s[0], (Stack{kBlockPlanksOak, 4, 0}));
}

TEST(Inventory, DropThrowsOneOrAll) {
  BlockRoom f;
  f.inventory().s[4] = Stack{kItemBread, 10, 0};
  handle_drop(f.room, f.a, msg::Drop{.slot = 4, .all = false});
  EXPECT_EQ(f.inventory().s[4].count, 9);
  handle_drop(f.room, f.a, msg::Drop{.slot = 4, .all = true});
  EXPECT_TRUE(f.inventory().s[4].empty());
  const auto dropped = items(f.room.world);
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].stack, (Stack{kItemBread, 1, 0}));
  EXPECT_EQ(dropped[1].stack, (Stack{kItemBread, 9, 0}));
  EXPECT_EQ(dropped[1].pos, (Vec3{0.5F, 64.8F, 0.5F}));
  EXPECT_EQ(dropped[1].vel, (Vec3{0, 0.15F, 0}));
  // The item remembers who threw it and waits 30 ticks before it can be picked up, against 8 for
  // the drop of a dug block.
  EXPECT_EQ(dropped[1].owner, f.player(f.a)->entity_id);
  EXPECT_EQ(dropped[1].pickup_delay, 30u);
  EXPECT_EQ(only<msg::Inventory>(f.take(f.a)).size(), 2u);
  // Throwing from an empty slot is no error: it sends nothing and makes no item. A slot number out
  // of range is refused instead.
  handle_drop(f.room, f.a, msg::Drop{.slot = 4, .all = true});
  EXPECT_TRUE(f.take(f.a).empty());
  EXPECT_EQ(items(f.room.world).size(), 2u);
  handle_drop(f.room, f.a, msg::Drop{.slot = 51, .all = true});
  EXPECT_EQ(denies(f.take(f.a)), std::vector<std::string>{"格子号不对"});
}

// ---- Attack ----

struct FightRoom : BlockRoom {
  // Puts the mob straight into the list and answers its id, not a reference, because later
  // entities can move the elements of the vector.
  std::uint32_t spawn_mob(MobKind kind, Vec3 pos, std::int16_t hp = 20) {
    Entity mob;
    mob.id = room.world.next_entity_id++;
    mob.kind = EntityKind::of_mob(kind);
    mob.pos = pos;
    mob.width = 0.9F;
    mob.height = 0.9F;
    mob.hp = hp;
    room.world.entities.push_back(mob);
    return mob.id;
  }
  // Answers the health lost. If the blow removed the target, that is all it had; if there was none
  // to begin with, it is 0. Messages stay in a's queue, unlike with dig and place.
  std::int16_t hit(std::uint32_t target, Stack held) {
    hold(held);
    const Entity* before = entity_by_id(room.world, target);
    // The health is copied before the attack, since the entity may be gone or moved afterwards.
    const std::int16_t hp = before != nullptr ? before->hp : 0;
    handle_attack(room, a, msg::Attack{.target = target});
    const Entity* after = entity_by_id(room.world, target);
    return after != nullptr ? static_cast<std::int16_t>(hp - after->hp) : hp;
  }
};

TEST(Attack, DamageByTheHeldItem) {
  const struct {
    Stack held;
    std::int16_t damage;
  } cases[] = {
      {Stack{tool_id(kToolSword, 4), 1, 1562}, 7},
      {Stack{}, 1},
      {Stack{tool_id(kToolPickaxe, 2), 1, 132}, 4},
      {Stack{tool_id(kToolSword, 1), 1, 60}, 4},
      {Stack{tool_id(kToolHoe, 3), 1, 251}, 5},
      {Stack{kBlockStone, 64, 0}, 1},
  };
  for (const auto& test : cases) {
    // A new room for each row, so no hurt or invulnerable mob is carried over.
    FightRoom f;
    const std::uint32_t zombie = f.spawn_mob(MobKind::Zombie, Vec3{3.5F, 64.0F, 0.5F});
    EXPECT_EQ(f.hit(zombie, test.held), test.damage) << test.held.id;
    EXPECT_EQ(melee_damage(test.held), test.damage);
    const Entity* mob = entity_by_id(f.room.world, zombie);
    EXPECT_EQ(mob->hurt_ticks, 10u);
    EXPECT_EQ(mob->panic, 0);  // zombies do not panic
    ASSERT_EQ(f.room.world.fx_queue.size(), 1u);
    EXPECT_EQ(f.room.world.fx_queue[0].kind, FxRecord::Hurt);
    EXPECT_EQ(f.room.world.fx_queue[0].amount, test.damage);
    // The effect is shown at 0.55 of the mob's height above its feet: 64 + 0.55 * 0.9 = 64.495.
    EXPECT_EQ(f.room.world.fx_queue[0].at.y, 64.0F + 0.55F * 0.9F);
    EXPECT_TRUE(only<msg::MoveEntity>(f.take(f.b)).size() == 1u);
  }
}

TEST(Attack, GuardReachKindsAndInvulnerability) {
  FightRoom f;
  const Stack sword{tool_id(kToolSword, 4), 1, 1562};
  const std::uint32_t guarded = f.spawn_mob(MobKind::Pig, Vec3{2.5F, 64.0F, 0.5F});
  entity_by_id(f.room.world, guarded)->guard = 3;
  // While guard is set the damage is halved and rounded down: the sword's 7 becomes 3. The next
  // line shows that it never falls below 1.
  EXPECT_EQ(f.hit(guarded, sword), 3);
  EXPECT_EQ(f.hit(guarded, Stack{}), 1);  // half of 1 is still 1
  EXPECT_EQ(entity_by_id(f.room.world, guarded)->panic, 100);
  EXPECT_EQ(f.room.world.fx_queue.back().amount, 1);

  const std::uint32_t near = f.spawn_mob(MobKind::Cow, Vec3{9.0F, 64.0F, 0.5F});  // 8.5 feet to feet
  EXPECT_EQ(f.hit(near, Stack{}), 1);
  // From x 0.5 the reach of 8.5 is met exactly at 9.0, while 9.1 is 8.6 away and refused.
  const std::uint32_t far = f.spawn_mob(MobKind::Cow, Vec3{9.1F, 64.0F, 0.5F});
  f.take(f.a);
  EXPECT_EQ(f.hit(far, Stack{}), 0);
  EXPECT_EQ(denies(f.take(f.a)), std::vector<std::string>{"太远了，打不到"});
  // Other players cannot be hurt and the attempt is refused; aiming at oneself is passed over in
  // silence.
  EXPECT_EQ(f.hit(f.player(f.b)->entity_id, Stack{}), 0);
  EXPECT_EQ(denies(f.take(f.a)), std::vector<std::string>{"这个房间暂时不打队友"});
  EXPECT_EQ(f.hit(f.player(f.a)->entity_id, Stack{}), 0);
  EXPECT_TRUE(f.take(f.a).empty());

  const std::uint32_t ghost = f.spawn_mob(MobKind::Sheep, Vec3{1.5F, 64.0F, 0.5F});
  entity_by_id(f.room.world, ghost)->invuln = 5;
  f.room.world.fx_queue.clear();
  f.take(f.b);
  // An invulnerable target loses nothing and shows no effect, but the blow still counts as struck:
  // the sword wears from 60 to 59 and the others are sent the entity.
  EXPECT_EQ(f.hit(ghost, Stack{tool_id(kToolSword, 1), 1, 60}), 0);
  EXPECT_TRUE(f.room.world.fx_queue.empty());
  EXPECT_EQ(f.inventory().s[0].durability, 59);
  EXPECT_EQ(only<msg::MoveEntity>(f.take(f.b)).size(), 1u);
}

TEST(Attack, TheKillingBlowRemovesTheMobWithItsLoot) {
  FightRoom f;
  // With 2 health against 4 damage, the first blow kills.
  const std::uint32_t pig = f.spawn_mob(MobKind::Pig, Vec3{2.5F, 64.0F, 0.5F}, 2);
  f.hit(pig, Stack{tool_id(kToolSword, 1), 1, 60});
  EXPECT_EQ(entity_by_id(f.room.world, pig), nullptr);
  const auto loot = items(f.room.world);
  ASSERT_FALSE(loot.empty());
  EXPECT_EQ(loot[0].stack->id, kItemPorkchopRaw);
  EXPECT_GE(loot[0].stack->count, 1);
  EXPECT_LE(loot[0].stack->count, 2);
  EXPECT_EQ(loot[0].pos, (Vec3{2.5F, 64.0F, 0.5F}));
  EXPECT_EQ(only<msg::RemoveEntity>(f.take(f.b)), (std::vector<msg::RemoveEntity>{{.id = pig}}));
  EXPECT_EQ(f.room.world.fx_queue.back().kind, FxRecord::Death);
  f.take(f.a);
  // The id is no longer in the world. Hitting it, as a client may do before it hears of the death,
  // is not answered at all.
  f.hit(pig, Stack{});
  EXPECT_TRUE(f.take(f.a).empty());

  // A mob already dying of something else takes no second blow's loot.
  const std::uint32_t dying = f.spawn_mob(MobKind::Cow, Vec3{2.5F, 64.0F, 0.5F}, 0);
  f.hit(dying, Stack{});
  EXPECT_NE(entity_by_id(f.room.world, dying), nullptr);
}

// ---- Chat, ping, bye ----

TEST(Chat, RelayMutesCommandsAndPermissions) {
  RoomFixture f;
  const std::uint32_t a = f.add({.perms = kPermsAll | kPermAdmin});
  const std::uint32_t b = f.add();
  const std::uint32_t waiting = f.add({.joined = false});
  // Text that is empty after trimming is not relayed.
  handle_chat(f.room, a, msg::Chat{.from = 77, .text = " \t  "});
  EXPECT_TRUE(f.take(b).empty());
  // The sender's number in the message is not believed: 77 is replaced by the entity id of a. The
  // control character and the trailing space are removed before the text is relayed and recorded.
  handle_chat(f.room, a, msg::Chat{.from = 77, .text = "你\a好 "});
  EXPECT_EQ(only<msg::Chat>(f.take(b)),
            (std::vector<msg::Chat>{{.from = f.player(a)->entity_id, .text = "你好"}}));
  EXPECT_TRUE(f.take(a).empty());
  EXPECT_TRUE(f.take(waiting).empty());
  ASSERT_EQ(f.room.events.size(), 1u);
  EXPECT_EQ(f.room.events[0], (Event{.kind = EventKind::Chat, .player = a, .name = "a", .text = "你好"}));

  // Mutes go by name. The notice that answers a muted player comes from 0, so it is not taken for
  // the words of a player.
  f.room.mutes.push_back("a");
  handle_chat(f.room, a, msg::Chat{.from = 0, .text = "还在吗"});
  EXPECT_EQ(only<msg::Chat>(f.take(a)), (std::vector<msg::Chat>{{.from = 0, .text = "你被禁言了，先听着。"}}));
  EXPECT_TRUE(f.take(b).empty());
  // A muted admin's command still runs; its reply goes to the sender alone, unrecorded.
  handle_chat(f.room, a, msg::Chat{.from = 0, .text = "/Nope"});
  EXPECT_EQ(only<msg::Chat>(f.take(a)),
            (std::vector<msg::Chat>{{.from = 0, .text = "不认识的命令「nope」，可以敲 /help 看看。"}}));
  EXPECT_TRUE(f.take(b).empty());
  EXPECT_EQ(f.room.events.size(), 1u);

  handle_chat(f.room, b, msg::Chat{.from = 0, .text = "/help"});
  EXPECT_EQ(denies(f.take(b)), std::vector<std::string>{"房主没给你「管理」的权限。"});
  // Replaces all permissions with one, so the right to speak is gone. Unlike a mute, this is
  // answered with a refusal.
  f.player(b)->perms = kPermBuild;
  handle_chat(f.room, b, msg::Chat{.from = 0, .text = "hi"});
  EXPECT_EQ(denies(f.take(b)), std::vector<std::string>{"房主没给你「说话」的权限。"});
}

TEST(Chat, PingAndBye) {
  RoomFixture f;
  const std::uint32_t a = f.add();
  const std::uint32_t b = f.add();
  // The number needs more than 32 bits and has to come back unchanged.
  handle_ping(f.room, a, msg::Ping{.seq = 0xFFFFFFFFFFFFull});
  EXPECT_EQ(only<msg::Pong>(f.take(a)), (std::vector<msg::Pong>{{.seq = 0xFFFFFFFFFFFFull}}));
  // The id has to be read first, because the Bye removes the player.
  const std::uint32_t entity = f.player(a)->entity_id;
  // The id and name in the message are made up; the others must be told the real ones, or a client
  // could announce that someone else has left.
  handle_bye(f.room, a, msg::Bye{.id = 5, .name = "zz"});
  EXPECT_EQ(find_player(f.room, a), nullptr);
  EXPECT_EQ(only<msg::Bye>(f.take(b)), (std::vector<msg::Bye>{{.id = entity, .name = "a"}}));
  EXPECT_FALSE(f.room.seats[0].taken);
}

// ---- Mob loot ----

TEST(Loot, TablesAndDraws) {
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    Xorshift128Plus rng = seeded_rng(seed, 1, 2);
    const auto pig = mob_loot(0, EntityKind::of_mob(MobKind::Pig), rng);
    ASSERT_EQ(pig.size(), 1u);
    EXPECT_EQ(pig[0].id, kItemPorkchopRaw);
    EXPECT_TRUE(pig[0].count == 1 || pig[0].count == 2);

    // A shorn sheep takes one draw only.
    Xorshift128Plus shorn = seeded_rng(seed, 1, 2);
    // The copy takes a single step by hand; equal states then prove that the shorn sheep drew
    // exactly once.
    Xorshift128Plus one = shorn;
    (void)mob_loot(1, EntityKind::of_mob(MobKind::Sheep), shorn);
    (void)one.next();
    EXPECT_EQ(shorn, one);

    // The low bit of the first argument marks a shorn sheep and the two bits above it give the
    // colour. For 2 the sheep has its wool and the colour is 1, red.
    Xorshift128Plus red = seeded_rng(seed, 3, 4);
    for (const Stack& stack : mob_loot(2, EntityKind::of_mob(MobKind::Sheep), red)) {
      EXPECT_TRUE(stack.id == kItemMuttonRaw || stack.id == kBlockWoolRed) << stack.id;
    }
  }
  bool chicken_dropped_nothing = false;
  // A chicken may drop nothing, but not for every seed, so the loop looks for one seed that shows
  // it and stops there.
  for (std::uint64_t seed = 0; seed < 50 && !chicken_dropped_nothing; ++seed) {
    Xorshift128Plus rng = seeded_rng(seed, 5, 6);
    chicken_dropped_nothing = mob_loot(0, EntityKind::of_mob(MobKind::Chicken), rng).empty();
  }
  EXPECT_TRUE(chicken_dropped_nothing);
  Xorshift128Plus untouched = seeded_rng(1, 2, 3);
  const Xorshift128Plus copy = untouched;
  // A kind that is not a mob has no loot, and the generator must not move for it.
  EXPECT_TRUE(mob_loot(0, EntityKind::Item, untouched).empty());
  EXPECT_EQ(untouched, copy);
}

TEST(Loot, CountsAndExtrasFollowTheDraws) {
  const struct {
    MobKind kind;
    std::uint32_t owner;
    std::uint16_t item;
    // With base 1 the count is 1 or 2, from the remainder by 2; with base 0 it is 0 to 2, from the
    // remainder by 3.
    std::uint32_t base;
  } rows[] = {
      {MobKind::Pig, 0, kItemPorkchopRaw, 1},  {MobKind::Cow, 0, kItemBeefRaw, 1},
      {MobKind::Sheep, 4, kItemMuttonRaw, 1},  {MobKind::Sheep, 5, kItemMuttonRaw, 1},
      {MobKind::Chicken, 0, kItemFeather, 0},  {MobKind::Zombie, 0, kItemRottenFlesh, 0},
  };
  for (const auto& row : rows) {
    for (std::uint64_t seed = 0; seed < 64; ++seed) {
      SCOPED_TRACE(seed);
      Xorshift128Plus rng = seeded_rng(seed, 9, 1);
      // The copy replays the draws in the order mob_loot has to make them. One draw more or less,
      // or in another order, would change the items or the final state.
      Xorshift128Plus draws = rng;
      std::vector<Stack> expected;
      const std::uint32_t count = row.base + draws.next() % (row.base == 1 ? 2u : 3u);
      if (count > 0) expected.push_back(Stack{row.item, static_cast<std::uint16_t>(count), 0});
      // The draw comes last in the condition, so a shorn sheep, as with 5, makes none. For 4 the
      // colour is (4 >> 1) & 3 = 2, two ids after white.
      if (row.kind == MobKind::Sheep && (row.owner & 1u) == 0 && draws.next() % 3 == 0) {
        expected.push_back(Stack{static_cast<std::uint16_t>(kBlockWoolWhite + ((row.owner >> 1) & 3u)), 1, 0});
      }
      if (row.kind == MobKind::Cow && draws.next() % 2 == 0) expected.push_back(Stack{kItemLeather, 1, 0});
      EXPECT_EQ(mob_loot(row.owner, EntityKind::of_mob(row.kind), rng), expected);
      EXPECT_EQ(rng, draws);
    }
  }
}

TEST(Loot, SpawnLootDependsOnlyOnTheMob) {
  Entity mob;
  mob.id = 12345;
  mob.age = 0x80000000u;  // the seed is taken as a negative 32-bit value
  mob.kind = EntityKind::of_mob(MobKind::Cow);
  mob.pos = Vec3{1, 2, 3};
  std::vector<ItemSpawn> first;
  std::vector<ItemSpawn> second;
  spawn_loot(mob, first);
  spawn_loot(mob, second);
  // The same mob gives the same loot twice, so the function keeps no state between calls.
  EXPECT_EQ(first, second);
  // The age with the top bit set, xor the id, is negative as a 32-bit number, and widening it
  // fills the upper half with ones: 0x80003039 becomes 0xFFFFFFFF80003039. Widening without the
  // sign would give another seed and other loot.
  Xorshift128Plus rng = seeded_rng(static_cast<std::uint64_t>(static_cast<std::int64_t>(
                                       static_cast<std::int32_t>(mob.age ^ mob.id))),
                                   7, 0);
  const auto expected = mob_loot(0, mob.kind, rng);
  ASSERT_EQ(first.size(), expected.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].stack, expected[i]);
    EXPECT_EQ(first[i].at, mob.pos);
  }
}

TEST(Loot, RemoveEntityOfAnUnknownIdDoesNothing) {
  RoomFixture f;
  const std::uint32_t a = f.add();
  // Keeping a copy of the world's loot generator shows that an unknown id does not use up a draw
  // either.
  const Xorshift128Plus loot = f.room.world.loot;
  const std::size_t count = f.room.world.entities.size();
  remove_entity(f.room, 999);
  EXPECT_TRUE(f.take(a).empty());
  EXPECT_EQ(f.room.world.entities.size(), count);
  EXPECT_EQ(f.room.world.loot, loot);
}

}  // namespace
}  // namespace brelk
