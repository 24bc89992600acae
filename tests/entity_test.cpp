// Entity physics, the entity step and mob behaviour on small hand-built worlds.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <tuple>
#include <vector>

#include "engine/chunk.h"
#include "engine/entity.h"
#include "engine/tick.h"
#include "engine/world.h"

namespace brelk {
namespace {

// A world with a stone floor whose top is at y 65 over x and z from -8 to 23, at night (no
// sun), in automatic clear weather.
struct Ground {
  World world = new_world(3);
  TickDamage damage;

  Ground() {
    world.fixed_weather = Weather{};
    world.time = 18000;  // three quarters of a day: night
    for (std::int32_t x = -8; x < 24; ++x) {
      for (std::int32_t z = -8; z < 24; ++z) set_block(world, x, 64, z, kBlockStone, 0);
    }
  }

  void put(std::int32_t x, std::int32_t y, std::int32_t z, std::uint8_t id, std::uint8_t data = 0) {
    set_block(world, x, y, z, id, data);
  }

  Entity& add(Entity entity) {
    if (entity.id == 0) entity.id = world.next_entity_id++;
    world.entities.push_back(entity);
    return world.entities.back();
  }

  Entity& add_mob(MobKind kind, Vec3 pos) {
    Entity mob = new_mob(kind, pos);
    mob.on_ground = true;
    return add(mob);
  }

  Entity& add_player(Vec3 pos) {
    Entity player;
    player.kind = EntityKind::Player;
    player.pos = pos;
    player.width = 0.6F;
    player.height = 1.8F;
    player.hp = 20;
    player.on_ground = true;
    return add(player);
  }

  Entity& add_item(Vec3 pos, Stack stack, std::uint32_t delay = 0) {
    Entity item = new_item(world, stack, pos, Vec3{}, delay);
    item.on_ground = true;
    return add(item);
  }

  Entity* find(std::uint32_t id) {
    for (Entity& entity : world.entities) {
      if (entity.id == id) return &entity;
    }
    return nullptr;
  }

