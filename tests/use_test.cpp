// Use and Sleep in process: bookshelves, snow, food, snowballs, sheep, cows, milk, eggs, beds
// and the home list, on a room fixture whose send queues are read back through the decoder.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/chunk.h"
#include "engine/net.h"
#include "engine/room.h"
#include "engine/server.h"
#include "engine/tick.h"
#include "engine/world.h"
#include "support/room_fixture.h"

namespace brelk {
namespace {

using test::FakePlayer;
using test::RoomFixture;
using test::only;

// The player stands at (0.5, 64, 0.5) looking along -z (yaw 0, pitch 0); its aiming eye is
// at y 65.53, so the cell two blocks ahead at eye height is the aimed one.
constexpr BlockPos kAhead{0, 65, -2};

// The reasons keep the order they were sent in. Tests compare the whole list, so an extra or
// missing Deny fails them as surely as a wrong text.
std::vector<std::string> denies(const std::vector<Message>& messages) {
  std::vector<std::string> texts;
  for (const auto& deny : only<msg::Deny>(messages)) texts.push_back(deny.reason);
  return texts;
}

// Points into the list passed in, so that list must outlive the pointer and must not grow
// meanwhile. Null when the id is absent; the snowball test dereferences the answer unchecked
// because its ids come from the same list.
const Entity* find_in(const std::vector<Entity>& entities, std::uint32_t id) {
  for (const Entity& entity : entities) {
    if (entity.id == id) return &entity;
  }
  return nullptr;
}

// Answers copies, so a result stays as it was when the world is changed afterwards. To change an
// entity, go through entity_by_id or self() instead.
std::vector<Entity> of_kind(const World& world, EntityKind kind) {
  std::vector<Entity> found;
  for (const Entity& entity : world.entities) {
    if (entity.kind == kind) found.push_back(entity);
  }
  return found;
}

// value() throws when make_stack gives nothing, so a bad id or count in a test's own table ends
// that test instead of passing as an empty stack.
Stack stack_of(std::uint16_t id, std::uint16_t count) { return make_stack(id, count).value(); }

// A room with one joined player who acts through the real dispatch. `id` is the connection id that
// dispatch and take want; the player's entity has its own id, read through self().id, and owners,
// homes and changed_entities go by that one.
struct UseRoom {
  RoomFixture f;
  std::uint32_t id = 0;

  explicit UseRoom(Perms perms = kPermsAll) { id = f.add({.perms = perms}); }

  World& world() { return f.room.world; }
  // Writes straight into the player's record with no request involved, so a test can set up any
  // slot. The reference belongs to the record and is looked up afresh on each call.
  Stack& slot(std::size_t index) { return f.player(id)->inventory.s[index]; }
  // Refers to an element of world().entities. Adding an entity may move that vector's storage, so
  // call self() again after mob_ahead or add_snowball instead of keeping the reference.
  Entity& self() { return *f.entity(id); }
  void put(BlockPos cell, std::uint8_t block, std::uint8_t data = 0) {
    set_block(world(), cell.x, cell.y, cell.z, block, data);
  }
  std::uint8_t block(BlockPos cell) { return block_at(world(), cell.x, cell.y, cell.z); }
  std::uint8_t data(BlockPos cell) { return data_at(world(), cell.x, cell.y, cell.z); }
  // Use of `slot`; answers what the user was sent.
  std::vector<Message> use(std::uint8_t index) {
    // Emptying the queues first drops whatever the join and the setup queued, so the answer holds
    // what this one request caused. All players' queues are emptied, which is why a test may take
    // another player's queue right afterwards and expect an exact count.
    f.clear_queues();
    dispatch(f.room, id, msg::Use{.slot = index});
    return f.take(id);
  }
  std::vector<Message> sleep(BlockPos cell) {
    // Same order as in use(): clear, dispatch, take. The queues of the other players are left
    // filled for the test to read.
    f.clear_queues();
    dispatch(f.room, id, msg::Sleep{.x = cell.x, .y = cell.y, .z = cell.z});
    return f.take(id);
  }
  // A mob of `kind` floating in front of the eye, two blocks ahead.
  std::uint32_t mob_ahead(MobKind kind, bool young = false) {
    // The eye is at (0.5, 65.53, 0.5), so this is 2.0 ahead along -z with its base 0.23 below eye
    // height: a level look passes through the body.
    const Vec3 at{0.5F, 65.3F, -1.5F};
    Entity mob = young ? new_young_mob(kind, at) : new_mob(kind, at);
    // The id comes from the world's own counter, so it cannot clash with an entity the server
    // creates later, such as dropped wool.
    mob.id = world().next_entity_id++;
    world().entities.push_back(mob);
    return mob.id;
  }
};

// ---- Bookshelves ----

TEST(UseBookshelf, BooksGoInAndComeOut) {
  // The block's data is the number of books. A held book goes in while there are fewer than six,
  // an empty hand takes one out, and a held stone does nothing and gets no refusal. For the 7 the
  // count is first cut to six, then one comes out, leaving 5.
  const struct {
    std::uint8_t books;
    Stack held;
    std::uint8_t books_after;
    Stack held_after;  // a book taken out lands in the emptied slot
    std::string deny;
  } cases[] = {
      {5, stack_of(kItemBook, 2), 6, stack_of(kItemBook, 1), ""},
      {0, stack_of(kItemBook, 1), 1, Stack{}, ""},
      {6, stack_of(kItemBook, 2), 6, stack_of(kItemBook, 2), "书架上已经塞满六本了。"},
      {0, Stack{}, 0, Stack{}, "书架是空的；手里拿本书右键就能放进去。"},
      {3, Stack{}, 2, stack_of(kItemBook, 1), ""},
      {7, Stack{}, 5, stack_of(kItemBook, 1), ""},  // a nibble past six counts as six
      {4, stack_of(kBlockStone, 1), 4, stack_of(kBlockStone, 1), ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::to_string(test.books) + " " + test.deny);
    UseRoom r;
    r.put(kAhead, kBlockBookshelf, test.books);
    r.f.player(r.id)->inventory.selected = 1;  // the used slot decides, not the selected one
    r.slot(0) = test.held;
    const auto sent = r.use(0);
    EXPECT_EQ(r.data(kAhead), test.books_after);
    EXPECT_EQ(r.slot(0), test.held_after);
    // Slot 1 is the selected one. It stays empty both when a book goes in and when one comes out,
    // so neither path touches the selection.
    EXPECT_EQ(r.slot(1), Stack{});
    // An Inventory goes out exactly when the count of books moved; a refusal or an ignored item
    // sends none.
    const bool changed = test.books_after != test.books;
    EXPECT_EQ(only<msg::Inventory>(sent).size(), changed ? 1u : 0u);
    EXPECT_EQ(denies(sent), test.deny.empty() ? std::vector<std::string>{} : std::vector<std::string>{test.deny});
  }
}

TEST(UseBookshelf, ABookThatDoesNotFitDropsAtTheFeetAndBuildIsNeeded) {
  UseRoom r;
  r.put(kAhead, kBlockBookshelf, 2);
  // Full stacks of another item leave no room in the carry slots, neither an empty slot nor a
  // stack to join. Slot 49 lies outside them and stays empty, so using it counts as an empty hand
  // while the book taken out still finds no place.
  for (std::size_t i = 0; i < kCarrySlots; ++i) r.slot(i) = stack_of(kBlockDirt, 64);
  ASSERT_FALSE(r.use(49).empty());
  EXPECT_EQ(r.data(kAhead), 1);
  const auto dropped = of_kind(r.world(), EntityKind::Item);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].stack, stack_of(kItemBook, 1));
  // The feet are at y 64, so the item appears half a block above them.
  EXPECT_EQ(dropped[0].pos.y, 64.5F);

