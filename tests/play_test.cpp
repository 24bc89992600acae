// End to end through the real binary: clients built from the protocol alone connect over
// loopback, join, move, dig, craft, chat and leave, and bad input closes only its sender.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/number.h"
#include "base/text.h"
#include "engine/chunk.h"
#include "engine/net.h"
#include "engine/server.h"
#include "support/files.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace brelk {
namespace {

using std::chrono::milliseconds;
using testing::ServerOptions;
using testing::ServerProcess;
using testing::TestClient;
using testing::all_of;

// Listening time for drain, used both to take in leftover traffic before a step and to show that a
// message stays away. If it were too short, a late echo would go unnoticed.
constexpr milliseconds kQuiet{300};

// Unless the caller names a save file, saving is turned off, so a test does not depend on a stored
// world. A server that does not listen is recorded as a test failure together with its standard
// error, and the pointer is still handed back.
std::unique_ptr<ServerProcess> start_server(std::vector<std::string> arguments = {}) {
  if (std::find(arguments.begin(), arguments.end(), "--save") == arguments.end()) arguments.push_back("--no-save");
  auto server = ServerProcess::start(ServerOptions{.arguments = std::move(arguments), .with_port = true, .directory = std::nullopt});
  if (server && !server->wait_listening()) ADD_FAILURE() << "the server does not listen: " << server->stderr_text();
  return server;
}

// Opens the connection only. The preamble and the Hello are left to the caller, which lets a test
// send them in pieces, malformed or not at all.
TestClient connect(const ServerProcess& server, std::uint32_t version = kProtocolVersion) {
  auto client = TestClient::connect(server.port(), version);
  if (!client) ADD_FAILURE() << "no connection";
  return std::move(*client);
}

// A joined client with its Welcome.
struct Joined {
  TestClient client;
  msg::Welcome welcome;
};

// Goes all the way to the Welcome. ASSERT macros do not compile in a function that returns a
// value, so a missing Welcome is reported with ADD_FAILURE and a default one takes its place.
Joined join(const ServerProcess& server, std::uint32_t version = kProtocolVersion, std::string_view password = "") {
  TestClient client = connect(server, version);
  auto welcome = client.join("tester", password);
  if (!welcome) ADD_FAILURE() << "no Welcome";
  return Joined{std::move(client), welcome.value_or(msg::Welcome{})};
}

// Builds a frame by hand, so a test can send field values without going through the client's
// encoder. The varint length counts the tag as well: two bytes of fields give a prefix of 3.
Bytes frame_of(std::uint8_t tag, const Bytes& fields) {
  Bytes body{tag};
  body.insert(body.end(), fields.begin(), fields.end());
  Bytes frame;
  write_varint(frame, body.size());
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// The process of the server, found by its working directory, for its memory use.
std::optional<std::uint64_t> server_rss_kib(const ServerProcess& server) {
  std::error_code error;
  // Without /proc the iterator starts at its end and the function returns nullopt, which the
  // memory test counts as 0.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    // Process directories in /proc have purely numeric names; everything else there is skipped.
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    std::error_code ignored;
    // A process that has just ended, or whose link may not be read, yields an empty path instead
    // of an exception, and the scan moves on.
    if (std::filesystem::read_symlink(entry.path() / "cwd", ignored) != server.directory()) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      // The prefix is six characters long. stoull skips the padding after it and stops at the
      // unit, which leaves the figure in KiB.
      if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
    }
  }
  return std::nullopt;
}

// ---- Preamble ----

TEST(PlayPreamble, OneByteAtATimeIsAcceptedWhenTheFourthArrives) {
  auto server = start_server();
  TestClient client = connect(*server);
  // The preamble is Q, V and the version in two bytes, low byte first, so 06 00 means version 6.
  // The pauses make the bytes likely to arrive in separate reads, and the server then has to keep
  // a partial preamble between them.
  for (const char byte : std::string("QV\x06", 3)) {
    ASSERT_TRUE(client.send_raw(std::string_view(&byte, 1)));
    std::this_thread::sleep_for(milliseconds{30});
  }
  // The fourth byte and a Hello in one write: the frame is decoded at once.
  Bytes rest{0x00};
  const Bytes hello = client.frame(msg::Hello{.name = "x", .password = ""});
  rest.insert(rest.end(), hello.begin(), hello.end());
  ASSERT_TRUE(client.send_raw(rest));
  EXPECT_TRUE(client.wait_for<msg::Welcome>());
}

