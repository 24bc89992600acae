/*
 * Exercises how arrows and snowballs strike entities and what a strike leaves behind. Most tests
 * build a small world by hand, place targets and projectiles that have already made their move,
 * call one hit function and then read back hp, velocity, queued effects and the entity list.
 * Entities are held by id and looked up again after the call, because hits remove projectiles and
 * add loot to the same list. One test runs a whole server tick instead, to join arrow damage to
 * respawning.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/net.h"
#include "engine/room.h"
#include "engine/tick.h"
#include "engine/world.h"
#include "support/room_fixture.h"

namespace brelk {
namespace {

// A world without columns: hits look at entities only.
struct HitWorld {
  World world = new_world(11);
  // Filled by arrow_hits with the wounds of players; mobs lose hp without an entry here.
  TickDamage damage;

  // Returns the id and not a pointer, since a later push_back may reallocate the vector and leave
  // pointers dangling.
  std::uint32_t add(Entity entity) {
    entity.id = world.next_entity_id++;
    world.entities.push_back(entity);
    return entity.id;
  }

  // Every kind gets the same 0.9 box and 10 hp, which equals the largest arrow damage, so one fast
  // arrow kills an unhurt mob.
  std::uint32_t mob(MobKind kind, Vec3 pos) {
    Entity e;
    e.kind = EntityKind::of_mob(kind);
    e.pos = pos;
    e.width = 0.9F;
    e.height = 0.9F;
    e.hp = 10;
    return add(e);
  }

  std::uint32_t player(Vec3 pos) { return add(test::joined_player_entity(0, pos)); }

  // A projectile at `pos` that moved by `vel` in this step.
  std::uint32_t projectile(EntityKind kind, Vec3 pos, Vec3 vel, std::uint32_t owner = 0) {
    // The path tested for hits runs from pos - vel to pos, so callers give the end point of the
    // flight, not its start.
    Entity e;
    e.kind = kind;
    e.pos = pos;
    e.vel = vel;
    e.width = 0.25F;
    e.height = 0.25F;
    e.hp = 1;
    e.owner = owner;
    return add(e);
  }

  // Gives null once the entity has left the list, which is how the tests see that a projectile was
  // used up.
  Entity* get(std::uint32_t id) { return entity_by_id(world, id); }
};

TEST(ArrowHits, DamageIsFourTimesTheSpeedRoundedAndClamped) {
  struct Case {
    float speed;
    std::int16_t damage;
  };
  // 0.375 gives 1.5 and 0.625 gives 2.5, so halves must round up, not to even. 3.0 gives 12 and is
  // cut to 10.
  const Case cases[] = {{0.2F, 1}, {0.3F, 1}, {0.375F, 2}, {0.625F, 3}, {1.0F, 4}, {2.5F, 10}, {3.0F, 10}};
  for (const Case& c : cases) EXPECT_EQ(arrow_damage(c.speed), c.damage) << c.speed;
}

TEST(ArrowHits, ASlowArrowHitsNothingAndAFastOneWoundsAndDisappears) {
  struct Case {
    float speed;
    std::int16_t hp_after;
    bool arrow_left;
  };
  // All three paths cross the cow's centre, so only speed decides: 0.19 is under the limit, while
  // 0.2 gives 0.8, rounded to 1.
  const Case cases[] = {{0.19F, 10, true}, {0.2F, 9, false}, {3.0F, 0, false}};
  for (const Case& c : cases) {
    HitWorld t;
    const std::uint32_t cow = t.mob(MobKind::Cow, {0.5F, 64.0F, 0.5F});
    // Flying along x through the middle of the cow.
    const std::uint32_t arrow =
        t.projectile(EntityKind::Arrow, {0.5F + c.speed / 2, 64.4F, 0.5F}, {c.speed, 0.0F, 0.0F});
    arrow_hits(t.world, t.damage);
    EXPECT_EQ(t.get(cow)->hp, c.hp_after) << c.speed;
    EXPECT_EQ(t.get(arrow) != nullptr, c.arrow_left) << c.speed;
  }
}

TEST(ArrowHits, TargetsAreLivingMobsAndPlayersOtherThanTheShooterFirstInListOrder) {
  HitWorld t;
  const std::uint32_t shooter = t.player({0.5F, 64.0F, 0.5F});
  Entity item = new_item(t.world, Stack{.id = 4, .count = 1}, {1.5F, 64.3F, 0.5F}, Vec3{});
  t.world.entities.push_back(item);
  const std::uint32_t dead = t.mob(MobKind::Pig, {2.5F, 64.0F, 0.5F});
  // Zero hp is enough to be passed over, even though the pig is still in the list and on the path.
  t.get(dead)->hp = 0;
  const std::uint32_t far_cow = t.mob(MobKind::Cow, {4.5F, 64.0F, 0.5F});   // farther along the path
  const std::uint32_t near_pig = t.mob(MobKind::Pig, {3.5F, 64.0F, 0.5F});  // nearer, later in the list
  // From x 0 to x 5 through all of them.
  t.projectile(EntityKind::Arrow, {5.0F, 64.5F, 0.5F}, {5.0F, 0.0F, 0.0F}, shooter);
  arrow_hits(t.world, t.damage);
  EXPECT_EQ(t.get(shooter)->hp, 20);
  EXPECT_EQ(t.get(far_cow)->hp, 0);  // 20 rounds to the cap of 10
  EXPECT_EQ(t.get(near_pig)->hp, 10);
  // The struck target was a mob, so nothing is listed.
  EXPECT_TRUE(t.damage.hurts.empty());
}

TEST(ArrowHits, GuardHalvesInvulnerabilityBlocksAndHurtIsShownEitherWay) {
  HitWorld t;
  const std::uint32_t guarded = t.mob(MobKind::Zombie, {0.5F, 64.0F, 0.5F});
  const std::uint32_t shielded = t.mob(MobKind::Zombie, {0.5F, 64.0F, 10.5F});
  // The zombies stand 10 apart in z so that each arrow can reach just one. Guard turns 4 into 2,
  // leaving 8 hp.
  t.get(guarded)->guard = 5;
  t.get(shielded)->invuln = 5;
  t.projectile(EntityKind::Arrow, {1.0F, 64.5F, 0.5F}, {1.0F, 0.0F, 0.0F});  // 4
  t.projectile(EntityKind::Arrow, {1.0F, 64.5F, 10.5F}, {1.0F, 0.0F, 0.0F});
  arrow_hits(t.world, t.damage);
  EXPECT_EQ(t.get(guarded)->hp, 8);
  EXPECT_EQ(t.get(shielded)->hp, 10);
  ASSERT_EQ(t.world.fx_queue.size(), 2U);
  for (const FxRecord& fx : t.world.fx_queue) {
    EXPECT_EQ(fx.kind, FxRecord::Hurt);
    // The effect shows the damage before guard or invulnerability, hence 4 for both.
    EXPECT_EQ(fx.amount, 4);
  }
  // The effect sits at 55% of the target's height, here 64.495.
  EXPECT_FLOAT_EQ(t.world.fx_queue[0].at.y, 64.0F + 0.55F * 0.9F);
}

TEST(ArrowHits, AMobKilledByTwoArrowsDiesOnceWithItsLootAtOnce) {
  HitWorld t;
  const std::uint32_t pig = t.mob(MobKind::Pig, {0.5F, 64.0F, 0.5F});
  t.get(pig)->hp = 3;
  t.projectile(EntityKind::Arrow, {1.0F, 64.5F, 0.5F}, {1.0F, 0.0F, 0.0F});
  t.projectile(EntityKind::Arrow, {0.5F, 64.5F, 1.0F}, {0.0F, 0.0F, 1.0F});
  arrow_hits(t.world, t.damage);
  // Taken only after arrow_hits, because the loot it appends could move the entities and break an
  // earlier reference.
  const Entity& dead = *t.get(pig);
  // 3 - 4 = -1: hp is not clamped at zero, and the second arrow takes nothing more.
  EXPECT_EQ(dead.hp, -1);
  EXPECT_EQ(dead.death, 8U);
  std::vector<FxRecord::Kind> kinds;
  for (const FxRecord& fx : t.world.fx_queue) kinds.push_back(fx.kind);
  // Death follows the killing hit directly, before the second arrow's Hurt, and is not repeated.
  EXPECT_EQ(kinds, (std::vector<FxRecord::Kind>{FxRecord::Hurt, FxRecord::Death, FxRecord::Hurt}));
  EXPECT_EQ(t.world.fx_queue[1].mob, MobKind::Pig);
  // Both arrows are gone; a pig always drops one or two porkchops, as items in this step.
  std::vector<Entity> items;
  for (const Entity& e : t.world.entities) {
    EXPECT_NE(e.kind, EntityKind::Arrow);
    if (e.kind == EntityKind::Item) items.push_back(e);
  }
  // One or two porkchops share a single stack, so there is one item entity either way; the varying
  // count is left unchecked.
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0].stack->id, kItemPorkchopRaw);
  EXPECT_EQ(items[0].pickup_delay, 30U);
}

TEST(ArrowHits, AWoundedPlayerGoesToTheTicksHurtList) {
  HitWorld t;
  const std::uint32_t player = t.player({0.5F, 64.0F, 0.5F});
  t.get(player)->hp = 3;
  t.projectile(EntityKind::Arrow, {1.0F, 65.0F, 0.5F}, {1.0F, 0.0F, 0.0F});
  arrow_hits(t.world, t.damage);
  EXPECT_EQ(t.get(player)->hp, -1);
  // The amount is the full 4, not the 3 hp the player had left.
  EXPECT_EQ(t.damage.hurts, (std::vector<Hurt>{{.entity = player, .amount = 4}}));
}

TEST(ArrowHits, APlayerKilledByAnArrowRespawnsInTheSameTick) {
  test::RoomFixture fixture(4, 3);
  const std::uint32_t id = fixture.add({.pos = {0.5F, 64.0F, 0.5F}});
  Entity& player = *fixture.entity(id);
  player.hp = 2;
  Entity arrow;
  arrow.id = fixture.room.world.next_entity_id++;
  arrow.kind = EntityKind::Arrow;
  arrow.pos = {0.5F, 65.0F, 0.5F};
  arrow.vel = {0.0F, -1.5F, 0.0F};  // straight down through the player's head
  arrow.width = 0.25F;
  arrow.height = 0.25F;
  arrow.hp = 1;
  fixture.room.world.entities.push_back(arrow);
  server_tick(fixture.room);
  // Looked up afresh, since adding the arrow and running the tick can both move entities in
  // memory.
  const Entity& respawned = *fixture.entity(id);
  EXPECT_EQ(respawned.hp, 20);
  EXPECT_EQ(respawned.invuln, 60U);
  EXPECT_FLOAT_EQ(respawned.pos.x, fixture.room.world.spawn.x);
}

TEST(SnowballHits, PushAndChillWhileTheSwitchIsOnAndOnlyTheSnowEffectWhenOff) {
  for (const bool on : {true, false}) {
    HitWorld t;
    t.world.snowball_switch = on;
    const std::uint32_t player = t.player({0.5F, 64.0F, 0.5F});
    const std::uint32_t sheep = t.mob(MobKind::Sheep, {0.5F, 64.0F, 5.5F});
    t.get(sheep)->chill = 200;
    // Any speed counts: this one crawls into the player.
    const std::uint32_t slow = t.projectile(EntityKind::Snowball, {0.5F, 65.0F, 0.5F}, {0.0F, 0.0F, 0.05F});
    t.projectile(EntityKind::Snowball, {0.5F, 64.5F, 6.0F}, {-0.6F, 0.0F, 0.8F});
    snowball_hits(t.world);
    EXPECT_EQ(t.get(slow), nullptr);
    EXPECT_EQ(t.world.fx_queue.size(), 2U);
    for (const FxRecord& fx : t.world.fx_queue) {
      EXPECT_EQ(fx.kind, FxRecord::Place);
      EXPECT_EQ(fx.block, kBlockSnowLayer);
    }
    const Entity& p = *t.get(player);
    const Entity& s = *t.get(sheep);
    if (on) {
      // The push follows the direction of flight, not the speed: 0.05 along z still gives the full
      // 0.28. The lift of 0.08 comes on top although the ball flies level.
      EXPECT_FLOAT_EQ(p.vel.z, 0.28F);
      EXPECT_FLOAT_EQ(p.vel.y, 0.08F);
      EXPECT_EQ(p.chill, 120);
      // The velocity (-0.6, 0, 0.8) has length 1, so its parts are simply scaled by 0.28.
      EXPECT_FLOAT_EQ(s.vel.x, -0.6F * 0.28F);
      EXPECT_FLOAT_EQ(s.vel.z, 0.8F * 0.28F);
      EXPECT_EQ(s.chill, 200);  // a higher chill is kept
      // The sheep, whose chill stayed at 200, adds no event.
      EXPECT_EQ(t.world.chill_events, (std::vector<ChillEvent>{{.entity = player, .ticks = 120}}));
    } else {
      EXPECT_EQ(p.vel, Vec3{});
      EXPECT_EQ(p.chill, 0);
      EXPECT_EQ(s.vel, Vec3{});
      EXPECT_TRUE(t.world.chill_events.empty());
    }
  }
}

TEST(SnowballHits, ThrowerIsNeverHitAndAMissLeavesTheSnowballFlying) {
  HitWorld t;
  const std::uint32_t thrower = t.player({0.5F, 64.0F, 0.5F});
  const std::uint32_t ball =
      t.projectile(EntityKind::Snowball, {0.5F, 65.0F, 0.7F}, {0.0F, 0.0F, 0.3F}, thrower);
  // The path runs from z 0.4 to 0.7, starting within the thrower's own body, so only the owner id
  // prevents a hit.
  snowball_hits(t.world);
  EXPECT_NE(t.get(ball), nullptr);
  EXPECT_EQ(t.get(thrower)->vel, Vec3{});
  EXPECT_TRUE(t.world.fx_queue.empty());
}

}  // namespace
}  // namespace brelk