  // Clearing the one permission bit leaves the rest granted, so the refusal can come from nothing
  // else. The count of 2 must survive: the check comes before a book moves.
  UseRoom guest(kPermsAll & ~kPermBuild);
  guest.put(kAhead, kBlockBookshelf, 2);
  EXPECT_EQ(denies(guest.use(0)), std::vector<std::string>{"房主没给你「挖放」的权限。"});
  EXPECT_EQ(guest.data(kAhead), 2);
}

// ---- Fence gates and nests ----

// Gates and nests are low once open or always: the player looks down at the cell it stands in.
constexpr BlockPos kUnderfoot{0, 64, 0};

// Follows the gate's data and its timer together. Opening adds 2 to the data (1 becomes 3) and
// starts a timer of 200; closing takes the 2 away again and must remove the timer, whether the
// steps run out or a player closes it.
TEST(UseGate, AClosedGateOpensForTwoHundredStepsAnOpenOneClosesAtOnce) {
  UseRoom r;
  // Pitch is in radians and negative is down: -1.5 is about 86 degrees below level, which meets
  // the cell the player stands in.
  r.self().pitch = -1.5F;
  r.put(kUnderfoot, kBlockFenceGate, 1);  // bit 1 is the gate's facing, kept throughout
  // A gate that opens sends its user nothing by the time dispatch returns, so the result is read
  // from the world instead.
  EXPECT_TRUE(r.use(0).empty());
  EXPECT_EQ(r.data(kUnderfoot), 3);
  EXPECT_EQ(r.world().gate_timers, (std::unordered_map<BlockPos, std::uint16_t, KeyedHasher>{{kUnderfoot, 200}}));
  // This loop runs 199 steps, after which the gate must still be open; the single call below is
  // the 200th and closes it. An off-by-one in the countdown fails on one side or the other.
  for (int step = 1; step < 200; ++step) fence_gate_timers(r.world());
  EXPECT_EQ(r.data(kUnderfoot), 3);
  fence_gate_timers(r.world());
  EXPECT_EQ(r.data(kUnderfoot), 1);
  EXPECT_TRUE(r.world().gate_timers.empty());

  // Opened again and closed by hand at once: the timer goes with it.
  EXPECT_TRUE(r.use(0).empty());
  EXPECT_EQ(r.data(kUnderfoot), 3);
  EXPECT_TRUE(r.use(0).empty());
  EXPECT_EQ(r.data(kUnderfoot), 1);
  EXPECT_TRUE(r.world().gate_timers.empty());

  UseRoom guest(kPermsAll & ~kPermBuild);
  guest.self().pitch = -1.5F;
  guest.put(kUnderfoot, kBlockFenceGate, 0);
  EXPECT_EQ(denies(guest.use(0)), std::vector<std::string>{"房主没给你「挖放」的权限。"});
  EXPECT_EQ(guest.data(kUnderfoot), 0);
  // A refused use must not leave a timer behind either, or the steps would later act on a gate
  // nobody opened.
  EXPECT_TRUE(guest.world().gate_timers.empty());
}