TEST(PlayPreamble, VersionsOutsideOneToSixAreDeniedAndClosed) {
  auto server = start_server();
  const struct {
    std::uint16_t version;
    bool accepted;
  } cases[] = {{0, false}, {1, true}, {6, true}, {7, false}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.version);
    // This client only encodes the frames and needs a version from 1 to 6 for that. The version
    // under test goes into the handwritten preamble below, so 0 is encoded as 1 and 7 as 6.
    TestClient client = connect(*server, test.version == 0 ? 1 : std::min<std::uint32_t>(test.version, 6));
    // One write: a refused version may be closed before a later write could land.
    Bytes bytes = {'Q', 'V', static_cast<std::uint8_t>(test.version & 0xFF), static_cast<std::uint8_t>(test.version >> 8)};
    // The Ping comes before the Hello on purpose. With an accepted version it is answered by a
    // Deny, as nobody is registered yet, and the Hello behind it still succeeds. With a refused
    // version neither may get an answer.
    for (const Bytes& frame : {client.frame(msg::Ping{.seq = 5}), client.frame(msg::Hello{.name = "x", .password = ""})}) {
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(client.send_raw(bytes));
    if (test.accepted) {
      EXPECT_EQ(client.wait_deny(), "还没登记名字");
      EXPECT_TRUE(client.wait_for<msg::Welcome>());
      continue;
    }
    EXPECT_EQ(client.wait_deny(),
              fill("版本对不上（你 v{}，房主 v6；这个房主能接受 v1~v6）", {to_text(unsigned{test.version})}));
    EXPECT_TRUE(client.wait_closed());
    // Messages that a wait passes over are kept in seen, so after the close these checks cover the
    // whole connection.
    EXPECT_TRUE(all_of<msg::Pong>(client.seen).empty());
    EXPECT_TRUE(all_of<msg::Welcome>(client.seen).empty());
  }
}

TEST(PlayPreamble, WrongMagicClosesWithoutAReplyAndNamesThePeer) {
  auto server = start_server();
  TestClient client = connect(*server);
  // "GET " stands where the four preamble bytes belong.
  ASSERT_TRUE(client.send_raw("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(client.wait_closed());
  EXPECT_TRUE(client.seen.empty());
  // The line on standard error names the peer.
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  // The client can notice the close before the log text has reached the test, so the text is
  // polled. Running out of time only ends the loop; the expectations after it decide.
  while (server->stderr_text().find("发来的字节解不开，先收了") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds{20});
  }
  EXPECT_NE(server->stderr_text().find("· 127.0.0.1:"), std::string::npos);
  EXPECT_NE(server->stderr_text().find("发来的字节解不开，先收了"), std::string::npos);
}

// ---- Join ----

TEST(PlayJoin, PasswordIsCheckedAndRefusalsKick) {
  auto server = start_server({"--password", "secret", "--room", "小屋"});
  const struct {
    std::uint32_t version;
    std::string password;
    std::string kick;  // empty: admitted
  } cases[] = {
      {6, "wrong", "密码不对，进不了「小屋」"},
      {6, "", "进「小屋」要密码，你没带密码来"},
      {2, "secret", "进「小屋」要密码，你没带密码来"},  // version 2 carries no password
      {6, "secret", ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.password);
    TestClient client = connect(*server, test.version);
    ASSERT_TRUE(client.send_preamble());
    ASSERT_TRUE(client.send(msg::Hello{.name = "x", .password = test.password}));
    if (test.kick.empty()) {
      EXPECT_TRUE(client.wait_for<msg::Welcome>());
      continue;
    }
    // A password refusal is a Kick followed by a close. A full room, by contrast, answers with a
    // Deny and leaves the connection open.
    const auto kick = client.wait_for<msg::Kick>();
    ASSERT_TRUE(kick);
    EXPECT_EQ(kick->reason, test.kick);
    EXPECT_TRUE(client.wait_closed());
  }
}

TEST(PlayJoin, FullRoomRefusesUntilASeatIsFreed) {
  auto server = start_server({"--max", "1"});
  Joined first = join(*server);
  TestClient second = connect(*server);
  ASSERT_TRUE(second.send_preamble());
  ASSERT_TRUE(second.send(msg::Hello{.name = "x", .password = ""}));
  EXPECT_EQ(second.wait_deny(), "a~z 的 1 个位置排满了，先等谁退出去");
  ASSERT_TRUE(first.client.send(msg::Bye{}));
  EXPECT_TRUE(first.client.wait_closed());
  // The refused connection stays open and may ask again.
  std::optional<msg::Welcome> welcome;
  // The seat may become free slightly later than the first client sees its close, hence the
  // retries. A connection that has not been let in gets no room traffic, so each Hello is paired
  // with exactly one reply.
  for (int attempt = 0; attempt < 20 && !welcome; ++attempt) {
    ASSERT_TRUE(second.send(msg::Hello{.name = "x", .password = ""}));
    const auto reply = second.next();
    ASSERT_TRUE(reply);
    if (const auto* got = std::get_if<msg::Welcome>(&*reply)) welcome = *got;
  }
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->name, "a");
}