  void step(int times = 1) {
    for (int i = 0; i < times; ++i) {
      world.time += 1;
      entity_step(world, damage);
    }
  }
};

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// ---------------------------------------------------------------------------
// Physics
// ---------------------------------------------------------------------------

TEST(Physics, FreeFallLandsExactlyOnTheFloorAndNeverPassesTerminalSpeed) {
  Ground g;
  for (const float start : {66.0F, 70.3F, 100.0F, 127.9F}) {
    Entity box = new_mob(MobKind::Zombie, Vec3{0.5F, start, 0.5F});
    float slowest = 0;
    for (int tick = 0; tick < 200 && !box.on_ground; ++tick) {
      (void)physics_step(g.world, box, WantedMotion{}, Jump::No);
      slowest = std::min(slowest, box.vel.y);
    }
    EXPECT_TRUE(box.on_ground) << start;
    EXPECT_EQ(bits(box.pos.y), bits(65.0F)) << start;
    EXPECT_EQ(box.vel.y, 0.0F) << start;
    EXPECT_GE(slowest, -3.92F) << start;
  }
  // Out of the world, a long fall settles at exactly -3.92 per tick.
  Entity falling = new_mob(MobKind::Pig, Vec3{500.5F, 100.0F, 0.5F});
  for (int tick = 0; tick < 80; ++tick) (void)physics_step(g.world, falling, WantedMotion{}, Jump::No);
  EXPECT_EQ(bits(falling.vel.y), bits(-3.92F));
  // A box resting exactly on a block top is on the ground.
  Entity resting = new_mob(MobKind::Pig, Vec3{0.5F, 65.0F, 0.5F});
  Vec3 still{};
  EXPECT_TRUE(move_and_collide(g.world, resting.pos, resting.width, resting.height, still).on_ground);
}

TEST(Physics, StepUpClimbsLowBlocksOnly) {
  struct Case {
    const char* what;
    std::uint8_t block;
    std::uint8_t data;
    bool climbs;
    float height;  // where the mob ends when it climbs
  };
  const Case cases[] = {
      {"full block", kBlockStone, 0, false, 65.0F},
      {"carpet", kBlockCarpetWhite, 0, true, 65.0625F},
      {"snow layer of 4", kBlockSnowLayer, 4, true, 65.5F},
      {"snow layer of 5", kBlockSnowLayer, 5, false, 65.0F},
      {"closed fence gate", kBlockFenceGate, 0, false, 65.0F},
  };
  for (const Case& c : cases) {
    Ground g;
    for (std::int32_t x = 3; x < 20; ++x) {
      for (std::int32_t z = -2; z <= 2; ++z) g.put(x, 65, z, c.block, c.data);
    }
    Entity pig = new_mob(MobKind::Pig, Vec3{0.5F, 65.0F, 0.5F});
    pig.on_ground = true;
    for (int tick = 0; tick < 100; ++tick) (void)physics_step(g.world, pig, WantedMotion{0.09F, 0, 0}, Jump::No);
    if (c.climbs) {
      EXPECT_GT(pig.pos.x, 3.5F) << c.what;
      EXPECT_EQ(bits(pig.pos.y), bits(c.height)) << c.what;
    } else {
      EXPECT_LE(pig.pos.x, 3.0F - 0.45F + 0.001F) << c.what;
      EXPECT_EQ(pig.pos.y, 65.0F) << c.what;
    }
  }
  // An open fence gate lets the box through.
  Ground open;
  for (std::int32_t y = 65; y <= 66; ++y) open.put(3, y, 0, kBlockFenceGate, 2);
  Entity pig = new_mob(MobKind::Pig, Vec3{0.5F, 65.0F, 0.5F});
  pig.on_ground = true;
  for (int tick = 0; tick < 60; ++tick) (void)physics_step(open.world, pig, WantedMotion{0.09F, 0, 0}, Jump::No);
  EXPECT_GT(pig.pos.x, 4.0F);
}

TEST(Physics, FrictionAtTheWantedSpeedAndOnIce) {
  Ground g;
  // Moving at exactly the wanted speed counts as having nothing to reach: ground friction.
  Entity cow = new_mob(MobKind::Cow, Vec3{0.5F, 65.0F, 0.5F});
  cow.on_ground = true;
  cow.vel = Vec3{0.03F, 0, 0};
  (void)physics_step(g.world, cow, WantedMotion{0.03F, 0, 0}, Jump::No);
  EXPECT_EQ(bits(cow.vel.x), bits(0.03F * 0.72F));
  // The next tick accelerates back toward it (the gap is below the acceleration limit).
  (void)physics_step(g.world, cow, WantedMotion{0.03F, 0, 0}, Jump::No);
  EXPECT_EQ(bits(cow.vel.x), bits(0.03F * 0.72F + (0.03F - 0.03F * 0.72F) * (0.03F - 0.03F * 0.72F) / (0.03F - 0.03F * 0.72F)));

  // Off ice with no wanted motion the acceleration limit brakes (0.09 on the ground).
  Entity sliding = new_mob(MobKind::Cow, Vec3{0.5F, 65.0F, 0.5F});
  sliding.on_ground = true;
  sliding.vel = Vec3{0.2F, 0, 0};
  (void)physics_step(g.world, sliding, WantedMotion{}, Jump::No);
  EXPECT_EQ(bits(sliding.vel.x), bits(0.2F - 0.09F));

  // On ice it keeps 96 % per tick and stops below 0.001.
  for (std::int32_t x = -8; x < 24; ++x) g.put(x, 64, 0, kBlockIce);
  Entity skater = new_mob(MobKind::Cow, Vec3{0.5F, 65.0F, 0.5F});
  skater.on_ground = true;
  skater.vel = Vec3{0.1F, 0, 0};
  (void)physics_step(g.world, skater, WantedMotion{}, Jump::No);
  EXPECT_EQ(bits(skater.vel.x), bits(0.1F * 0.96F));
  skater.vel.x = 0.00101F;
  (void)physics_step(g.world, skater, WantedMotion{}, Jump::No);
  EXPECT_EQ(skater.vel.x, 0.0F);

  // Soul sand: a mob reaches at most 0.4 of its wanted speed.
  Ground sand;
  for (std::int32_t x = -8; x < 24; ++x) sand.put(x, 64, 0, kBlockSoulSand);
  Entity pig = new_mob(MobKind::Pig, Vec3{0.5F, 65.0F, 0.5F});
  pig.on_ground = true;
  for (int tick = 0; tick < 10; ++tick) (void)physics_step(sand.world, pig, WantedMotion{0.1F, 0, 0}, Jump::No);
  EXPECT_LE(pig.vel.x, 0.04F + 1e-6F);
}

TEST(Physics, NoVelocityCanHangOrBreakTheMove) {
  Ground g;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float huge = std::numeric_limits<float>::max();
  for (const Vec3 vel : {Vec3{nan, 0, 0}, Vec3{0, inf, -inf}, Vec3{huge, -huge, huge}, Vec3{1e30F, 1e30F, 1e30F}}) {
    Entity arrow = new_mob(MobKind::Pig, Vec3{0.5F, 70.0F, 0.5F});
    arrow.vel = vel;
    (void)physics_step(g.world, arrow, WantedMotion{nan, 0, inf}, Jump::No);
    EXPECT_TRUE(is_finite_vec(arrow.pos));
    EXPECT_TRUE(is_finite_vec(arrow.vel));
  }
  // A giant box from a record is scanned only in part, and quickly.
  Entity giant = new_mob(MobKind::Cow, Vec3{0.5F, 70.0F, 0.5F});
  giant.width = 1e30F;
  giant.height = 1e30F;
  giant.vel = Vec3{1e20F, -1e20F, 1e20F};
  (void)physics_step(g.world, giant, WantedMotion{}, Jump::No);
  EXPECT_TRUE(is_finite_vec(giant.pos));
}

TEST(Physics, WarmthByRadiusAndLayer) {
  struct Case {
    const char* what;
    std::int32_t dx, dy, dz;
    std::uint8_t block, data;
    bool warm;
  };
  const Case cases[] = {
      {"campfire 6 east", 6, 0, 0, kBlockCampfire, 0, true},
      {"campfire 6 east, 2 below", 6, -2, 0, kBlockCampfire, 0, true},
      {"campfire 6 east, 3 below", 6, -3, 0, kBlockCampfire, 0, false},
      {"campfire 3 above", 0, 3, 0, kBlockCampfire, 0, true},
      {"torch 4 east", 4, 0, 0, kBlockTorch, 0, true},
      {"torch 4 east 1 north", 4, 0, -1, kBlockTorch, 0, false},
      {"lit furnace 5 south", 0, 0, 5, kBlockFurnace, 1, true},
      {"cold furnace", 1, 0, 0, kBlockFurnace, 0, false},
      {"lit lamp 4 west", -4, 0, 0, kBlockLamp, 1, true},
      {"lava 3 east 3 north", 3, 1, -3, kBlockLava, 0, false},
  };
  for (const Case& c : cases) {
    Ground g;
    g.put(4 + c.dx, 70 + c.dy, 4 + c.dz, c.block, c.data);
    EXPECT_EQ(near_warmth(g.world, Vec3{4.5F, 70.2F, 4.5F}), c.warm) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Items
// ---------------------------------------------------------------------------

TEST(EntityStepItems, TheNearestPlayerTakesAndFartherOnesPull) {
  Ground g;
  const Stack cobble{.id = kBlockCobblestone, .count = 3, .durability = 0};
  const std::uint32_t near = g.add_player(Vec3{6.0F, 65.0F, 5.0F}).id;   // 1.0 away
  (void)g.add_player(Vec3{3.5F, 65.0F, 5.0F});                           // 1.5 away
  const std::uint32_t item = g.add_item(Vec3{5.0F, 65.0F, 5.0F}, cobble, 1).id;  // its delay runs out now
  g.step();
  ASSERT_EQ(g.world.pickups.size(), 1u);
  EXPECT_EQ(g.world.pickups[0], (Pickup{.entity = near, .stack = cobble}));
  EXPECT_EQ(g.find(item), nullptr);

  // 1.7 away: only drawn toward the player.
  Ground pull;
  (void)pull.add_player(Vec3{6.7F, 65.0F, 5.0F});
  const std::uint32_t drawn = pull.add_item(Vec3{5.0F, 65.0F, 5.0F}, cobble).id;
  pull.step();
  EXPECT_TRUE(pull.world.pickups.empty());
  ASSERT_NE(pull.find(drawn), nullptr);
  EXPECT_GT(pull.find(drawn)->vel.x, 0.0F);
  EXPECT_EQ(pull.find(drawn)->vel.z, 0.0F);

  // Too high above, or still delayed: left alone.
  Ground high;
  (void)high.add_player(Vec3{5.0F, 67.5F, 5.0F});
  const std::uint32_t above = high.add_item(Vec3{5.0F, 65.0F, 5.0F}, cobble).id;
  const std::uint32_t delayed = high.add_item(Vec3{9.0F, 65.0F, 5.0F}, cobble, 5).id;
  (void)high.add_player(Vec3{9.0F, 65.0F, 5.0F});
  high.step();
  EXPECT_TRUE(high.world.pickups.empty());
  EXPECT_NE(high.find(above), nullptr);
  EXPECT_NE(high.find(delayed), nullptr);
}

TEST(EntityStepItems, MergeAndLifetime) {
  Ground g;
  const std::uint32_t first = g.add_item(Vec3{2.0F, 65.0F, 2.0F}, Stack{kBlockCobblestone, 40, 0}, 20).id;
  const std::uint32_t second = g.add_item(Vec3{2.5F, 65.0F, 2.0F}, Stack{kBlockCobblestone, 40, 0}, 20).id;
  const std::uint32_t other = g.add_item(Vec3{2.2F, 65.0F, 2.0F}, Stack{kBlockDirt, 40, 0}, 20).id;
  const std::uint32_t bow_a = g.add_item(Vec3{8.0F, 65.0F, 2.0F}, Stack{kItemBow, 1, 0}, 20).id;
  const std::uint32_t bow_b = g.add_item(Vec3{8.2F, 65.0F, 2.0F}, Stack{kItemBow, 1, 0}, 20).id;
  const std::uint32_t far = g.add_item(Vec3{12.0F, 65.0F, 2.0F}, Stack{kBlockCobblestone, 10, 0}, 20).id;
  (void)g.add_item(Vec3{12.76F, 65.0F, 2.0F}, Stack{kBlockCobblestone, 10, 0}, 20);
  ASSERT_EQ(item_info(kItemBow).max_stack, 1);
  g.step();
  EXPECT_EQ(g.find(first)->stack->count, 64);
  EXPECT_EQ(g.find(second)->stack->count, 16);
  EXPECT_EQ(g.find(other)->stack->count, 40);
  EXPECT_NE(g.find(bow_a), nullptr);
  EXPECT_NE(g.find(bow_b), nullptr);
  EXPECT_EQ(g.find(far)->stack->count, 10);

  // Three in a row: the first takes from both later ones in list order.
  Ground row;
  const std::uint32_t a = row.add_item(Vec3{2.0F, 65.0F, 2.0F}, Stack{kBlockDirt, 60, 0}, 20).id;
  const std::uint32_t b = row.add_item(Vec3{2.7F, 65.0F, 2.0F}, Stack{kBlockDirt, 3, 0}, 20).id;
  const std::uint32_t c = row.add_item(Vec3{1.5F, 65.0F, 2.0F}, Stack{kBlockDirt, 5, 0}, 20).id;
  row.step();
  EXPECT_EQ(row.find(a)->stack->count, 64);
  EXPECT_EQ(row.find(b), nullptr);  // gave all it had: removed
  EXPECT_EQ(row.find(c)->stack->count, 4);

  Ground old;
  const std::uint32_t stays = old.add_item(Vec3{2.0F, 65.0F, 2.0F}, Stack{kBlockDirt, 1, 0}).id;
  const std::uint32_t goes = old.add_item(Vec3{6.0F, 65.0F, 2.0F}, Stack{kBlockDirt, 1, 0}).id;
  old.find(stays)->age = kItemLifetime - 1;
  old.find(goes)->age = kItemLifetime;
  old.step();
  EXPECT_NE(old.find(stays), nullptr);
  EXPECT_EQ(old.find(goes), nullptr);
}

TEST(EntityStepItems, CreatedItemsGetTheDroppedDefaults) {
  Ground g;
  Entity arrow;
  arrow.kind = EntityKind::Arrow;
  arrow.pos = Vec3{100.5F, 70.0F, 100.5F};
  arrow.width = 0.25F;
  arrow.height = 0.25F;
  arrow.age = kProjectileLifetime;  // over its lifetime at this step: removed without a drop
  const std::uint32_t old_arrow = g.add(arrow).id;
  g.step();
  EXPECT_EQ(g.find(old_arrow), nullptr);
  EXPECT_EQ(g.world.entities.size(), 0u);

  // Arrows landing on the floor drop an arrow item about half the time, by their own draw.
  Ground landing;
  int dropped = 0;
  for (int i = 0; i < 40; ++i) {
    Entity shot = arrow;
    shot.id = 0;
    shot.age = static_cast<std::uint32_t>(i * 37);
    shot.pos = Vec3{static_cast<float>(i % 16) + 0.5F, 65.2F, static_cast<float>(i / 16) + 0.5F};
    shot.vel = Vec3{0, -0.5F, 0};
    (void)landing.add(shot);
  }
  const std::uint32_t first_new = landing.world.next_entity_id;
  landing.step();
  for (const Entity& entity : landing.world.entities) {
    ASSERT_EQ(entity.kind, EntityKind::Item);
    ++dropped;
    EXPECT_GE(entity.id, first_new);
    EXPECT_EQ(entity.stack, (Stack{kItemArrow, 1, 0}));
    EXPECT_EQ(entity.vel, (Vec3{0, 0.2F, 0}));
    EXPECT_EQ(entity.pickup_delay, 30u);
    EXPECT_EQ(entity.hp, 1);
  }
  EXPECT_GT(dropped, 5);
  EXPECT_LT(dropped, 35);
}

// ---------------------------------------------------------------------------
// Cold and frost
// ---------------------------------------------------------------------------

TEST(EntityStepCold, FrostHurtsAColdPlayerEveryFortyTicksDownToOne) {
  Ground g;
  Entity& player = g.add_player(Vec3{2.5F, 65.0F, 2.5F});
  const std::uint32_t id = player.id;
  player.chill = 120;
  player.hp = 3;
  g.step();
  EXPECT_EQ(g.find(id)->hp, 2);
  ASSERT_EQ(g.damage.hurts.size(), 1u);
  EXPECT_EQ(g.damage.hurts[0], (Hurt{.entity = id, .amount = 1}));
  g.step(39);
  EXPECT_EQ(g.find(id)->hp, 2);
  g.step();
  EXPECT_EQ(g.find(id)->hp, 1);
  g.step(200);
  EXPECT_EQ(g.find(id)->hp, 1);  // never below 1 by frost
  EXPECT_EQ(g.damage.hurts.size(), 2u);

  // Warm stone in hand: no frost, and the counter falls by 4.
  Ground warm;
  Entity& holder = warm.add_player(Vec3{2.5F, 65.0F, 2.5F});
  holder.chill = 110;
  holder.warm_hand = true;
  const std::uint32_t holder_id = holder.id;
  warm.step();
  EXPECT_EQ(warm.find(holder_id)->hp, 20);
  EXPECT_EQ(warm.find(holder_id)->chill, 106);
}

TEST(EntityStepCold, ExposurePeriods) {
  struct Case {
    const char* what;
    std::optional<Weather> weather;
    std::uint64_t time;  // time before the step
    bool roof;
    bool water;
    std::uint32_t period;  // 0: the counter falls by 1 every tick
  };
  const Case cases[] = {
      {"rain at night", Weather{1.0F, Precip::Rain, false}, 18000, false, false, 20},
      {"snow", Weather{1.0F, Precip::Snow, false}, 6000, false, false, 10},
      {"clear night", Weather{}, 18000, false, false, 40},
      {"clear day", Weather{}, 6000, false, false, 0},
      {"water in rain", Weather{1.0F, Precip::Rain, false}, 6000, false, true, 12},
      {"under a roof in snow", Weather{1.0F, Precip::Snow, false}, 18000, true, false, 0},
  };
  for (const Case& c : cases) {
    Ground g;
    g.world.fixed_weather = c.weather;
    g.world.time = c.time;
    if (c.roof) g.put(2, 85, 2, kBlockStone);  // 20 above the feet
    if (c.water) g.put(2, 65, 2, kBlockWater);
    Entity& player = g.add_player(Vec3{2.5F, 65.0F, 2.5F});
    player.chill = 50;
    const std::uint32_t id = player.id;
    int rises = 0;
    int falls = 0;
    for (int tick = 0; tick < 120; ++tick) {
      const std::uint16_t before = g.find(id)->chill;
      g.step();
      const std::uint16_t after = g.find(id)->chill;
      rises += after > before ? 1 : 0;
      falls += after < before ? 1 : 0;
    }
    if (c.period == 0) {
      EXPECT_EQ(rises, 0) << c.what;
      EXPECT_EQ(falls, 50) << c.what;
    } else {
      EXPECT_EQ(rises, static_cast<int>(120 / c.period)) << c.what;
      EXPECT_EQ(falls, 0) << c.what;
    }
  }
}

// ---------------------------------------------------------------------------
// Mobs
// ---------------------------------------------------------------------------

TEST(MobGoals, BoundaryDistances) {
  struct Case {
    const char* what;
    MobKind kind;
    std::uint16_t panic;
    float player_dx;    // the player, east of the mob
    bool lure;          // the player holds wheat
    bool rolls_target;  // the mob wandered this tick
    int direction;      // sign of the wanted x motion (0: none)
  };
  const Case cases[] = {
      {"zombie chases at 23.9", MobKind::Zombie, 0, 23.9F, false, false, 1},
      {"zombie wanders at 24.0", MobKind::Zombie, 0, 24.0F, false, true, 0},
      {"panicking pig flees at 19.9", MobKind::Pig, 100, 19.9F, false, false, -1},
      {"panicking pig wanders at 20.0", MobKind::Pig, 100, 20.0F, false, true, 0},
      {"pig follows wheat at 15.9", MobKind::Pig, 0, 15.9F, true, false, 1},
      {"pig ignores wheat at 16.0", MobKind::Pig, 0, 16.0F, true, true, 0},
      {"pig stands at 2.2 from wheat", MobKind::Pig, 0, 2.2F, true, false, 0},
  };
  for (const Case& c : cases) {
    Ground g;
    Entity& mob = g.add_mob(c.kind, Vec3{-4.5F, 65.0F, 4.5F});
    mob.panic = c.panic;
    const std::uint32_t id = mob.id;
    const Vec3 at{-4.5F + c.player_dx, 65.0F, 4.5F};
    (void)g.add_player(at);
    if (c.lure) g.world.lure_points.push_back(LurePoint{.pos = at, .entity = 99});
    // Keep the panic going through this tick's count-down.
    g.step();
    const Entity* after = g.find(id);
    ASSERT_NE(after, nullptr) << c.what;
    EXPECT_EQ(after->ai_timer != 0, c.rolls_target) << c.what;
    if (c.direction > 0) {
      EXPECT_GT(after->vel.x, 0.0F) << c.what;
    } else if (c.direction < 0) {
      EXPECT_LT(after->vel.x, 0.0F) << c.what;
    } else if (!c.rolls_target) {
      EXPECT_EQ(after->vel.x, 0.0F) << c.what;
    }
  }
}

TEST(MobGoals, AReachedTargetIsDroppedAndRerolled) {
  Ground g;
  Entity& pig = g.add_mob(MobKind::Pig, Vec3{3.8F, 65.0F, 3.5F});
  pig.target = std::tuple{3, 65, 3};  // centre (3.5, 3.5), 0.3 away
  pig.ai_timer = 30;
  const std::uint32_t id = pig.id;
  g.step();
  EXPECT_FALSE(g.find(id)->target.has_value());
  EXPECT_EQ(g.find(id)->ai_timer, 29u);
  g.step();
  EXPECT_GE(g.find(id)->ai_timer, 39u);  // rolled anew (and possibly found nowhere to go)
}

TEST(MobSteering, TurnsByTheTableAroundAWall) {
  Ground g;
  for (std::int32_t y = 65; y <= 66; ++y) g.put(5, y, 4, kBlockStone);
  Entity pig = new_mob(MobKind::Pig, Vec3{4.5F, 65.0F, 4.5F});
  EXPECT_TRUE(step_blocked(g.world, pig, Flat{1.0F, 0.0F}));
  EXPECT_FALSE(step_blocked(g.world, pig, Flat{0.0F, 1.0F}));
  const Flat turned = steer_around(g.world, pig, Flat{0.03F, 0.0F});
  EXPECT_EQ(bits(turned.x), bits(0.7071055F * 0.03F));
  EXPECT_EQ(bits(turned.z), bits(0.7071081F * 0.03F));
  // Walled in on every side: the wanted direction stays.
  for (std::int32_t x = 3; x <= 5; ++x) {
    for (std::int32_t z = 3; z <= 5; ++z) {
      if (x == 4 && z == 4) continue;
      for (std::int32_t y = 65; y <= 66; ++y) g.put(x, y, z, kBlockStone);
    }
  }
  EXPECT_EQ(steer_around(g.world, pig, Flat{0.03F, 0.0F}), (Flat{0.03F, 0.0F}));
}

TEST(MobLife, GrowUpDeathVoidAndDistance) {
  Ground g;
  Entity young = new_young_mob(MobKind::Chicken, Vec3{2.5F, 65.0F, 2.5F});
  young.breed_cool = 1;
  const std::uint32_t chick = g.add(young).id;
  Entity dead = new_mob(MobKind::Cow, Vec3{6.5F, 65.0F, 2.5F});
  dead.hp = 0;
  dead.death = 8;
  const std::uint32_t corpse = g.add(dead).id;
  const std::uint32_t lost = g.add_mob(MobKind::Sheep, Vec3{2.5F, -64.5F, 2.5F}).id;
  (void)g.add_player(Vec3{2.5F, 65.0F, 9.5F});
  const std::uint32_t wanderer = g.add_mob(MobKind::Pig, Vec3{70.5F, 65.0F, 9.5F}).id;  // 68 away
  g.step();
  EXPECT_EQ(g.find(chick)->width, mob_info(MobKind::Chicken).width);
  EXPECT_EQ(g.find(chick)->height, mob_info(MobKind::Chicken).height);
  EXPECT_EQ(g.find(chick)->power, 0.0F);
  EXPECT_EQ(g.find(lost), nullptr);
  EXPECT_EQ(g.find(wanderer), nullptr);
  g.step(6);
  EXPECT_NE(g.find(corpse), nullptr);
  g.step();
  EXPECT_EQ(g.find(corpse), nullptr);
  // Nobody dropped anything: only the chick is left beside the player.
  for (const Entity& entity : g.world.entities) EXPECT_NE(entity.kind, EntityKind::Item);

  // With nobody in the world a far mob stays.
  Ground empty;
  const std::uint32_t alone = empty.add_mob(MobKind::Pig, Vec3{2.5F, 65.0F, 2.5F}).id;
  empty.step();
  EXPECT_NE(empty.find(alone), nullptr);
}

TEST(MobLife, LavaSunEggsAndWool) {
  // Lava: 2 every 10 ticks, 1 while guarded; the pig panics.
  Ground lava;
  lava.put(2, 65, 2, kBlockLava);
  Entity& pig = lava.add_mob(MobKind::Pig, Vec3{2.5F, 65.0F, 2.5F});
  pig.age = 9;
  pig.guard = 100;
  const std::uint32_t pig_id = pig.id;
  lava.step();
  EXPECT_EQ(lava.find(pig_id)->hp, 9);
  EXPECT_EQ(lava.find(pig_id)->panic, kPanicTicks);

  // Sun at noon: a zombie in the open burns 1 every 20 ticks; under rain it does not.
  for (const bool rain : {false, true}) {
    Ground sun;
    sun.world.time = 6000 - 20;  // noon
    if (rain) sun.world.fixed_weather = Weather{1.0F, Precip::Rain, false};
    // Open sky over the whole floor, wherever the zombie wanders.
    for (std::int32_t x = -8; x < 24; ++x) {
      for (std::int32_t z = -8; z < 24; ++z) {
        for (std::int32_t y = 65; y < kChunkHeight; ++y) chunk_at(sun.world, x, z)->light[cell_index(x, y, z)] = 0xF0;
      }
    }
    Entity& zombie = sun.add_mob(MobKind::Zombie, Vec3{2.5F, 65.0F, 2.5F});
    const std::uint32_t zombie_id = zombie.id;
    sun.step(40);
    ASSERT_NE(sun.find(zombie_id), nullptr);
    EXPECT_EQ(sun.find(zombie_id)->hp, rain ? 20 : 18) << rain;
  }

  // A hen with id 1 lays at age 1193, onto the ground without a nest.
  Ground coop;
  Entity hen = new_mob(MobKind::Chicken, Vec3{2.5F, 65.0F, 2.5F});
  hen.id = 1;
  hen.age = 1192;
  hen.on_ground = true;
  coop.world.next_entity_id = 2;
  (void)coop.add(hen);
  coop.step();
  ASSERT_EQ(coop.world.entities.size(), 2u);
  EXPECT_EQ(coop.world.entities[1].stack, (Stack{kItemEgg, 1, 0}));

  // With nests about: into the one within 6 blocks of the nest cell's centre; a nest 6.5
  // blocks away is out of reach, and a full nest leaves the egg on the ground.
  struct NestCase {
    std::int32_t nest_x;
    std::uint8_t eggs_before;
    bool into_nest;
  };
  for (const NestCase c : {NestCase{7, 0, true}, NestCase{8, 0, true}, NestCase{9, 0, false}, NestCase{7, 4, false}}) {
    SCOPED_TRACE(c.nest_x);
    Ground nesting;
    nesting.put(c.nest_x, 65, 2, kBlockNest);
    nesting.world.nests[BlockPos{c.nest_x, 65, 2}] = Nest{600, c.eggs_before};
    Entity layer = hen;
    layer.age = 1192;
    nesting.world.next_entity_id = 2;
    (void)nesting.add(layer);
    nesting.step();
    EXPECT_EQ(nesting.world.nests.at(BlockPos{c.nest_x, 65, 2}).eggs, c.into_nest ? c.eggs_before + 1 : c.eggs_before);
    EXPECT_EQ(nesting.world.entities.size(), c.into_nest ? 1u : 2u);
  }

  // A shorn sheep on grass regrows its wool and eats the grass; on dirt it retries every 21 ticks.
  Ground field;
  field.put(2, 64, 2, kBlockGrass);
  Entity& sheep = field.add_mob(MobKind::Sheep, Vec3{2.5F, 65.0F, 2.5F});
  sheep.owner = 1 | 4;  // shorn, blue
  const std::uint32_t sheep_id = sheep.id;
  field.step();
  EXPECT_EQ(field.find(sheep_id)->owner, 4u);
  EXPECT_EQ(block_at(field.world, 2, 64, 2), kBlockDirt);
}

TEST(Minecart, StationStopWaitAndLeave) {
  Ground g;
  for (std::int32_t x = 0; x < 12; ++x) g.put(x, 65, 2, kBlockRail, 0);
  g.put(8, 65, 2, kBlockRail, 8);  // a station along x
  Entity cart;
  cart.kind = EntityKind::Minecart;
  cart.pos = Vec3{1.5F, 65.0625F, 2.5F};
  cart.vel = Vec3{kCartSpeed, 0, 0};
  cart.width = 0.98F;
  cart.height = 0.7F;
  const std::uint32_t id = g.add(cart).id;
  int ticks = 0;
  while (g.find(id)->ai_timer == 0 && ticks < 100) {
    g.step();
    ++ticks;
  }
  const Entity* waiting = g.find(id);
  EXPECT_EQ(waiting->pos.x, 8.5F);
  EXPECT_EQ(waiting->vel, Vec3{});
  EXPECT_EQ(waiting->ai_timer, kStationWait);
  EXPECT_EQ(waiting->yaw, -std::numbers::pi_v<float> / 2.0F);
  g.step(static_cast<int>(kStationWait));
  const Entity* leaving = g.find(id);
  EXPECT_EQ(leaving->ai_timer, 0u);
  EXPECT_EQ(leaving->vel.x, kCartSpeed);  // it keeps its heading
  EXPECT_FLOAT_EQ(leaving->pos.x, 8.51F);

  // Rolling to the rail's end it halts short of the last cell's border.
  g.step(40);
  EXPECT_EQ(g.find(id)->vel, Vec3{});
  EXPECT_LT(g.find(id)->pos.x, 12.0F);
  EXPECT_GT(g.find(id)->pos.x, 11.5F);

  // Off any rail it stops dead in the air.
  Ground air;
  Entity lost = cart;
  lost.id = 0;
  lost.pos = Vec3{2.5F, 80.0F, 2.5F};
  const std::uint32_t lost_id = air.add(lost).id;
  air.step();
  EXPECT_EQ(air.find(lost_id)->vel, Vec3{});
  EXPECT_FALSE(air.find(lost_id)->on_ground);
  EXPECT_EQ(air.find(lost_id)->pos.y, 80.0F);
}

}  // namespace
}  // namespace brelk