TEST(UseNest, EggsGoInUpToFourAndComeOutWithoutBuildPermission) {
  // The permission is taken away for the whole test, so each successful step below also shows that
  // nests do not ask for it.
  UseRoom r(kPermsAll & ~kPermBuild);
  r.self().pitch = -1.5F;
  r.put(kUnderfoot, kBlockNest);
  EXPECT_EQ(denies(r.use(0)), std::vector<std::string>{"鸡窝是空的。"});
  // Five eggs for a nest that holds four: one is left over to be refused, and it later forms the
  // stack that the egg taken out joins.
  r.slot(3) = stack_of(kItemEgg, 5);
  for (std::uint16_t laid = 1; laid <= 4; ++laid) {
    EXPECT_EQ(only<msg::Inventory>(r.use(3)).size(), 1u);
    // at() throws when the nest has no entry, so this also checks that the first egg created one.
    EXPECT_EQ(r.world().nests.at(kUnderfoot).eggs, laid);
  }
  EXPECT_EQ(denies(r.use(3)), std::vector<std::string>{"鸡窝已经满了。"});
  EXPECT_EQ(r.slot(3), stack_of(kItemEgg, 1));

  // Slot 0 is empty, which makes this a taking hand. The egg does not land there: it joins the
  // stack in slot 3, unlike a book, which goes to the emptied slot when there is no stack to join.
  const auto taken = r.use(0);
  EXPECT_EQ(only<msg::Inventory>(taken).size(), 1u);
  // The egg taken joins the one still held.
  EXPECT_EQ(r.slot(3), stack_of(kItemEgg, 2));
  EXPECT_EQ(r.world().nests.at(kUnderfoot).eggs, 3);

  // Anything else held goes on past the nest: a block wants a face.
  r.slot(5) = stack_of(kBlockStone, 1);
  EXPECT_EQ(denies(r.use(5)), std::vector<std::string>{"对着某个面放，别空挥"});
  EXPECT_EQ(r.world().nests.at(kUnderfoot).eggs, 3);
}

TEST(UseNest, AnEggThatDoesNotFitDropsAtTheFeet) {
  UseRoom r;
  r.self().pitch = -1.5F;
  r.put(kUnderfoot, kBlockNest);
  r.slot(0) = stack_of(kItemEgg, 1);
  ASSERT_EQ(only<msg::Inventory>(r.use(0)).size(), 1u);
  // The one egg is already in the nest, so filling the slots now overwrites nothing. Doing it
  // earlier would replace the egg with dirt.
  for (std::size_t i = 0; i < kCarrySlots; ++i) r.slot(i) = stack_of(kBlockDirt, 64);
  // The user still gets one Inventory although the egg went to the ground and no slot changed.
  EXPECT_EQ(only<msg::Inventory>(r.use(49)).size(), 1u);
  // The emptied nest keeps its entry with a count of 0; at() would throw if the entry were
  // removed.
  EXPECT_EQ(r.world().nests.at(kUnderfoot).eggs, 0);
  const auto dropped = of_kind(r.world(), EntityKind::Item);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].stack, stack_of(kItemEgg, 1));
}

// ---- Snow ----

TEST(UseSnow, AnEmptyHandScoopsSnowballsOutOfSnow) {
  // A scoop takes one step off: a full block becomes a layer with data 7, and 3 becomes 2. Data 1
  // is the floor and is refused with a message, while a block that is not snow is passed over in
  // silence.
  const struct {
    std::uint8_t block;
    std::uint8_t data;
    std::uint8_t block_after;
    std::uint8_t data_after;
    std::string deny;
  } cases[] = {
      {kBlockSnowBlock, 0, kBlockSnowLayer, 7, ""},
      {kBlockSnowLayer, 3, kBlockSnowLayer, 2, ""},
      {kBlockSnowLayer, 2, kBlockSnowLayer, 1, ""},
      {kBlockSnowLayer, 1, kBlockSnowLayer, 1, "雪太薄了，再捏就只剩铲子能挖的那一层。"},
      {kBlockGrass, 0, kBlockGrass, 0, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::to_string(test.block) + " " + std::to_string(test.data));
    UseRoom r;
    // A snow layer is low: the player looks down at the cell it stands in.
    const BlockPos cell{0, 64, 0};
    r.self().pitch = -1.5F;
    r.put(cell, test.block, test.data);
    // Drops whatever the setup left in the queue, so the size checked below counts the scoop's own
    // effect.
    r.world().fx_queue.clear();
    const auto sent = r.use(0);
    EXPECT_EQ(r.block(cell), test.block_after);
    EXPECT_EQ(r.data(cell), test.data_after);
    // Both parts are compared because a full block changes its id as well as its data, whereas a
    // layer changes its data alone.
    const bool scooped = test.data_after != test.data || test.block_after != test.block;
    EXPECT_EQ(r.slot(0), scooped ? stack_of(kItemSnowball, 1) : Stack{});
    EXPECT_EQ(only<msg::Inventory>(sent).size(), scooped ? 1u : 0u);
    EXPECT_EQ(r.world().fx_queue.size(), scooped ? 1u : 0u);
    if (scooped) {
      // The effect sits at the middle of the cell, 0.08 above its base, and is the same for a full
      // block as for a layer, whatever height remains.
      EXPECT_EQ(r.world().fx_queue[0],
                (FxRecord{.kind = FxRecord::Place, .block = kBlockSnowLayer, .at = Vec3{0.5F, 64.08F, 0.5F}}));
    }
    EXPECT_EQ(denies(sent), test.deny.empty() ? std::vector<std::string>{} : std::vector<std::string>{test.deny});
  }
}