TEST(PlayJoin, EverySeatGetsADifferentLetter) {
  auto server = start_server();
  // Holding the clients here keeps all 26 alive until the late one has asked. They all call
  // themselves "tester", yet the name in each Welcome is the letter of the seat.
  std::vector<Joined> players;
  std::set<std::string> letters;
  for (int i = 0; i < 26; ++i) {
    players.push_back(join(*server));
    letters.insert(players.back().welcome.name);
  }
  EXPECT_EQ(letters.size(), 26u);
  // The set is sorted, so its two ends are the smallest and the largest letter.
  EXPECT_EQ(*letters.begin(), "a");
  EXPECT_EQ(*letters.rbegin(), "z");
  TestClient late = connect(*server);
  ASSERT_TRUE(late.send_preamble());
  ASSERT_TRUE(late.send(msg::Hello{.name = "tester", .password = ""}));
  EXPECT_EQ(late.wait_deny(), "a~z 的 26 个位置排满了，先等谁退出去");
}

TEST(PlayJoin, JoinGoesBothWaysAndNotToConnectionsBeforeTheirHello) {
  auto server = start_server();
  TestClient waiting = connect(*server);
  ASSERT_TRUE(waiting.send_preamble());
  Joined a = join(*server);
  Joined b = join(*server);
  // The newcomer is told about the player already present, and that player about the newcomer.
  const auto to_b = b.client.wait_for<msg::Join>();
  ASSERT_TRUE(to_b);
  EXPECT_EQ(to_b->id, a.welcome.id);
  EXPECT_EQ(to_b->name, a.welcome.name);
  const auto to_a = a.client.wait_for<msg::Join>();
  ASSERT_TRUE(to_a);
  EXPECT_EQ(to_a->id, b.welcome.id);
  EXPECT_EQ(to_a->name, b.welcome.name);
  EXPECT_NE(a.welcome.name, b.welcome.name);
  // Room traffic (joins, entities, time) is only for players let in.
  EXPECT_TRUE(waiting.drain(milliseconds{1200}).empty());
}

TEST(PlayJoin, VersionOneWelcomeLeavesOutTheLaterFields) {
  auto server = start_server();
  Joined old = join(*server, 1);
  EXPECT_EQ(old.welcome.protocol, 1u);
  // The empty name, perms 255, ground -32768 and day length 24000 are what the client's Welcome
  // holds when the frame ends before those fields. They are not values reported by the server.
  EXPECT_EQ(old.welcome.name, "");
  EXPECT_EQ(old.welcome.perms, 255);
  EXPECT_EQ(old.welcome.spawn_ground, -32768);
  EXPECT_EQ(old.welcome.day_length, 24000u);
  Joined recent = join(*server, 6);
  EXPECT_EQ(recent.welcome.protocol, 6u);
  EXPECT_EQ(recent.welcome.name.size(), 1u);
  EXPECT_EQ(recent.welcome.perms, kPermsAll);
  EXPECT_NE(recent.welcome.spawn_ground, -32768);
  // Both clients are on the same server, so the world is shared and only the ids differ.
  EXPECT_EQ(recent.welcome.seed, old.welcome.seed);
  EXPECT_NE(recent.welcome.id, old.welcome.id);
}

