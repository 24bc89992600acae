/*
 * Checks how a tick takes hp from entities and what follows from it. The sources of harm,
 * zombie_blows, falls and cactus_and_lava, lower hp and leave records in two places: the hurts of
 * TickDamage, for later steps of the same tick, and the world's fx_queue, for the effects. Order
 * matters: armour_points goes before zombie_blows where armour is to count, and deaths_and_respawn
 * comes after the blows whose hurts it handles. Table tests build a new DamageRoom for each case
 * that touches a world, so nothing carries over.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/chunk.h"
#include "engine/entity.h"
#include "engine/net.h"
#include "engine/room.h"
#include "engine/tick.h"
#include "engine/world.h"
#include "support/room_fixture.h"

namespace brelk {
namespace {

// The first id of each set. The other three pieces follow at +1, +2 and +3, so iron runs from 334
// to 337.
constexpr std::uint16_t kLeatherHelmet = 330;
constexpr std::uint16_t kIronHelmet = 334;
constexpr std::uint16_t kDiamondHelmet = 338;

// A room of fake players standing on a stone floor at y 60 around the origin.
struct DamageRoom : test::RoomFixture {
  DamageRoom() : RoomFixture(kMaxSeats, 42) {}

  // Returns the player id, which is not the entity id. The fixture's player() and entity() take
  // this one, while hurt(), fall_start and the hurts list go by the entity's own id.
  std::uint32_t join(Vec3 pos = {0.5F, 61.0F, 0.5F}) { return add({.pos = pos}); }

  // A test that goes on adding entities keeps the mob's id and looks it up again instead of
  // holding the returned reference. An hp of 0 or less makes a mob that is dead from the start.
  Entity& add_mob(MobKind kind, Vec3 pos, std::int16_t hp = 20) {
    Entity mob = new_mob(kind, pos);
    // Taken from the world's own counter, which moves on, so an entity added later does not get
    // the same id.
    mob.id = room.world.next_entity_id++;
    mob.hp = hp;
    room.world.entities.push_back(mob);
    return room.world.entities.back();
  }

  // Fills the four slots from kArmorSlot on with consecutive ids: 338 puts 338, 339, 340 and 341
  // there.
  void wear(std::uint32_t player_id, std::uint16_t first_piece) {
    for (std::uint16_t piece = 0; piece < 4; ++piece) {
      player(player_id)->inventory.s[kArmorSlot + piece] = Stack{.id = static_cast<std::uint16_t>(first_piece + piece), .count = 1, .durability = 0};
    }
  }

  // Copies the matching records in queue order and leaves the queue as it is, so a test can ask
  // for several kinds in turn.
  std::vector<FxRecord> effects(FxRecord::Kind kind) const {
    std::vector<FxRecord> found;
    for (const FxRecord& fx : room.world.fx_queue) {
      if (fx.kind == kind) found.push_back(fx);
    }
    return found;
  }

  // Shared by the phases a test calls. The fixture does not reset it between them, which lets one
  // phase read what an earlier one wrote.
  TickDamage damage;
};

TEST(Armour, PointsByPieceAndWholeSets) {
  struct Case {
    std::uint16_t item;
    std::uint8_t points;
  };
  // The sets add up to 1+3+2+1 = 7, 2+6+5+2 = 15 and 3+8+6+3 = 20, the totals expected further
  // down. 342 is one past the last piece.
  const Case cases[] = {
      {kLeatherHelmet, 1},     {kLeatherHelmet + 1, 3}, {kLeatherHelmet + 2, 2}, {kLeatherHelmet + 3, 1},
      {kIronHelmet, 2},        {kIronHelmet + 1, 6},    {kIronHelmet + 2, 5},    {kIronHelmet + 3, 2},
      {kDiamondHelmet, 3},     {kDiamondHelmet + 1, 8}, {kDiamondHelmet + 2, 6}, {kDiamondHelmet + 3, 3},
      {0, 0},                  {kBlockStone, 0},        {300, 0},                {342, 0},
      {kItemDiamond, 0},       {65535, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(armour_value(c.item), c.points) << c.item;

  DamageRoom fixture;
  const std::uint32_t diamond = fixture.join();
  const std::uint32_t iron = fixture.join();
  const std::uint32_t leather = fixture.join();
  const std::uint32_t bare = fixture.join();
  const std::uint32_t chests = fixture.join();
  const std::uint32_t waiting = fixture.add({.joined = false});
  fixture.wear(diamond, kDiamondHelmet);
  fixture.wear(iron, kIronHelmet);
  fixture.wear(leather, kLeatherHelmet);
  // Four chestplates at 8 points each: a piece counts in whichever armour slot it lies, and the
  // sum of 32 runs into the cap.
  for (std::size_t slot = kArmorSlot; slot < kArmorSlot + 4; ++slot) {
    fixture.player(chests)->inventory.s[slot] = Stack{.id = kDiamondHelmet + 1, .count = 1, .durability = 0};
  }
  // Armour outside the armour slots does not count.
  fixture.player(bare)->inventory.s[0] = Stack{.id = kDiamondHelmet + 1, .count = 1, .durability = 0};
  fixture.player(waiting)->inventory.s[kArmorSlot] = Stack{.id = kDiamondHelmet, .count = 1, .durability = 0};

  armour_points(fixture.room, fixture.damage);
  // Six players were added, but the one that has not joined gets no entry, in spite of the helmet
  // in its armour slot.
  ASSERT_EQ(fixture.damage.armour.size(), 5u);
  // Gives -1 for a player without an entry, which keeps that apart from an entry of 0 points.
  const auto points_of = [&](std::uint32_t player_id) {
    for (const ArmourPoints& entry : fixture.damage.armour) {
      if (entry.entity == fixture.player(player_id)->entity_id) return static_cast<int>(entry.points);
    }
    return -1;
  };
  EXPECT_EQ(points_of(diamond), 20);
  EXPECT_EQ(points_of(iron), 15);
  EXPECT_EQ(points_of(leather), 7);
  EXPECT_EQ(points_of(bare), 0);
  EXPECT_EQ(points_of(chests), 20);  // 32, capped
}

TEST(Hurt, TheDamageRule) {
  DamageRoom fixture;
  World& world = fixture.room.world;
  Entity& pig = fixture.add_mob(MobKind::Pig, {5.0F, 61.0F, 5.0F}, 10);
  const std::uint32_t pig_id = pig.id;
  // True means that the blow landed. It also sets hurt_ticks to 10 and, for the pig, panic to 100;
  // the zombie below is hurt without any panic.
  EXPECT_TRUE(hurt(world, pig_id, 3));
  EXPECT_EQ(entity_by_id(world, pig_id)->hp, 7);
  EXPECT_EQ(entity_by_id(world, pig_id)->hurt_ticks, 10u);
  EXPECT_EQ(entity_by_id(world, pig_id)->panic, 100);

  const std::uint32_t zombie_id = fixture.add_mob(MobKind::Zombie, {9.0F, 61.0F, 9.0F}).id;
  EXPECT_TRUE(hurt(world, zombie_id, 5));
  EXPECT_EQ(entity_by_id(world, zombie_id)->hp, 15);
  EXPECT_EQ(entity_by_id(world, zombie_id)->panic, 0);

  // A guard halves, rounding down, but takes at least 1.
  struct Guarded {
    std::int32_t amount;
    std::int16_t taken;
  };
  // 9 gives 4 and 3 gives 1 by whole-number halving, while 1 would give 0 and is raised to 1. The
  // hp is refilled each round, and the hurt_ticks left by the round before do not block the next
  // blow.
  for (const Guarded& c : {Guarded{1, 1}, Guarded{3, 1}, Guarded{4, 2}, Guarded{9, 4}}) {
    Entity* zombie = entity_by_id(world, zombie_id);
    zombie->hp = 20;
    zombie->guard = 5;
    EXPECT_TRUE(hurt(world, zombie_id, c.amount));
    EXPECT_EQ(entity_by_id(world, zombie_id)->hp, 20 - c.taken) << c.amount;
  }

  // Invulnerable, already dead or missing: nothing happens.
  Entity* zombie = entity_by_id(world, zombie_id);
  zombie->hp = 20;
  // Cleared so that the 0 expected below proves the refused blow left it alone.
  zombie->hurt_ticks = 0;
  zombie->invuln = 3;
  EXPECT_FALSE(hurt(world, zombie_id, 5));
  EXPECT_EQ(entity_by_id(world, zombie_id)->hp, 20);
  EXPECT_EQ(entity_by_id(world, zombie_id)->hurt_ticks, 0u);
  // Invulnerability is lifted first, so that only the hp of 0 can be the reason for the next
  // refusal.
  entity_by_id(world, zombie_id)->invuln = 0;
  entity_by_id(world, zombie_id)->hp = 0;
  EXPECT_FALSE(hurt(world, zombie_id, 5));
  EXPECT_EQ(entity_by_id(world, zombie_id)->hp, 0);
  EXPECT_FALSE(hurt(world, 9999, 5));
  // A huge amount does not wrap the hp around.
  entity_by_id(world, zombie_id)->hp = 20;
  // Even halved by a guard, this amount takes 20 far below what 16 bits hold. The result has to
  // stop at -32768, since a wrapped value could come out positive and leave the zombie alive.
  EXPECT_TRUE(hurt(world, zombie_id, std::numeric_limits<std::int32_t>::max()));
  EXPECT_EQ(entity_by_id(world, zombie_id)->hp, std::numeric_limits<std::int16_t>::min());
}

TEST(ZombieBlows, DamageByArmour) {
  struct Case {
    std::uint8_t armour;
    std::int32_t damage;
  };
  // Armour of 0 to 4 leaves 3, 5 to 12 leaves 2, and 13 or more leaves 1. The steps are tried on
  // both sides, and 255 shows that a blow does not drop to 0.
  const Case cases[] = {{0, 3}, {4, 3}, {5, 2}, {12, 2}, {13, 1}, {20, 1}, {21, 1}, {255, 1}};
  for (const Case& c : cases) EXPECT_EQ(zombie_damage(c.armour), c.damage) << int{c.armour};

  // Full diamond loses 1, no armour 3, no armour and a guard 1 while the effect shows 3.
  struct Target {
    std::uint16_t armour_set;  // 0: none
    std::uint16_t guard;
    std::int16_t hp_after;
  };
  for (const Target& t : {Target{kDiamondHelmet, 0, 19}, Target{0, 0, 17}, Target{0, 4, 19}}) {
    DamageRoom fixture;
    const std::uint32_t player_id = fixture.join();
    if (t.armour_set != 0) fixture.wear(player_id, t.armour_set);
    fixture.entity(player_id)->guard = t.guard;
    // An age of 40 is a multiple of 20, so this zombie strikes now, and 1 block is within its
    // reach.
    fixture.add_mob(MobKind::Zombie, {1.5F, 61.0F, 0.5F}).age = 40;
    // Has to come before the blows, which read the points from damage.armour. A player without an
    // entry there takes the full 3.
    armour_points(fixture.room, fixture.damage);
    zombie_blows(fixture.room.world, fixture.damage);
    const Entity* target = fixture.entity(player_id);
    EXPECT_EQ(target->hp, t.hp_after);
    // The amount shown and listed follows from armour alone. The guard lowers only the hp taken,
    // so the third target goes from 20 to 19 while both records say 3.
    const std::int16_t shown = static_cast<std::int16_t>(zombie_damage(t.armour_set != 0 ? 20 : 0));
    const std::vector<FxRecord> hurts = fixture.effects(FxRecord::Hurt);
    ASSERT_EQ(hurts.size(), 1u);
    EXPECT_EQ(hurts[0].amount, shown);
    // The effect appears at 0.55 of the 1.8 body height above the feet: 61 + 0.99 = 61.99.
    EXPECT_EQ(hurts[0].at, (Vec3{0.5F, 61.0F + 0.55F * 1.8F, 0.5F}));
    EXPECT_EQ(fixture.damage.hurts, (std::vector<Hurt>{{target->id, shown}}));
  }
}

TEST(ZombieBlows, ReachTimingAndTheNearestTarget) {
  struct Case {
    Vec3 player;
    std::uint32_t age;
    bool struck;
  };
  // Across, 1.6 still counts and 1.61 does not. Height has its own limit, since a player 2 above
  // is struck although that is more than 1.6.
  const Case cases[] = {
      {{1.6F, 60.0F, 0.0F}, 20, true},
      {{0.0F, 60.0F, -1.6F}, 20, true},
      {{1.61F, 60.0F, 0.0F}, 20, false},
      {{0.0F, 62.0F, 0.0F}, 20, true},   // 2 above
      {{0.0F, 62.5F, 0.0F}, 20, false},  // 2.5 above
      {{0.0F, 57.9F, 0.0F}, 0, false},   // 2.1 below
      {{1.0F, 60.0F, 0.0F}, 0, true},
      {{1.0F, 60.0F, 0.0F}, 21, false},  // strikes only when its age is a multiple of 20
  };
  for (const Case& c : cases) {
    DamageRoom fixture;
    const std::uint32_t player_id = fixture.join(c.player);
    fixture.add_mob(MobKind::Zombie, {0.0F, 60.0F, 0.0F}).age = c.age;
    zombie_blows(fixture.room.world, fixture.damage);
    EXPECT_EQ(fixture.entity(player_id)->hp, c.struck ? 17 : 20) << c.player.x << "," << c.player.y << "," << c.player.z;
  }

  // The nearest player is struck; among equals the first in the list; dead players and dead
  // zombies take no part.
  DamageRoom fixture;
  // The four stand 1.5, 1.0, 1.0 and 0.1 away. The closest is dead, so the choice is between the
  // two at 1.0, and the one that joined first takes the blow.
  const std::uint32_t far = fixture.join({1.5F, 60.0F, 0.0F});
  const std::uint32_t first_equal = fixture.join({-1.0F, 60.0F, 0.0F});
  const std::uint32_t second_equal = fixture.join({1.0F, 60.0F, 0.0F});
  const std::uint32_t dead = fixture.join({0.1F, 60.0F, 0.0F});
  fixture.entity(dead)->hp = 0;
  fixture.add_mob(MobKind::Zombie, {0.0F, 60.0F, 0.0F}).age = 0;
  // It has the same place and age as the living zombie, so only its hp of 0 keeps it from
  // striking; the single hurt at the end shows that it did not.
  fixture.add_mob(MobKind::Zombie, {0.0F, 60.0F, 0.0F}, 0).age = 0;
  zombie_blows(fixture.room.world, fixture.damage);
  EXPECT_EQ(fixture.entity(far)->hp, 20);
  EXPECT_EQ(fixture.entity(first_equal)->hp, 17);
  EXPECT_EQ(fixture.entity(second_equal)->hp, 20);
  EXPECT_EQ(fixture.entity(dead)->hp, 0);
  EXPECT_EQ(fixture.damage.hurts.size(), 1u);
}

TEST(ZombieBlows, APlayerKilledThisPhaseStaysTheTarget) {
  // The first zombie kills the near player; the second aims at it too and its blow is lost
  // instead of reaching the player further off.
  DamageRoom fixture;
  const std::uint32_t near = fixture.join({0.2F, 60.0F, 0.0F});
  const std::uint32_t further = fixture.join({1.2F, 60.0F, 0.0F});
  // A blow of 3 takes 2 to -1, with no floor at 0. Unlike a player who was dead before the phase,
  // this one still draws the second zombie, whose lost blow adds neither a hurt nor an effect.
  fixture.entity(near)->hp = 2;
  fixture.add_mob(MobKind::Zombie, {0.0F, 60.0F, 0.0F}).age = 0;
  fixture.add_mob(MobKind::Zombie, {0.0F, 60.0F, 0.0F}).age = 0;
  zombie_blows(fixture.room.world, fixture.damage);
  EXPECT_EQ(fixture.entity(near)->hp, -1);
  EXPECT_EQ(fixture.entity(further)->hp, 20);
  EXPECT_EQ(fixture.damage.hurts, (std::vector<Hurt>{{fixture.entity(near)->id, 3}}));
  EXPECT_EQ(fixture.effects(FxRecord::Hurt).size(), 1u);
}

TEST(Falls, DamageRoundsHalfAwayFromZero) {
  struct Case {
    float drop;
    std::int32_t damage;
  };
  // The damage is the drop less 3, rounded: 4.5 leaves 1.5 and costs 2, 5.5 leaves 2.5 and costs
  // 3. A drop of 3.4 leaves 0.4, which would round to 0, yet costs 1. Negative drops and NaN cost
  // nothing, and infinity is held to the largest 32-bit value.
  const Case cases[] = {
      {0.0F, 0}, {2.5F, 0}, {3.0F, 0}, {3.4F, 1}, {3.5F, 1}, {4.5F, 2}, {5.5F, 3}, {5.6F, 3}, {7.0F, 4},
      {-10.0F, 0}, {std::nanf(""), 0}, {std::numeric_limits<float>::infinity(), std::numeric_limits<std::int32_t>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(fall_damage(c.drop), c.damage) << c.drop;
}

TEST(Falls, LandingRaisesDustAndHurts) {
  struct Case {
    float drop;
    bool dust;
    bool hard;
    std::int16_t damage;
  };
  // The cases separate three limits: dust starts above 1.5 and by 2.5, hp is lost past 3, and the
  // hard flag comes on above 5.6 and by 7.
  const Case cases[] = {
      {1.5F, false, false, 0}, {2.5F, true, false, 0}, {3.0F, true, false, 0},
      {3.4F, true, false, 1},  {5.6F, true, false, 3}, {7.0F, true, true, 4},
  };
  for (const Case& c : cases) {
    DamageRoom fixture;
    World& world = fixture.room.world;
    const std::uint32_t player_id = fixture.join({0.5F, 80.0F, 0.5F});
    Entity* entity = fixture.entity(player_id);
    const std::uint32_t entity_id = entity->id;
    // The first call records 80 as the start. The second raises it to 80.5 and the third, at 79,
    // leaves it there, so falls has to run on each tick of the fall to catch the highest point.
    falls(world, fixture.damage);
    entity->pos.y = 80.0F + 0.5F;  // the highest point of the fall counts
    falls(world, fixture.damage);
    entity->pos.y = 79.0F;
    falls(world, fixture.damage);
    ASSERT_EQ(world.fall_start.at(entity_id), 80.5F);
    entity->pos.y = 80.5F - c.drop;
    // Landing is taken from this flag and not from the blocks: the floor is at y 60, while a drop
    // of 7 ends at 73.5.
    entity->on_ground = true;
    falls(world, fixture.damage);
    EXPECT_FALSE(world.fall_start.contains(entity_id));
    EXPECT_EQ(entity->hp, 20 - c.damage) << c.drop;
    const std::vector<FxRecord> dust = fixture.effects(FxRecord::Dust);
    ASSERT_EQ(dust.size(), c.dust ? 1u : 0u) << c.drop;
    if (c.dust) {
      EXPECT_EQ(dust[0].hard, c.hard) << c.drop;
      EXPECT_EQ(dust[0].at, (Vec3{0.5F, entity->pos.y + 0.05F, 0.5F}));
    }
    const std::vector<FxRecord> hurts = fixture.effects(FxRecord::Hurt);
    ASSERT_EQ(hurts.size(), c.damage > 0 ? 1u : 0u);
    if (c.damage > 0) {
      EXPECT_EQ(hurts[0].amount, c.damage);
      EXPECT_EQ(fixture.damage.hurts, (std::vector<Hurt>{{entity_id, c.damage}}));
    }
    // Standing on: no entry, nothing more.
    falls(world, fixture.damage);
    EXPECT_EQ(entity->hp, 20 - c.damage);
  }
}

TEST(Falls, WaterDeathAndInvulnerabilityEndTheFall) {
  enum class End { Water, Dead, Invulnerable };
  for (const End end : {End::Water, End::Dead, End::Invulnerable}) {
    DamageRoom fixture;
    World& world = fixture.room.world;
    Entity* entity = fixture.entity(fixture.join({0.5F, 100.0F, 0.5F}));
    const std::uint32_t entity_id = entity->id;
    falls(world, fixture.damage);
    ASSERT_TRUE(world.fall_start.contains(entity_id));
    // A drop of 39 would cost 36 on landing, more than the player has, so an hp still at 20 shows
    // that nothing was taken.
    entity->pos.y = 61.0F;
    if (end == End::Water) entity->in_water = true;
    if (end == End::Dead) entity->hp = 0;
    if (end == End::Invulnerable) entity->invuln = 10;
    falls(world, fixture.damage);
    if (end == End::Invulnerable) {
      // Still falling: the entry stays; landing costs nothing while invulnerable, but is
      // listed so its client learns of it.
      ASSERT_TRUE(world.fall_start.contains(entity_id));
      entity->on_ground = true;
      falls(world, fixture.damage);
      EXPECT_EQ(fixture.damage.hurts.size(), 1u);
      EXPECT_TRUE(fixture.effects(FxRecord::Hurt).empty());
    } else {
      // Water and death remove the entry at once, without a landing, so there is nothing to list
      // for the client.
      EXPECT_TRUE(fixture.damage.hurts.empty());
    }
    EXPECT_FALSE(world.fall_start.contains(entity_id));
    EXPECT_EQ(entity->hp, end == End::Dead ? 0 : 20);
  }
}

TEST(CactusAndLava, ContactEveryTenTicksOfAge) {
  struct Case {
    std::uint8_t block;
    Vec3 at;        // where the block is
    std::uint32_t age;
    bool in_water;
    bool hurt;
  };
  // The player is at x 0.8, y 61. With 0.3 to each side and 1.8 upwards it covers x 0.5 to 1.1 and
  // y 61 to 62.8, which touches cells 0 and 1 across and cells 61 and 62 in height.
  const Case cases[] = {
      {kBlockLava, {0, 61, 0}, 30, false, true},
      {kBlockLava, {0, 61, 0}, 31, false, false},
      {kBlockLava, {0, 61, 0}, 30, true, false},
      {kBlockCactus, {0, 62, 0}, 0, false, true},   // at head height
      {kBlockCactus, {0, 63, 0}, 0, false, false},  // above the head (61 + 1.8)
      {kBlockCactus, {1, 61, 0}, 0, false, true},   // the box reaches into x 1 (0.8 + 0.3)
      {kBlockCactus, {-1, 61, 0}, 0, false, false},
      {kBlockStone, {0, 61, 0}, 0, false, false},
  };
  for (const Case& c : cases) {
    DamageRoom fixture;
    World& world = fixture.room.world;
    set_block(world, static_cast<std::int32_t>(c.at.x), static_cast<std::int32_t>(c.at.y),
              static_cast<std::int32_t>(c.at.z), c.block, 0);
    // Cactus and lava together still count once.
    if (c.block == kBlockLava) set_block(world, 0, 62, 0, kBlockCactus, 0);
    Entity* entity = fixture.entity(fixture.join({0.8F, 61.0F, 0.5F}));
    entity->age = c.age;
    // Water spares the player from both blocks: the case that sets this is a lava case, so a
    // cactus stands at head height too, and still no hp is lost.
    entity->in_water = c.in_water;
    cactus_and_lava(world, fixture.damage);
    EXPECT_EQ(entity->hp, c.hurt ? 18 : 20) << int{c.block} << " age " << c.age;
    EXPECT_EQ(fixture.effects(FxRecord::Flame).size(), c.hurt ? 1u : 0u);
    EXPECT_EQ(fixture.effects(FxRecord::Hurt).size(), c.hurt ? 1u : 0u);
    if (c.hurt) {
      EXPECT_EQ(fixture.effects(FxRecord::Flame)[0].at, (Vec3{0.8F, 61.0F + 0.55F * 1.8F, 0.5F}));
      EXPECT_EQ(fixture.effects(FxRecord::Hurt)[0].amount, 2);
      EXPECT_EQ(fixture.damage.hurts, (std::vector<Hurt>{{entity->id, 2}}));
    }
  }
}

TEST(Respawn, AtTheNewestBedOrTheSpawnPoint) {
  enum class Homes { None, NewestIsABed, NewestBedBroken };
  struct Case {
    Homes homes;
    Vec3 expected;
  };
  const Vec3 spawn{8.5F, 80.0F, 8.5F};
  // A bed returns its owner to the middle of its cell, 1.05 above its base: (20, 64, -30) becomes
  // (20.5, 65.05, -29.5).
  const Case cases[] = {
      {Homes::None, spawn},
      {Homes::NewestIsABed, {20.5F, 65.05F, -29.5F}},
      {Homes::NewestBedBroken, spawn},  // the older bed is not tried
  };
  for (const Case& c : cases) {
    DamageRoom fixture;
    World& world = fixture.room.world;
    world.spawn = spawn;
    const std::uint32_t player_id = fixture.join({3.5F, 61.0F, 3.5F});
    const std::uint32_t other_id = fixture.join({5.5F, 61.0F, 5.5F});
    Entity* entity = fixture.entity(player_id);
    const std::uint32_t entity_id = entity->id;
    // Another owner's home comes first in the list and is never used.
    set_block(world, 40, 70, 40, kBlockBedBlue, 0);
    world.homes.push_back(Home{.owner = fixture.entity(other_id)->id, .x = 40, .y = 70, .z = 40});
    if (c.homes != Homes::None) {
      // The list runs from newest to oldest, so this home at x 20 is the newest although it is
      // pushed before the one at x 30.
      world.homes.push_back(Home{.owner = entity_id, .x = 20, .y = 64, .z = -30});
      world.homes.push_back(Home{.owner = entity_id, .x = 30, .y = 64, .z = 30});
      // Wool in the bed's place stands for a broken bed: the home stays listed, but its block no
      // longer counts as one.
      set_block(world, 20, 64, -30, c.homes == Homes::NewestIsABed ? kBlockBedYellow : kBlockWoolYellow, 0);
      set_block(world, 30, 64, 30, kBlockBed, 0);
    }
    const std::vector<Home> own = homes_of(world.homes, entity_id);
    EXPECT_EQ(own.size(), c.homes == Homes::None ? 0u : 2u);
    if (!own.empty()) {
      EXPECT_EQ(own[0].x, 20);
    }

    // Killed by a zombie: hp 2 and no armour.
    entity->hp = 2;
    // These three values are set so that the respawn has something to wipe. A fall start of 90
    // left in place would make a landing at y 80 count as a drop of 10.
    entity->vel = Vec3{0.1F, -0.5F, 0.0F};
    entity->on_ground = true;
    world.fall_start[entity_id] = 90.0F;
    fixture.add_mob(MobKind::Zombie, {3.5F, 61.0F, 4.5F}).age = 0;
    zombie_blows(world, fixture.damage);
    // A second hurt of the same entity in the same tick finds it alive again.
    fixture.damage.hurts.push_back(Hurt{.entity = entity_id, .amount = 3});
    deaths_and_respawn(fixture.room, fixture.damage);

    entity = fixture.entity(player_id);
    EXPECT_EQ(entity->pos, c.expected);
    EXPECT_EQ(entity->vel, Vec3{});
    EXPECT_EQ(entity->hp, 20);
    EXPECT_EQ(entity->invuln, 60u);
    EXPECT_FALSE(entity->on_ground);
    EXPECT_FALSE(world.fall_start.contains(entity_id));
    // The player's own last_pos moves with the entity, so the two do not disagree on where the
    // player is.
    EXPECT_EQ(fixture.player(player_id)->last_pos, c.expected);
    EXPECT_TRUE(fixture.room.changed_entities.contains(entity_id));

    // The same tick's entity sync tells its own client.
    fixture.clear_queues();
    // The queues were emptied just before, so a move found now comes from this sync. It has to
    // reach the respawned player too, or its client would not learn its new place.
    entity_sync(fixture.room);
    bool told = false;
    for (const msg::MoveEntity& move : test::only<msg::MoveEntity>(fixture.take(player_id))) {
      if (move.id == entity_id) {
        told = true;
        EXPECT_EQ(move.pos, c.expected);
        EXPECT_EQ(move.hp, 20);
      }
    }
    EXPECT_TRUE(told);
  }
}

TEST(Respawn, OnlyPlayersComeBack) {
  DamageRoom fixture;
  World& world = fixture.room.world;
  Entity& zombie = fixture.add_mob(MobKind::Zombie, {3.5F, 61.0F, 4.5F}, -2);
  // A death already under way. Handling the hurt must neither restart nor clear it, and must leave
  // the mob's hp and position alone.
  zombie.death = 8;
  const std::uint32_t zombie_id = zombie.id;
  fixture.damage.hurts.push_back(Hurt{.entity = zombie_id, .amount = 4});
  fixture.damage.hurts.push_back(Hurt{.entity = 4242, .amount = 4});  // gone already
  deaths_and_respawn(fixture.room, fixture.damage);
  const Entity* dead = entity_by_id(world, zombie_id);
  // The dead mob must still be in the world, as this step does not remove it.
  ASSERT_NE(dead, nullptr);
  EXPECT_EQ(dead->hp, -2);
  EXPECT_EQ(dead->pos, (Vec3{3.5F, 61.0F, 4.5F}));
  EXPECT_EQ(dead->death, 8u);
}

TEST(Pickups, ReachLivePlayersAndAreLostForDepartedOnes) {
  DamageRoom fixture;
  World& world = fixture.room.world;
  const std::uint32_t stays = fixture.join();
  const std::uint32_t leaves = fixture.join();
  // Both entity ids are read before the removal, while both players still have an entity to ask.
  const std::uint32_t stays_entity = fixture.entity(stays)->id;
  const std::uint32_t leaves_entity = fixture.entity(leaves)->id;
  ASSERT_TRUE(remove_player(fixture.room, leaves));
  fixture.clear_queues();
  const std::size_t entities_before = world.entities.size();

  const Stack coal{.id = kItemCoal, .count = 3, .durability = 0};
  // The departed player's pickup comes first, so the two behind it also show that skipping one
  // does not end the delivery.
  world.pickups.push_back(Pickup{.entity = leaves_entity, .stack = coal});
  world.pickups.push_back(Pickup{.entity = stays_entity, .stack = coal});
  world.pickups.push_back(Pickup{.entity = stays_entity, .stack = coal});
  deliver_pickups(fixture.room);

  EXPECT_TRUE(world.pickups.empty());
  EXPECT_EQ(world.entities.size(), entities_before);  // nothing dropped for the departed
  // The two stacks of 3 join into one stack of 6 in the first slot.
  EXPECT_EQ(fixture.player(stays)->inventory.s[0], (Stack{.id = kItemCoal, .count = 6, .durability = 0}));
  const auto inventories = test::only<msg::Inventory>(fixture.take(stays));
  // One Inventory message goes out for each pickup delivered, even when both are for the same
  // player.
  ASSERT_EQ(inventories.size(), 2u);
}

}  // namespace
}  // namespace brelk