TEST(UseSnow, WithoutBuildAnEmptyHandIsRefusedEvenAtOpenGround) {
  UseRoom guest(kPermsAll & ~kPermBuild);
  // No target is set up here, so the refusal depends on the empty hand and the missing permission
  // rather than on a block that was hit.
  EXPECT_EQ(denies(guest.use(0)), std::vector<std::string>{"房主没给你「挖放」的权限。"});
}

// ---- Food, blocks and other items ----

TEST(UseFood, BreadHealsUpToTwentyAndIsEatenAtFullHealthToo) {
  // Bread adds 10 and stops at 20: 5 becomes 15, 12 would be 22 and becomes 20. At 20 nothing is
  // gained but one bread is still used up.
  const struct {
    std::int16_t hp;
    std::int16_t hp_after;
  } cases[] = {{12, 20}, {20, 20}, {5, 15}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.hp);
    UseRoom r;
    // A second player close by stands for everyone who can see the eater. It must get exactly one
    // MoveEntity with the new hp.
    const std::uint32_t other = r.f.add({.pos = {3.5F, 64.0F, 0.5F}});
    r.slot(4) = stack_of(kItemBread, 2);
    r.self().hp = test.hp;
    const auto sent = r.use(4);
    EXPECT_EQ(r.self().hp, test.hp_after);
    EXPECT_EQ(r.slot(4), stack_of(kItemBread, 1));
    EXPECT_EQ(only<msg::Inventory>(sent).size(), 1u);
    // The entity is also left in the changed set, although the other player has been sent its
    // MoveEntity already.
    EXPECT_TRUE(r.f.room.changed_entities.contains(r.self().id));
    const auto moves = only<msg::MoveEntity>(r.f.take(other));
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].hp, test.hp_after);
  }
}

TEST(UseItems, ABlockWantsAFaceAndToolsDoNothing) {
  UseRoom r;
  // Use carries a slot but no face, so a block held in the hand cannot be placed through it and
  // the stack keeps its count.
  r.slot(0) = stack_of(kBlockStone, 3);
  EXPECT_EQ(denies(r.use(0)), std::vector<std::string>{"对着某个面放，别空挥"});
  EXPECT_EQ(r.slot(0), stack_of(kBlockStone, 3));
  // Nothing is within reach here. Shears and a bucket need an animal in front, so like the others
  // they neither answer nor wear down nor get used up.
  for (const std::uint16_t id : {tool_id(kToolPickaxe, 2), kItemBow, kItemShears, kItemBucket, kItemWheat}) {
    SCOPED_TRACE(id);
    r.slot(0) = stack_of(id, 1);
    EXPECT_TRUE(r.use(0).empty());
    EXPECT_EQ(r.slot(0), stack_of(id, 1));
  }
  EXPECT_EQ(denies(r.use(51)), std::vector<std::string>{"格子号不对"});
}

// ---- Snowballs ----

// A snowball of another thrower at `at`, flying at `vel`.
std::uint32_t add_snowball(World& world, Vec3 at, Vec3 vel, std::uint32_t owner) {
  // Has the size and hp of a thrown ball, 0.2 and 1, but leaves `power` at its default, which a
  // real throw sets to 1.1.
  Entity ball;
  ball.id = world.next_entity_id++;
  ball.kind = EntityKind::Snowball;
  ball.pos = at;
  ball.vel = vel;
  ball.width = 0.2F;
  ball.height = 0.2F;
  ball.hp = 1;
  ball.owner = owner;
  world.entities.push_back(ball);
  return ball.id;
}