// ---- Movement ----

msg::MoveEntity move_to(const Joined& player, Vec3 pos) {
  // The remaining fields stay fixed, so the tests vary only who moves and where to.
  return msg::MoveEntity{.id = player.welcome.id, .pos = pos, .vel = {}, .yaw = 0, .pitch = 0, .hp = 20,
                         .on_ground = true, .in_water = false};
}

// The height comes from spawn_ground rather than spawn.y, which puts the block under the feet at
// spawn_ground - 1. The Welcome has to come from a version that carries the ground; a version 1
// Welcome would give -32768.
Vec3 standing(const msg::Welcome& welcome) {
  return Vec3{welcome.spawn.x, static_cast<float>(welcome.spawn_ground), welcome.spawn.z};
}

TEST(PlayMove, ForeignIdAndTooFastMovesStrikeAndSnapBack) {
  auto server = start_server();
  Joined a = join(*server);
  Joined b = join(*server);
  const Vec3 start = standing(a.welcome);

  msg::MoveEntity foreign = move_to(a, start);
  // The position is a's own and unchanged, so the id alone can be the reason for the refusal.
  foreign.id = b.welcome.id;
  ASSERT_TRUE(a.client.send(foreign));
  EXPECT_EQ(a.client.wait_deny(), "不能控制别人的身体");

  // 5.5 blocks in a single message is too far, while the dig test below moves 4 blocks without a
  // Deny.
  ASSERT_TRUE(a.client.send(move_to(a, Vec3{start.x + 5.5F, start.y, start.z})));
  EXPECT_EQ(a.client.wait_deny(), "移动太快");
  // Moves of other entities (animals walking) may come first.
  std::optional<msg::MoveEntity> snap;
  while ((snap = a.client.wait_for<msg::MoveEntity>()) && snap->id != a.welcome.id) {}
  ASSERT_TRUE(snap);
  // The correction carries the last accepted position, which is still the start because both moves
  // were refused.
  EXPECT_EQ(snap->pos, start);

  // An accepted move reaches the others at once and is not echoed.
  b.client.drain(kQuiet);
  // Takes in what is left over first, so that an earlier correction with a's own id cannot pass
  // for an echo of the next move.
  a.client.drain(kQuiet);
  const Vec3 step{start.x + 1.0F, start.y, start.z};
  ASSERT_TRUE(a.client.send(move_to(a, step)));
  std::optional<msg::MoveEntity> seen;
  // Ends with a match, or with seen still empty once a wait runs out.
  while (auto move = b.client.wait_for<msg::MoveEntity>()) {
    if (move->id == a.welcome.id) {
      seen = move;
      break;
    }
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->pos, step);
  for (const auto& echo : all_of<msg::MoveEntity>(a.client.drain(kQuiet))) EXPECT_NE(echo.id, a.welcome.id);
}

TEST(PlayMove, TheFortiethStrikeKicks) {
  auto server = start_server();
  Joined a = join(*server);
  Joined b = join(*server);
  msg::MoveEntity foreign = move_to(a, standing(a.welcome));
  foreign.id = b.welcome.id;
  for (int i = 0; i < 39; ++i) ASSERT_TRUE(a.client.send(foreign));
  // Frames are answered in order, so the Pong marks the point where all 39 moves have been
  // handled. The counts below are then exact without a timed wait.
  ASSERT_TRUE(a.client.send(msg::Ping{.seq = 39}));
  const auto pong = a.client.wait_for<msg::Pong>();
  ASSERT_TRUE(pong);
  EXPECT_EQ(all_of<msg::Deny>(a.client.seen).size(), 39u);
  EXPECT_TRUE(all_of<msg::Kick>(a.client.seen).empty());

  ASSERT_TRUE(a.client.send(foreign));
  const auto kick = a.client.wait_for<msg::Kick>();
  ASSERT_TRUE(kick);
  EXPECT_EQ(kick->reason, "乱发请求，先请你出去");
  // The fortieth move still gets its own Deny in addition to the Kick.
  EXPECT_EQ(all_of<msg::Deny>(a.client.seen).size(), 40u);
  EXPECT_TRUE(a.client.wait_closed());
  const auto bye = b.client.wait_for<msg::Bye>();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->id, a.welcome.id);
}

