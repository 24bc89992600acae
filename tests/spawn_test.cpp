/*
 * Runs mob spawning and breeding on small worlds built from scratch for each trial. Helpers lay
 * flat ground, pick a storm-free time and append players or mobs; a test then calls spawn_mobs or
 * breeding and reads the result from the entity list and the effect queue. Spawn results vary with
 * world time, so those tests repeat the call at times 20 ticks apart and judge the trials
 * together. Breeding tests need neither a player nor a chosen time and set up the parents
 * directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/chunk.h"
#include "engine/net.h"
#include "engine/room.h"
#include "engine/tick.h"
#include "engine/world.h"
#include "support/room_fixture.h"

namespace brelk {
namespace {

// Columns -3..2 on both axes (x and z from -48 to 47), ground of stone up to `top`, the
// cells above it lit with `light` (packed sky and block nibbles).
World flat_world(std::int32_t top = 63, std::uint8_t light = 0xF0, std::uint64_t seed = 77) {
  World world = new_world(seed);
  for (std::int32_t cx = -3; cx <= 2; ++cx) {
    for (std::int32_t cz = -3; cz <= 2; ++cz) {
      Chunk& chunk = *world.chunks.insert({cx, cz}, new_chunk(cx, cz)).first;
      for (std::int32_t y = 0; y < kChunkHeight; ++y) {
        for (std::int32_t x = 0; x < 16; ++x) {
          for (std::int32_t z = 0; z < 16; ++z) {
            const std::size_t i = cell_index(x, y, z);
            // With a `top` of -1 no y passes the test, so the column is air all the way down and
            // every cell gets `light`.
            chunk.blocks[i] = y <= top ? kBlockStone : kBlockAir;
            chunk.light[i] = y <= top ? 0 : light;
          }
        }
      }
    }
  }
  return world;
}

std::uint32_t add_player(World& world, Vec3 pos) {
  // Taking the id advances the world's counter, so ids stay unique across both add helpers.
  // Callers get the id because it stays usable after later additions, when a reference into the
  // list might not.
  const Entity player = test::joined_player_entity(world.next_entity_id++, pos);
  world.entities.push_back(player);
  return player.id;
}

std::uint32_t add_mob(World& world, MobKind kind, Vec3 pos) {
  Entity mob = new_mob(kind, pos);
  mob.id = world.next_entity_id++;
  world.entities.push_back(mob);
  return mob.id;
}

// A daytime or night-time world time whose weather period, and the next 1200 ticks, hold
// no storm, so that only the time of day decides darkness.
std::uint64_t calm_time(const World& world, bool night) {
  // Three quarters or one quarter through a day: a day length of 24000 would give 18000 and 6000.
  const std::uint64_t start = night ? world.day_length * 3 / 4 : world.day_length / 4;
  // Whole days are added, so the time of day holds while the weather roll changes. The loop has no
  // upper bound and ends only at a calm day.
  for (std::uint64_t time = start;; time += world.day_length) {
    // Both ends of the 1200 ticks must be calm because callers move on from the returned time, at
    // most by 59 * 20 = 1180 ticks.
    if (weather_roll(world.seed, time) < kStormRoll && weather_roll(world.seed, time + 1200) < kStormRoll) return time;
  }
}

std::vector<Entity> mobs_of(const World& world) {
  std::vector<Entity> mobs;
  for (const Entity& e : world.entities) {
    if (e.kind.is_mob()) mobs.push_back(e);
  }
  return mobs;
}

// ---------------------------------------------------------------------------
// Spawning
// ---------------------------------------------------------------------------

TEST(Spawning, DayAnimalsStandOnLitGroundInTheRingRoundThePlayerAndReplayAlike) {
  // The throwaway world serves only for its seed and day length; the worlds below use the same
  // default seed, so the calm time holds for them too.
  const std::uint64_t start = calm_time(flat_world(), false);
  bool any = false;
  for (std::uint64_t call = 0; call < 40; ++call) {
    World first = flat_world();
    World again = flat_world();
    for (World* world : {&first, &again}) {
      world->time = start + call * 20;
      add_player(*world, {0.5F, 64.0F, 0.5F});
      spawn_mobs(*world);
    }
    const std::vector<Entity> mobs = mobs_of(first);
    EXPECT_EQ(mobs, mobs_of(again));
    EXPECT_LE(mobs.size(), 3U);  // one and a herd of at most two
    for (const Entity& mob : mobs) {
      // Guards against an empty pass: if no call spawned anything, none of the checks in this loop
      // would ever run.
      any = true;
      EXPECT_NE(mob.kind.mob, MobKind::Zombie);
      EXPECT_EQ(mob.kind, mobs[0].kind);  // a herd is of one kind
      EXPECT_FLOAT_EQ(mob.pos.y, 64.0F);
      // Mobs stand in the middle of a block. floor keeps this true below zero, where -12.5 - (-13)
      // is 0.5, and halves are exact in floating point.
      EXPECT_EQ(mob.pos.x - std::floor(mob.pos.x), 0.5F);
      EXPECT_EQ(mob.hp, new_mob(mob.kind.mob, {}).hp);
    }
    if (!mobs.empty()) {
      // The player stands in block column 0, 0, so the floored position is already the offset in
      // whole blocks. The squared bounds are 8 and 28 blocks. Only the first mob is measured, not
      // its herd mates.
      const double dx = std::floor(mobs[0].pos.x);
      const double dz = std::floor(mobs[0].pos.z);
      EXPECT_GE(dx * dx + dz * dz, 64);
      EXPECT_LE(dx * dx + dz * dz, 784);
    }
  }
  EXPECT_TRUE(any);
}

TEST(Spawning, ZombiesComeOnlyAtNight) {
  std::size_t day_zombies = 0;
  std::size_t night_zombies = 0;
  std::size_t night_mobs = 0;
  const std::uint64_t day_time = calm_time(flat_world(), false);
  const std::uint64_t night_time = calm_time(flat_world(), true);
  for (std::uint64_t call = 0; call < 40; ++call) {
    World d = flat_world(63, 0xF0);
    d.time = day_time + call * 20;
    add_player(d, {0.5F, 64.0F, 0.5F});
    spawn_mobs(d);
    World n = flat_world(63, 0x00);  // dark ground: the night does not look at the light
    n.time = night_time + call * 20;
    add_player(n, {0.5F, 64.0F, 0.5F});
    spawn_mobs(n);
    for (const Entity& mob : mobs_of(d)) day_zombies += mob.kind.mob == MobKind::Zombie ? 1 : 0;
    for (const Entity& mob : mobs_of(n)) {
      night_mobs += 1;
      night_zombies += mob.kind.mob == MobKind::Zombie ? 1 : 0;
      const double dx = std::floor(mob.pos.x);
      const double dz = std::floor(mob.pos.z);
      if (mob.kind.mob == MobKind::Zombie) {
        // 400 is 20 squared, a tighter outer bound than the 28 blocks checked for animals by day.
        EXPECT_LE(dx * dx + dz * dz, 400);
      }
    }
  }
  EXPECT_EQ(day_zombies, 0U);
  EXPECT_GT(night_zombies, 0U);
  EXPECT_GT(night_mobs, night_zombies);  // animals spawn at night too
}

TEST(Spawning, GatesThatLetNothingSpawn) {
  struct Case {
    const char* name;
    std::int32_t top;      // ground height; -1: columns of air
    std::uint8_t light;    // above the ground
    bool night;
    bool player;
    std::size_t animals;   // already in the world, next to the player
    std::size_t zombies;   // dead ones, counted all the same
    bool spawns;
  };
  // Several rows sit on either side of one limit: light 7 against 8, ground at 125 against 124,
  // ten animals by day against by night. The light byte holds sky in the high nibble and block
  // light in the low one, so 0x70 is sky 7 and 0x08 is block light 8.
  const Case cases[] = {
      {"no player", 63, 0xF0, false, false, 0, 0, false},
      {"24 mobs, dead ones counted", 63, 0x00, true, true, 4, 20, false},
      {"day with 10 animals", 63, 0xF0, false, true, 10, 0, false},
      {"night with 10 animals", 63, 0x00, true, true, 10, 0, true},
      {"day on ground lit 7", 63, 0x70, false, true, 0, 0, false},
      {"day on ground lit 8 by torches", 63, 0x08, false, true, 0, 0, true},
      {"ground at 125", 125, 0xF0, false, true, 0, 0, false},
      {"ground at 124", 124, 0xF0, false, true, 0, 0, true},
      {"only air", -1, 0xF0, false, true, 0, 0, false},
  };
  for (const Case& c : cases) {
    std::size_t spawned = 0;
    for (std::uint64_t call = 0; call < 30; ++call) {
      World world = flat_world(c.top, c.light);
      world.time = calm_time(world, c.night) + call * 20;
      // Feet go one above the ground, 126 for a top of 125. The air-only case has a top of -1, and
      // max keeps its player at 64 like the others.
      const float feet = static_cast<float>(std::max(c.top, 63) + 1);
      if (c.player) add_player(world, {0.5F, feet, 0.5F});
      for (std::size_t i = 0; i < c.animals; ++i) add_mob(world, MobKind::Pig, {0.5F, feet, 0.5F});
      for (std::size_t i = 0; i < c.zombies; ++i) {
        const std::uint32_t id = add_mob(world, MobKind::Zombie, {0.5F, feet, 0.5F});
        entity_by_id(world, id)->hp = 0;
      }
      const std::size_t before = world.entities.size();
      spawn_mobs(world);
      // The difference is unsigned, so it relies on spawn_mobs not shrinking the list.
      spawned += world.entities.size() - before;
    }
    // A closed gate must hold in all 30 trials, while an open one needs just a single spawn in any
    // of them.
    EXPECT_EQ(spawned > 0, c.spawns) << c.name;
  }
}

TEST(Spawning, CapsCutTheHerd) {
  // With 23 mobs only one more fits; by day with 9 animals the first one reaches the
  // animal cap and brings no herd, and a second player gets no try.
  struct Case {
    const char* name;
    std::size_t zombies;
    std::size_t animals;
    bool night;
  };
  const Case cases[] = {{"23 mobs", 23, 0, true}, {"9 animals by day", 0, 9, false}};
  for (const Case& c : cases) {
    // The largest gain of any one call is kept, since a sum could not show whether a single call
    // overshot. Expecting exactly 1 also proves that something did spawn.
    std::size_t max_added = 0;
    for (std::uint64_t call = 0; call < 60; ++call) {
      World world = flat_world(63, 0xF0);
      world.time = calm_time(world, c.night) + call * 20;
      add_player(world, {0.5F, 64.0F, 0.5F});
      add_player(world, {-20.5F, 64.0F, -20.5F});
      // The existing mobs stand far from both players but still inside the built columns, so they
      // count towards the caps.
      for (std::size_t i = 0; i < c.zombies; ++i) add_mob(world, MobKind::Zombie, {40.5F, 64.0F, 40.5F});
      for (std::size_t i = 0; i < c.animals; ++i) add_mob(world, MobKind::Cow, {40.5F, 64.0F, 40.5F});
      const std::size_t before = world.entities.size();
      spawn_mobs(world);
      max_added = std::max(max_added, world.entities.size() - before);
    }
    EXPECT_EQ(max_added, 1U) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Breeding
// ---------------------------------------------------------------------------

std::uint32_t lover(World& world, MobKind kind, Vec3 pos, std::uint32_t colour = 0) {
  const std::uint32_t id = add_mob(world, kind, pos);
  Entity& mob = *entity_by_id(world, id);
  mob.love = 600;
  // The colour sits above the lowest bit, so colour 3 is stored as 6.
  mob.owner = colour << 1;
  return id;
}

TEST(Breeding, TwoCowsInLoveCloseByMakeOneCalfBetweenThem) {
  World world = flat_world();
  const std::uint32_t a = lover(world, MobKind::Cow, {0.5F, 64.0F, 0.5F});
  // Height counts in the distance: 2.9 along x and 0.5 up give the square root of 8.66.
  const std::uint32_t b = lover(world, MobKind::Cow, {3.4F, 64.5F, 0.5F});  // 2.94 apart
  breeding(world);
  ASSERT_EQ(world.entities.size(), 3U);
  // This reference is last used before the second breeding call, which could append to the list
  // and move its entries.
  const Entity& calf = world.entities.back();
  EXPECT_EQ(calf.kind, EntityKind::of_mob(MobKind::Cow));
  EXPECT_FLOAT_EQ(calf.pos.x, 1.95F);
  // x is the mean of the parents, (0.5 + 3.4) / 2, but y is not: the mean would be 64.25.
  EXPECT_FLOAT_EQ(calf.pos.y, 64.0F);
  EXPECT_FLOAT_EQ(calf.width, 0.522F);
  EXPECT_FLOAT_EQ(calf.height, 0.522F);
  EXPECT_EQ(calf.hp, 10);
  EXPECT_EQ(calf.power, 1.0F);
  EXPECT_EQ(calf.breed_cool, kBreedCooldown);
  for (const std::uint32_t parent : {a, b}) {
    EXPECT_EQ(entity_by_id(world, parent)->love, 0U);
    EXPECT_EQ(entity_by_id(world, parent)->breed_cool, kBreedCooldown);
  }
  // One effect for the pair, not one for each parent, placed 0.8 above the calf's feet.
  ASSERT_EQ(world.fx_queue.size(), 1U);
  EXPECT_EQ(world.fx_queue[0].kind, FxRecord::Love);
  EXPECT_FLOAT_EQ(world.fx_queue[0].at.y, 64.8F);
  breeding(world);  // the parents are cooling down now
  EXPECT_EQ(world.entities.size(), 3U);
}

TEST(Breeding, PairsFormInListOrderOfOneKindWithinReach) {
  World world = flat_world();
  const std::uint32_t first = lover(world, MobKind::Cow, {0.5F, 64.0F, 0.5F});
  lover(world, MobKind::Pig, {1.0F, 64.0F, 0.5F});  // another kind
  const std::uint32_t far = lover(world, MobKind::Cow, {0.5F, 64.0F, 3.6F});  // 3.1 away
  const std::uint32_t second = lover(world, MobKind::Cow, {1.5F, 64.0F, 0.5F});
  const std::uint32_t third = lover(world, MobKind::Cow, {2.0F, 64.0F, 0.5F});
  // If cooling were ignored, `third` would pair with this cow 1.4 away, and the checks on its love
  // and on the entity count would fail.
  Entity& cooling = *entity_by_id(world, lover(world, MobKind::Cow, {0.6F, 64.0F, 0.5F}));
  cooling.breed_cool = 5;  // not in love while cooling down
  breeding(world);
  EXPECT_EQ(entity_by_id(world, first)->love, 0U);
  // `first` passes over `far` (3.1 away) and takes `second`; `far` and `third` are 3.44
  // apart, so both stay in love.
  EXPECT_EQ(entity_by_id(world, second)->love, 0U);
  EXPECT_NE(entity_by_id(world, third)->love, 0U);
  EXPECT_NE(entity_by_id(world, far)->love, 0U);
  // Six were added and one pair formed, so one calf makes seven.
  EXPECT_EQ(world.entities.size(), 7U);
}

TEST(Breeding, ALambTakesTheFirstParentsColour) {
  World world = flat_world();
  lover(world, MobKind::Sheep, {0.5F, 64.0F, 0.5F}, 3);
  lover(world, MobKind::Sheep, {1.5F, 64.0F, 0.5F}, 1);
  breeding(world);
  ASSERT_EQ(world.entities.size(), 3U);
  // The second parent's colour would give 2 here instead of 6.
  EXPECT_EQ(world.entities.back().owner, 3U << 1);
}

TEST(Breeding, NoBirthWithTwentyFourMobsButTheParentsStillCoolDown) {
  World world = flat_world();
  const std::uint32_t a = lover(world, MobKind::Pig, {0.5F, 64.0F, 0.5F});
  lover(world, MobKind::Pig, {1.5F, 64.0F, 0.5F});
  // Two pigs and 22 zombies make 24, so a birth would show up as a count of 25.
  for (int i = 0; i < 22; ++i) add_mob(world, MobKind::Zombie, {30.5F, 64.0F, 30.5F});
  breeding(world);
  EXPECT_EQ(mob_count(world), 24U);
  EXPECT_EQ(entity_by_id(world, a)->breed_cool, kBreedCooldown);
  EXPECT_TRUE(world.fx_queue.empty());
}

}  // namespace
}  // namespace brelk