TEST(UseSnowball, IncomingSnowballsInFrontAreBattedBackAndTheHeldOneStays) {
  UseRoom r;
  r.slot(0) = stack_of(kItemSnowball, 5);
  // The eye is at 0.85 of the body height: 64 + 0.85 * 1.8 = 65.53.
  const Vec3 eye{0.5F, 65.53F, 0.5F};
  const std::uint32_t near = add_snowball(r.world(), {eye.x, eye.y, eye.z - 2.0F}, {0, 0, 0.5F}, 99);
  const std::uint32_t slow = add_snowball(r.world(), {eye.x + 0.5F, eye.y, eye.z - 1.0F}, {0, 0, 0.1F}, 98);
  const std::uint32_t far = add_snowball(r.world(), {eye.x, eye.y, eye.z - 3.3F}, {0, 0, 0.5F}, 99);
  const std::uint32_t behind = add_snowball(r.world(), {eye.x, eye.y, eye.z + 1.0F}, {0, 0, -0.5F}, 99);
  const std::uint32_t away = add_snowball(r.world(), {eye.x, eye.y, eye.z - 1.0F}, {0, 0, -0.5F}, 99);
  const std::uint32_t own = add_snowball(r.world(), {eye.x, eye.y, eye.z - 1.5F}, {0, 0, 0.5F}, r.self().id);
  // Batting changes the entities in place, so the earlier state has to be copied before the use to
  // be compared with.
  const std::vector<Entity> before = r.world().entities;
  r.world().fx_queue.clear();

  const auto sent = r.use(0);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(r.slot(0), stack_of(kItemSnowball, 5));
  EXPECT_EQ(r.self().guard, 40);
  EXPECT_EQ(r.world().fx_queue.size(), 2u);
  const Vec3 look = look_direction(0, 0);
  for (const std::uint32_t id : {near, slow}) {
    const Entity& ball = *entity_by_id(r.world(), id);
    const Entity& old = *find_in(before, id);
    // A batted ball keeps its speed but gets at least 0.9. Both balls here are slower (0.5 and
    // 0.1), so both leave at 0.9 along -z, with 0.12 added upwards, and are moved 0.12 along the
    // look: `near` goes from z -1.5 to -1.62.
    const float speed = std::max(std::sqrt(old.vel.x * old.vel.x + old.vel.y * old.vel.y + old.vel.z * old.vel.z), 0.9F);
    EXPECT_EQ(ball.owner, r.self().id);
    EXPECT_FLOAT_EQ(ball.vel.z, look.z * speed);
    EXPECT_FLOAT_EQ(ball.vel.y, look.y * speed + 0.12F);
    EXPECT_FLOAT_EQ(ball.pos.z, old.pos.z + look.z * 0.12F);
  }
  // Compares whole entities, so a change to any field of a ball that should be left alone is
  // caught.
  for (const std::uint32_t id : {far, behind, away, own}) EXPECT_EQ(*entity_by_id(r.world(), id), *find_in(before, id));
  EXPECT_EQ(of_kind(r.world(), EntityKind::Snowball).size(), 6u);  // nothing thrown
}

TEST(UseSnowball, WithNothingToBatAOneIsThrownFromTheUsedSlot) {
  UseRoom r;
  // A turned and raised look gives the velocity parts on more than one axis, so a mixed-up sign or
  // axis would show.
  r.self().yaw = std::numbers::pi_v<float> / 2;
  r.self().pitch = 0.3F;
  // Uses a slot away from the start of the inventory, holding a single ball, to show that the ball
  // comes out of the slot named in the request and that the slot is then truly empty.
  r.slot(kGridSlot + 2) = stack_of(kItemSnowball, 1);
  const auto sent = r.use(kGridSlot + 2);
  ASSERT_EQ(only<msg::Inventory>(sent).size(), 1u);
  EXPECT_EQ(only<msg::Inventory>(sent)[0].inventory.s[kGridSlot + 2], Stack{});
  const auto balls = of_kind(r.world(), EntityKind::Snowball);
  ASSERT_EQ(balls.size(), 1u);
  const Entity& ball = balls[0];
  const Vec3 look = look_direction(r.self().yaw, r.self().pitch);
  EXPECT_EQ(ball.pos, (Vec3{0.5F, 64.0F + 0.85F * 1.8F, 0.5F}));
  EXPECT_EQ(ball.vel, (Vec3{look.x * 1.1F, look.y * 1.1F, look.z * 1.1F}));
  EXPECT_EQ(ball.owner, r.self().id);
  EXPECT_EQ(ball.hp, 1);
  EXPECT_EQ(ball.width, 0.2F);
  EXPECT_EQ(ball.power, 1.1F);
  // The ball took the id the counter stood at, and the counter moved on by exactly one.
  EXPECT_EQ(ball.id + 1, r.world().next_entity_id);
}

TEST(UseSnowball, TheSwitchStopsThrowingButNotBatting) {
  UseRoom r;
  r.world().snowball_switch = false;
  r.slot(0) = stack_of(kItemSnowball, 3);
  EXPECT_EQ(denies(r.use(0)), std::vector<std::string>{"房主把打雪仗关了，雪球先收着吧。"});
  EXPECT_EQ(r.slot(0), stack_of(kItemSnowball, 3));
  EXPECT_TRUE(of_kind(r.world(), EntityKind::Snowball).empty());
  // The ball is 2 blocks in front and flies towards the player. Batting is tried before the switch
  // is looked at, so it works while throwing is off.
  const std::uint32_t incoming = add_snowball(r.world(), {0.5F, 65.53F, -1.5F}, {0, 0, 0.5F}, 77);
  EXPECT_TRUE(r.use(0).empty());
  EXPECT_EQ(entity_by_id(r.world(), incoming)->owner, r.self().id);
}

// ---- Sheep, cows and milk ----