// ---- Dig, place, craft ----

TEST(PlayBlocks, DigAnswersInventoryAtOnceAndSetBlockReachesEveryoneAtTheTick) {
  auto server = start_server();
  Joined a = join(*server);
  Joined b = join(*server);
  a.client.drain(kQuiet);
  b.client.drain(kQuiet);
  // Rounding down matters for negative coordinates: -0.5 lies in cell -1, while a plain cast would
  // give 0.
  const std::int32_t x = floor_to<std::int32_t>(a.welcome.spawn.x);
  const std::int32_t z = floor_to<std::int32_t>(a.welcome.spawn.z);
  const std::int32_t y = a.welcome.spawn_ground - 1;  // the block under the feet
  // The digger steps away in the same write, so the drop never lies within its pickup reach.
  Bytes dig_and_step = a.client.frame(msg::Dig{.x = x, .y = y, .z = z});
  const Vec3 start = standing(a.welcome);
  const Bytes step = a.client.frame(move_to(a, Vec3{start.x + 4.0F, start.y, start.z}));
  dig_and_step.insert(dig_and_step.end(), step.begin(), step.end());
  ASSERT_TRUE(a.client.send_raw(dig_and_step));
  const msg::SetBlock cleared{.x = x, .y = y, .z = z, .id = 0, .data = 0};
  // The Inventory answers at once, before the tick sends the change; whatever the room sent
  // before (time, animals, other cells) may still come first.
  const auto is_dug_cell = [&](const Message& message) {
    // The match goes by position only, so a wrong id or data in the change is caught by the later
    // comparison with cleared instead of being skipped.
    const auto* set = std::get_if<msg::SetBlock>(&message);
    return set != nullptr && set->x == x && set->y == y && set->z == z;
  };
  std::optional<Message> first;
  // Stops at whichever comes first, the Inventory or the change of the dug cell. If the change
  // came first, the check below would fail, and that is how the order is tested.
  while ((first = a.client.next()) && !std::holds_alternative<msg::Inventory>(*first) && !is_dug_cell(*first)) {}
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<msg::Inventory>(*first));
  // Changes elsewhere (grass spreading, say) may come between; the dug cell must arrive.
  const auto change_of_dug_cell = [&](TestClient& client) {
    std::optional<msg::SetBlock> set;
    while ((set = client.wait_for<msg::SetBlock>()) && !is_dug_cell(*set)) {}
    return set;
  };
  const auto set_a = change_of_dug_cell(a.client);
  const auto set_b = change_of_dug_cell(b.client);
  ASSERT_TRUE(set_a);
  ASSERT_TRUE(set_b);
  EXPECT_EQ(*set_a, cleared);
  EXPECT_EQ(*set_b, cleared);
  // Digging the same cell again finds air: no reply at all.
  ASSERT_TRUE(a.client.send(msg::Dig{.x = x, .y = y, .z = z}));
  // The Pong closes the window: an answer to the second Dig would have arrived before it.
  ASSERT_TRUE(a.client.send(msg::Ping{.seq = 1}));
  ASSERT_TRUE(a.client.wait_for<msg::Pong>());
  // The single Inventory is the answer to the first Dig. Picking up the drop would have added
  // another, which is why the digger had to step away.
  EXPECT_EQ(all_of<msg::Inventory>(a.client.seen).size(), 1u);
  EXPECT_TRUE(all_of<msg::Deny>(a.client.seen).empty());
}