TEST(UseShears, ShearingCountsComeFromTheLootGenerator) {
  const struct {
    std::uint32_t colour;
    std::uint8_t wool;
    std::string word;
  } cases[] = {{0, kBlockWoolWhite, "白色"}, {1, kBlockWoolRed, "红色"}, {2, kBlockWoolBlue, "蓝色"}, {3, kBlockWoolBlack, "黑色"}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.word);
    for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
      UseRoom r;
      // Puts the generator in a known state that differs from seed to seed, so several draws are
      // tried for each colour.
      r.world().loot = Xorshift128Plus{seed * 0x9e3779b97f4a7c15ULL, seed};
      r.slot(0) = stack_of(kItemShears, 1);
      const std::uint32_t sheep = r.mob_ahead(MobKind::Sheep);
      // A sheep's `owner` holds its colour above the lowest bit, and that bit means shorn: colour
      // 2 is 4 with its wool on and 5 after the cut.
      entity_by_id(r.world(), sheep)->owner = test.colour << 1;
      // A copy taken before the use predicts the cut: one draw, remainder by 3, plus 1, so 1 to 3
      // blocks. Comparing the generators afterwards proves that exactly one draw was made, which
      // keeps later loot in step.
      Xorshift128Plus expected_rng = r.world().loot;
      const std::uint32_t count = 1 + expected_rng.next() % 3;
      const auto sent = r.use(0);
      // Success is told through a Deny message too, so a reason in the list does not by itself
      // mean a refusal.
      EXPECT_EQ(denies(sent), std::vector<std::string>{"剪下 " + std::to_string(count) + " 块" + test.word + "羊毛。"});
      EXPECT_EQ(r.world().loot, expected_rng);
      const auto wool = of_kind(r.world(), EntityKind::Item);
      ASSERT_EQ(wool.size(), count);
      for (const Entity& item : wool) {
        // The wool drops as separate items of one block each, not as one stack of `count`.
        EXPECT_EQ(item.stack, single_stack(test.wool));
        EXPECT_EQ(item.pos, (Vec3{0.5F, 65.3F, -1.5F}));
        EXPECT_EQ(item.pickup_delay, 30u);
        EXPECT_EQ(item.vel, (Vec3{0, 0.2F, 0}));
      }
      const Entity& shorn = *entity_by_id(r.world(), sheep);
      EXPECT_EQ(shorn.owner, (test.colour << 1) | 1);
      EXPECT_EQ(shorn.wool_timer, 600u);
      EXPECT_EQ(r.slot(0).durability, 237);
      EXPECT_EQ(only<msg::Inventory>(sent).size(), 1u);
      // Shorn: the second cut is refused and drops nothing more.
      EXPECT_EQ(denies(r.use(0)), std::vector<std::string>{"这只羊刚剪过，等它吃会儿草。"});
      EXPECT_EQ(of_kind(r.world(), EntityKind::Item).size(), count);
    }
  }
}

TEST(UseShears, LambsPigsAndGuestsAreNotShorn) {
  UseRoom r;
  r.slot(0) = stack_of(kItemShears, 1);
  const std::uint32_t lamb = r.mob_ahead(MobKind::Sheep, true);
  EXPECT_EQ(denies(r.use(0)), std::vector<std::string>{"小羊羔还没长毛。"});
  // The shorn bit must stay clear, or the lamb would count as already cut once it has grown.
  EXPECT_EQ(entity_by_id(r.world(), lamb)->owner, 0u);

  UseRoom pig;
  pig.slot(0) = stack_of(kItemShears, 1);
  pig.mob_ahead(MobKind::Pig);
  // A pig is neither shorn nor explained: shears on other animals give no answer at all.
  EXPECT_TRUE(pig.use(0).empty());

  UseRoom guest(kPermsAll & ~kPermBuild);
  guest.slot(0) = stack_of(kItemShears, 1);
  guest.mob_ahead(MobKind::Sheep);
  EXPECT_EQ(denies(guest.use(0)), std::vector<std::string>{"房主没给你「挖放」的权限。"});
  EXPECT_TRUE(of_kind(guest.world(), EntityKind::Item).empty());
}

// An id with no player passes the build check, so the sheep is shorn and drops its wool;
// there is nobody to wear a tool or to tell.
TEST(UseShears, AnIdWithNoPlayerStillShears) {
  UseRoom r;
  const std::uint32_t sheep = r.mob_ahead(MobKind::Sheep);
  Xorshift128Plus expected_rng = r.world().loot;
  const std::uint32_t count = 1 + expected_rng.next() % 3;
  r.f.clear_queues();
  // Calls the function directly with an unused connection id, since the point is what it does when
  // the player lookup finds nobody.
  shear_sheep(r.f.room, r.id + 100, sheep);
  EXPECT_EQ(r.world().loot, expected_rng);
  EXPECT_EQ(entity_by_id(r.world(), sheep)->owner & 1u, 1u);
  EXPECT_EQ(entity_by_id(r.world(), sheep)->wool_timer, 600u);
  const auto wool = of_kind(r.world(), EntityKind::Item);
  ASSERT_EQ(wool.size(), count);
  for (const Entity& item : wool) EXPECT_EQ(item.stack, single_stack(kBlockWoolWhite));
  EXPECT_TRUE(r.f.take(r.id).empty());
}

TEST(UseBucket, AnAdultCowFillsTheBucketACalfDoesNot) {
  UseRoom r;
  r.slot(7) = stack_of(kItemBucket, 1);
  const std::uint32_t calf = r.mob_ahead(MobKind::Cow, true);
  EXPECT_EQ(denies(r.use(7)), std::vector<std::string>{"小牛还没奶。"});
  EXPECT_EQ(r.slot(7), stack_of(kItemBucket, 1));
  // A young mob has a nonzero `power`; setting it to 0 makes the same cow an adult, so the second
  // use differs from the first in age alone.
  entity_by_id(r.world(), calf)->power = 0;
  const auto sent = r.use(7);
  EXPECT_EQ(denies(sent), std::vector<std::string>{"挤好一桶奶。"});
  EXPECT_EQ(r.slot(7), stack_of(kItemMilkBucket, 1));
  EXPECT_EQ(only<msg::Inventory>(sent).size(), 1u);
}

TEST(UseMilk, MilkHealsTwoAndWarmsButIsKeptWhenNotNeeded) {
  // Milk adds 2 hp up to 20 (10 becomes 12, 19 becomes 20) and is drunk when the player is hurt or
  // chilled, either one being enough. The bucket stays in the slot, empty.
  const struct {
    std::int16_t hp;
    std::uint16_t chill;
    std::int16_t hp_after;
    bool drunk;
  } cases[] = {{20, 0, 20, false}, {19, 0, 20, true}, {20, 60, 20, true}, {10, 5, 12, true}};
  for (const auto& test : cases) {
    SCOPED_TRACE(std::to_string(test.hp) + " " + std::to_string(test.chill));
    UseRoom r;
    const std::uint32_t other = r.f.add({.pos = {3.5F, 64.0F, 0.5F}});
    r.slot(2) = stack_of(kItemMilkBucket, 1);
    r.self().hp = test.hp;
    r.self().chill = test.chill;
    // Frost alone is no reason to drink: with full hp and no chill the milk is kept and frost
    // stays 7. Once drunk, it clears frost along with chill.
    r.self().frost = 7;
    const auto sent = r.use(2);
    EXPECT_EQ(r.self().hp, test.hp_after);
    EXPECT_EQ(r.slot(2), stack_of(test.drunk ? kItemBucket : kItemMilkBucket, 1));
    EXPECT_EQ(r.self().chill, test.drunk ? 0 : test.chill);
    EXPECT_EQ(r.self().frost, test.drunk ? 0 : 7);
    EXPECT_EQ(denies(sent), test.drunk ? std::vector<std::string>{} : std::vector<std::string>{"现在不冷也没受伤，牛奶先留着。"});
    EXPECT_EQ(r.f.room.changed_entities.contains(r.self().id), test.drunk);
    EXPECT_EQ(only<msg::MoveEntity>(r.f.take(other)).size(), test.drunk ? 1u : 0u);
  }
}

// ---- Eggs away from nests ----

TEST(UseEgg, AnEggAwayFromANestIsToldWhereEggsGo) {
  UseRoom r;
  r.slot(0) = stack_of(kItemEgg, 2);
  EXPECT_EQ(denies(r.use(0)), std::vector<std::string>{"鸡蛋要放进鸡窝里。"});
  // With a block in view the answer is the longer text; with nothing in view it was the short one.
  // Neither costs an egg.
  r.put(kAhead, kBlockGrass);
  EXPECT_EQ(denies(r.use(0)), std::vector<std::string>{"鸡蛋要放进鸡窝里，旁边生火保温才会孵。"});
  EXPECT_EQ(r.slot(0), stack_of(kItemEgg, 2));
}

// ---- Sleep and homes ----

constexpr std::uint64_t kDay = 24000;

// A room at night, 18000 into day 5, with a row of five beds in reach. Five is one more than the
// homes a player can keep, which the home list test relies on.
struct SleepRoom : UseRoom {
  SleepRoom() {
    world().time = kDay * 5 + 18000;
    for (std::int32_t x = -2; x <= 2; ++x) put(BlockPos{x, 63, -2}, kBlockBed);
  }
};

TEST(Sleep, AtNightTheDaySkipsToItsLastThirtiethAndEveryoneIsTold) {
  SleepRoom r;
  // This player stays awake, yet the night is skipped: one sleeper is enough. Being on version 1,
  // it gets the Time but no Slept.
  const std::uint32_t old_client = r.f.add({.version = 1, .pos = {3.5F, 64.0F, 0.5F}});
  // A connection that has not joined must be sent nothing, not even the Time.
  const std::uint32_t handshaking = r.f.add({.joined = false});
  const auto sent = r.sleep({0, 63, -2});
  // The time moves forward within the same day: 120000 + 18000 becomes 120000 + 23200, which is
  // 800 short of day 6.
  EXPECT_EQ(r.world().time, kDay * 5 + 23200);
  EXPECT_EQ(only<msg::Time>(sent), std::vector<msg::Time>{{kDay * 5 + 23200}});
  const auto slept = only<msg::Slept>(sent);
  ASSERT_EQ(slept.size(), 1u);
  EXPECT_EQ(slept[0].id, r.self().id);
  EXPECT_TRUE(slept[0].skipped);
  EXPECT_EQ(slept[0].homes, (std::vector<HomeCell>{{0, 63, -2}}));
  const auto old_sent = r.f.take(old_client);
  EXPECT_EQ(only<msg::Time>(old_sent).size(), 1u);
  EXPECT_TRUE(only<msg::Slept>(old_sent).empty());
  EXPECT_TRUE(r.f.take(handshaking).empty());
}