TEST(PlayBlocks, TheDiggerPicksUpTheDugBlockAndEveryoneSeesTheItemGo) {
  auto server = start_server();
  Joined a = join(*server);
  Joined b = join(*server);
  // The onlooker steps out of pickup reach first.
  const Vec3 start = standing(b.welcome);
  ASSERT_TRUE(b.client.send(move_to(b, Vec3{start.x + 4.0F, start.y, start.z})));
  a.client.drain(kQuiet);
  b.client.drain(kQuiet);
  const std::int32_t x = floor_to<std::int32_t>(a.welcome.spawn.x);
  const std::int32_t z = floor_to<std::int32_t>(a.welcome.spawn.z);
  const std::int32_t y = a.welcome.spawn_ground - 1;  // the block under the feet
  ASSERT_TRUE(a.client.send(msg::Dig{.x = x, .y = y, .z = z}));

  // The drop appears as an item entity over the dug cell.
  std::optional<msg::AddEntity> added;
  // The height is left out of the comparison, so the item matches wherever it is in the column
  // above or inside the dug cell.
  while ((added = a.client.wait_for<msg::AddEntity>()) &&
         !(added->entity.kind == EntityKind::Item && floor_to<std::int32_t>(added->entity.pos.x) == x &&
           floor_to<std::int32_t>(added->entity.pos.z) == z)) {
  }
  ASSERT_TRUE(added);
  ASSERT_TRUE(added->entity.stack);
  // The id and the stack are noted now because the later RemoveEntity is matched by id, and the
  // inventory has to be compared with what was dropped.
  const std::uint32_t item = added->entity.id;
  const Stack drop = *added->entity.stack;

  // Once its short pickup delay is over the digger takes it: its inventory grows, and every
  // player is told the item is gone.
  const auto removed = [&](TestClient& client) {
    std::optional<msg::RemoveEntity> gone;
    while ((gone = client.wait_for<msg::RemoveEntity>()) && gone->id != item) {}
    return gone.has_value();
  };
  EXPECT_TRUE(removed(a.client));
  EXPECT_TRUE(removed(b.client));
  // Accepts any slot with at least the dropped count, so the check does not depend on where the
  // pickup puts the item.
  const auto holds_drop = [&](const msg::Inventory& message) {
    return std::any_of(message.inventory.s.begin(), message.inventory.s.end(),
                       [&](const Stack& slot) { return slot.id == drop.id && slot.count >= drop.count; });
  };
  // The wait for the removal may already have passed over the Inventory, so it is looked up in
  // seen.
  const std::vector<msg::Inventory> inventories = all_of<msg::Inventory>(a.client.seen);
  EXPECT_TRUE(std::any_of(inventories.begin(), inventories.end(), holds_drop));
  EXPECT_TRUE(all_of<msg::Inventory>(b.client.seen).empty());
}

TEST(PlayBlocks, PlaceRefusals) {
  auto server = start_server();
  Joined a = join(*server);
  const std::int32_t x = floor_to<std::int32_t>(a.welcome.spawn.x);
  const std::int32_t z = floor_to<std::int32_t>(a.welcome.spawn.z);
  const std::int32_t y = a.welcome.spawn_ground;
  // The hand does not hold block 1 in either row, so the first row breaks both rules. Its text
  // shows that reach is checked before the hand.
  const struct {
    msg::Place place;
    std::string deny;
  } cases[] = {
      {{.x = x + 20, .y = y, .z = z, .face = 1, .id = 1, .data = 0}, "太远了，够不着"},
      {{.x = x + 1, .y = y - 1, .z = z, .face = 1, .id = 1, .data = 0}, "手上拿的不是这个方块"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.deny);
    ASSERT_TRUE(a.client.send(test.place));
    EXPECT_EQ(a.client.wait_deny(), test.deny);
  }
}

TEST(PlayBlocks, CraftingFromTheSavedInventory) {
  testing::TempDir directory;
  const std::filesystem::path save = directory.path() / "world.qvsv";
  Inventory inventory;
  inventory.s[kGridSlot] = Stack{kBlockLogOak, 2, 0};
  // The file has to exist before the server starts with --save. The first player to join then
  // receives this inventory.
  ASSERT_TRUE(testing::write_seat_save(save, inventory));
  auto server = start_server({"--save", save.string()});
  Joined a = join(*server);
  EXPECT_EQ(a.welcome.inventory.s[kGridSlot], (Stack{kBlockLogOak, 2, 0}));

  ASSERT_TRUE(a.client.send(msg::Craft{.large = false}));
  const auto crafted = a.client.wait_for<msg::Inventory>();
  ASSERT_TRUE(crafted);
  // One Craft message uses up one log, not the whole stack: two logs become one, and four planks
  // land in slot 0.
  EXPECT_EQ(crafted->inventory.s[kGridSlot], (Stack{kBlockLogOak, 1, 0}));
  EXPECT_EQ(crafted->inventory.s[0], (Stack{kBlockPlanksOak, 4, 0}));

  // Hotbar slots run from 0 to 8, so 9 is the first one out of range.
  ASSERT_TRUE(a.client.send(msg::Select{.slot = 9}));
  EXPECT_EQ(a.client.wait_deny(), "快捷栏只有 9 格");
  // Moving a slot onto itself is refused, not treated as a move that does nothing.
  ASSERT_TRUE(a.client.send(msg::MoveInv{.a = 3, .b = 3}));
  EXPECT_EQ(a.client.wait_deny(), "格子号不对");
}