TEST(Sleep, RefusalsLeaveTimeAndHomesAlone) {
  // Each row spoils one condition and leaves the others good: the hour (twice), the block, the
  // distance, the permission.
  const struct {
    std::uint64_t time_of_day;
    BlockPos bed;
    std::uint8_t block;
    Perms perms;
    std::string deny;
  } cases[] = {
      {12000, {0, 63, -2}, kBlockBed, kPermsAll, "现在还不是晚上，睡不着。"},
      {0, {0, 63, -2}, kBlockBedBlue, kPermsAll, "现在还不是晚上，睡不着。"},
      {18000, {0, 63, -2}, kBlockWoolWhite, kPermsAll, "那一格没有床（或者那张床还没进这个世界的视野）。"},
      {18000, {0, 65, -7}, kBlockBed, kPermsAll, "太远了，够不着"},
      {18000, {0, 63, -2}, kBlockBed, kPermsAll & ~kPermSleep, "房主没给你「睡觉」的权限。"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.deny);
    UseRoom r(test.perms);
    // Starting on day 2 rather than day 0 shows that the night check goes by the time within the
    // day.
    r.world().time = kDay * 2 + test.time_of_day;
    r.put(test.bed, test.block);
    EXPECT_EQ(denies(r.sleep(test.bed)), std::vector<std::string>{test.deny});
    EXPECT_EQ(r.world().time, kDay * 2 + test.time_of_day);
    EXPECT_TRUE(r.world().homes.empty());
  }
  // 14000 of 24000 is night already (daylight about 0.36): every bed colour sleeps.
  for (const std::uint8_t bed : {kBlockBed, kBlockBedBlue, kBlockBedBlack, kBlockBedWhite, kBlockBedYellow}) {
    UseRoom r;
    r.world().time = 14000;
    r.put({0, 63, -2}, bed);
    EXPECT_EQ(only<msg::Slept>(r.sleep({0, 63, -2})).size(), 1u);
    EXPECT_EQ(r.world().time, 23200u);
  }
}

TEST(Sleep, HomesAreNewestFirstOncePerBedAndTheFifthDropsTheOldest) {
  SleepRoom r;
  const std::uint32_t me = r.self().id;
  const Home theirs_a{.owner = 500, .x = 9, .y = 9, .z = 9};
  const Home theirs_b{.owner = 501, .x = 8, .y = 8, .z = 8};
  r.world().homes = {theirs_a};
  // Slept carries the sleeper's own homes, newest first.
  const auto sleep_in = [&](std::int32_t x) {
    // The previous sleep moved the time on to morning, so night has to be set again or the next
    // one would be refused.
    r.world().time = kDay * 5 + 18000;
    const auto slept = only<msg::Slept>(r.sleep({x, 63, -2}));
    EXPECT_EQ(slept.size(), 1u);
    std::vector<HomeCell> cells;
    // Picks the sleeper's homes out of the shared list in list order, which is the order Slept
    // must carry them in.
    for (const Home& home : r.world().homes) {
      if (home.owner == me) cells.push_back(HomeCell{home.x, home.y, home.z});
    }
    if (!slept.empty()) {
      EXPECT_EQ(slept[0].homes, cells);
    }
    return r.world().homes;
  };
  const auto mine = [&](std::int32_t x) { return Home{.owner = me, .x = x, .y = 63, .z = -2}; };
  EXPECT_EQ(sleep_in(-2), (std::vector<Home>{mine(-2), theirs_a}));
  // Puts a stranger's home at the very front, so the next sleep must go ahead of it and not merely
  // ahead of the player's own homes.
  r.world().homes.insert(r.world().homes.begin(), theirs_b);
  EXPECT_EQ(sleep_in(-1), (std::vector<Home>{mine(-1), theirs_b, mine(-2), theirs_a}));
  // The same bed again: once, at the front.
  EXPECT_EQ(sleep_in(-2), (std::vector<Home>{mine(-2), mine(-1), theirs_b, theirs_a}));
  // Third home of the player; the next call adds the fourth, which fills the allowance without
  // dropping anything. The bed at -1 is now the oldest, because sleeping again at -2 moved that
  // one to the front, so -1 is what the fifth bed pushes out.
  sleep_in(0);
  EXPECT_EQ(sleep_in(1), (std::vector<Home>{mine(1), mine(0), mine(-2), mine(-1), theirs_b, theirs_a}));
  // The fifth bed drops the oldest; the others' homes keep their places.
  EXPECT_EQ(sleep_in(2), (std::vector<Home>{mine(2), mine(1), mine(0), mine(-2), theirs_b, theirs_a}));
}

}  // namespace
}  // namespace brelk