// ---- Chat, bye, bad input ----

TEST(PlayChat, RelayedToTheOthersWithoutEcho) {
  auto server = start_server();
  Joined a = join(*server);
  Joined b = join(*server);
  Joined c = join(*server);
  // The sender's id in from is replaced by the server, so the 999 never reaches the others. Blanks
  // at both ends are cut and the tab is removed with nothing put in its place, which joins the two
  // words.
  ASSERT_TRUE(a.client.send(msg::Chat{.from = 999, .text = "  你好\t世界  "}));
  for (Joined* other : {&b, &c}) {
    const auto chat = other->client.wait_for<msg::Chat>();
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->from, a.welcome.id);
    EXPECT_EQ(chat->text, "你好世界");
  }
  EXPECT_TRUE(all_of<msg::Chat>(a.client.drain(kQuiet)).empty());
  // A "/" line of a player without the admin bit is refused and runs nothing.
  ASSERT_TRUE(a.client.send(msg::Chat{.from = 0, .text = "/help"}));
  EXPECT_EQ(a.client.wait_deny(), "房主没给你「管理」的权限。");
  EXPECT_TRUE(all_of<msg::Chat>(b.client.drain(kQuiet)).empty());
}

TEST(PlayLeave, ByeTellsTheOthersAndLaterFramesAreDropped) {
  auto server = start_server();
  Joined a = join(*server);
  Joined b = join(*server);
  // The id and name sent here are not passed on; the others get those of the seat. The Ping
  // travels in the same write, so it follows directly behind the Bye and must still get no Pong.
  Bytes frames = a.client.frame(msg::Bye{.id = 0, .name = "ignored"});
  const Bytes ping = a.client.frame(msg::Ping{.seq = 3});
  frames.insert(frames.end(), ping.begin(), ping.end());
  ASSERT_TRUE(a.client.send_raw(frames));
  const auto bye = b.client.wait_for<msg::Bye>();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->id, a.welcome.id);
  EXPECT_EQ(bye->name, a.welcome.name);
  EXPECT_TRUE(a.client.wait_closed());
  EXPECT_TRUE(all_of<msg::Pong>(a.client.seen).empty());
}

TEST(PlayBadInput, AFrameThatFailsToDecodeClosesOnlyItsConnection) {
  auto server = start_server();
  Joined a = join(*server);
  Joined b = join(*server);
  // A Chat, then a Dig whose y is outside the world: the whole read is dropped.
  Bytes frames = a.client.frame(msg::Chat{.from = 0, .text = "不该出现"});
  Bytes dig;
  write_i32(dig, 0);
  write_i32(dig, 200);
  write_i32(dig, 0);
  // Tag 13 is the Dig. It is built by hand so that the height of 200 reaches the server's decoder.
  const Bytes bad = frame_of(13, dig);
  frames.insert(frames.end(), bad.begin(), bad.end());
  ASSERT_TRUE(a.client.send_raw(frames));
  EXPECT_TRUE(a.client.wait_closed());
  // A frame that cannot be decoded gets no explanation, only the close.
  EXPECT_TRUE(all_of<msg::Deny>(a.client.seen).empty());
  const auto bye = b.client.wait_for<msg::Bye>();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->id, a.welcome.id);
  // A relayed Chat would have reached b ahead of the Bye, so its absence is final here. The Chat
  // itself was well formed, which shows that nothing from the read was carried out before all of
  // it had been decoded.
  EXPECT_TRUE(all_of<msg::Chat>(b.client.seen).empty());
  ASSERT_TRUE(b.client.send(msg::Ping{.seq = 77}));
  const auto pong = b.client.wait_for<msg::Pong>();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->seq, 77u);
}

TEST(PlayBadInput, ThreeHundredFramesInOneWriteAreAllHandledInOrder) {
  auto server = start_server();
  Joined a = join(*server);
  Bytes frames;
  for (std::uint64_t seq = 1; seq <= 300; ++seq) {
    const Bytes ping = a.client.frame(msg::Ping{.seq = seq});
    frames.insert(frames.end(), ping.begin(), ping.end());
  }
  ASSERT_TRUE(a.client.send_raw(frames));
  std::vector<std::uint64_t> seqs;
  // A wait that runs out ends the loop early, and the size check below then reports how many
  // answers came.
  while (seqs.size() < 300) {
    const auto pong = a.client.wait_for<msg::Pong>();
    if (!pong) break;
    seqs.push_back(pong->seq);
  }
  ASSERT_EQ(seqs.size(), 300u);
  // Sequence numbers start at 1, so index 0 holds 1 and index 299 holds 300.
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);
}

TEST(PlayBadInput, AClientThatNeverReadsIsDroppedAndMemoryStaysBounded) {
  auto server = start_server();
  Joined sink = join(*server);  // never reads from here on
  Joined talker = join(*server);
  // 200 chats of 500 bytes make about 100 kB per burst, so 400 rounds come to roughly 40 MB.
  const std::string text(500, 'x');
  Bytes burst;
  for (int i = 0; i < 200; ++i) {
    const Bytes chat = talker.client.frame(msg::Chat{.from = 0, .text = text});
    burst.insert(burst.end(), chat.begin(), chat.end());
  }
  // Up to 40 MB of chat for the sink, far beyond what the kernel buffers hold; the talker
  // stops once the server has let the sink go.
  const std::string slow_line = "收得太慢（或者发得太快），先请出去了";
  std::uint64_t peak_kib = 0;
  for (int round = 0; round < 400; ++round) {
    ASSERT_TRUE(talker.client.send_raw(burst));
    // Every tenth round the talker briefly reads its own traffic, so that it does not turn into a
    // slow reader too. The same rounds sample the memory and look for the line that ends the loop.
    if (round % 10 == 0) {
      (void)talker.client.drain(milliseconds{1});
      peak_kib = std::max<std::uint64_t>(peak_kib, server_rss_kib(*server).value_or(0));
      if (server->stdout_text().find(slow_line) != std::string::npos) break;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  // The line may appear on standard output only after the sending has stopped, so it gets a last
  // period of polling.
  while (server->stdout_text().find(slow_line) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds{20});
  }
  EXPECT_NE(server->stdout_text().find(slow_line), std::string::npos);
  EXPECT_TRUE(sink.client.wait_closed());
  // Another 10 MB of chat must leave nothing behind either.
  for (int round = 0; round < 100; ++round) {
    ASSERT_TRUE(talker.client.send_raw(burst));
    if (round % 10 == 0) peak_kib = std::max<std::uint64_t>(peak_kib, server_rss_kib(*server).value_or(0));
  }
  peak_kib = std::max<std::uint64_t>(peak_kib, server_rss_kib(*server).value_or(0));
  // A peak of zero means that no reading ever succeeded. Without this check the upper limit below
  // would pass without having measured anything.
  ASSERT_GT(peak_kib, 0u) << "the server's memory use could not be read";
  // Stores the figure in the test report, so it can be read even when the limit holds.
  RecordProperty("peak_rss_kib", std::to_string(peak_kib));
#if !defined(__SANITIZE_ADDRESS__)
  // An idle server holds about 20 MiB; the sink may add its 4 MiB of waiting bytes, but the
  // 40 MB sent to it must not pile up anywhere. (The address sanitizer keeps freed memory
  // in quarantine, so the figure means nothing there.)
  EXPECT_LT(peak_kib, 48u * 1024u);
#endif
  // The talker keeps playing.
  ASSERT_TRUE(talker.client.send(msg::Ping{.seq = 9}));
  EXPECT_TRUE(talker.client.wait_for<msg::Pong>());
}

}  // namespace
}  // namespace brelk
