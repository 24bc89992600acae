// Fire: the timeline of one fire in dry weather, in rain and under a roof, climbing a
// column, fires whose block is gone, the 64-fire cap and what cannot burn.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/tick.h"
#include "engine/world.h"
#include "support/world_cells.h"

namespace brelk {
namespace {

// The columns -1..1 on both axes hold the cells from -16 to 31 in x and z. A cell beyond them has
// no column, as the one at 500, 500 in IgniteRefusals.
World empty_world() {
  World world = new_world(1);
  world.fixed_weather = Weather{};  // clear unless a test says otherwise
  for (std::int32_t cx = -1; cx <= 1; ++cx) {
    for (std::int32_t cz = -1; cz <= 1; ++cz) world.chunks.get_or_create({cx, cz});
  }
  return world;
}

// One step of time and the fire phase alone; answers the effects it pushed as "Flame 8.8"
// (kind and the height of the point).
std::vector<std::string> step(World& world) {
  // Emptying the queue first drops what ignite pushed, so the answer holds this step's effects
  // alone.
  world.fx_queue.clear();
  world.time += 1;
  fire_phase(world);
  std::vector<std::string> effects;
  for (const FxRecord& fx : world.fx_queue) {
    const std::string kind = fx.kind == FxRecord::Flame ? "Flame" : fx.kind == FxRecord::Splash ? "Splash" : "other";
    // The height is counted in tenths, and the added half rounds it: 20.8 becomes "208" even when
    // the float lies a little below it.
    effects.push_back(kind + " " + std::to_string(static_cast<int>(fx.at.y * 10.0F + 0.5F)));
  }
  return effects;
}

TEST(Fire, TimelineDryInRainAndUnderARoof) {
  const struct Case {
    const char* name;
    std::optional<Weather> weather;
    bool roof;
    // The first step after which the log is air and no fire is listed. In dry weather the timer
    // starts at 100 and loses one per step, hence 100.
    int burns_out;
    std::vector<int> flame_steps;
    int splash_steps;
  } cases[] = {
      {"dry", Weather{}, false, 100, {1, 21, 41, 61, 81}, 0},
      {"rain", Weather{1.0F, Precip::Rain, false}, false, 9, {}, 8},
      {"light rain", Weather{0.4F, Precip::Rain, false}, false, 100, {1, 21, 41, 61, 81}, 0},
      {"snow", Weather{1.0F, Precip::Snow, false}, false, 100, {1, 21, 41, 61, 81}, 0},
      {"rain under a roof", Weather{1.0F, Precip::Rain, false}, true, 100, {1, 21, 41, 61, 81}, 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    World world = empty_world();
    world.fixed_weather = test.weather;
    test::put_cell(world, 4, 20, 4, kBlockLogOak);
    if (test.roof) test::put_cell(world, 4, 22, 4, kBlockStone);
    ignite(world, {4, 20, 4});
    ASSERT_EQ(world.fires, (std::vector<Fire>{{4, 20, 4, 100}}));
    ASSERT_EQ(world.fx_queue.size(), 1u);
    EXPECT_EQ(world.fx_queue[0].kind, FxRecord::Flame);
    EXPECT_EQ(world.fx_queue[0].at.y, 20.5F);
    std::vector<int> flames;
    int splashes = 0;
    // The 20 steps past the longest fire show that no effect follows once the log is gone.
    for (int s = 1; s <= 120; ++s) {
      const std::vector<std::string> effects = step(world);
      for (const std::string& effect : effects) {
        if (effect == "Flame 208") flames.push_back(s);
        else if (effect == "Splash 208") ++splashes;
        else ADD_FAILURE() << effect << " at step " << s;
      }
      const bool burnt = block_at(world, 4, 20, 4) == kBlockAir;
      ASSERT_EQ(burnt, s >= test.burns_out) << "step " << s;
      ASSERT_EQ(world.fires.empty(), s >= test.burns_out) << "step " << s;
      // Rain takes 13 a step: 100, 87, 74 and so on down to 9, where the timer stops at 1 instead
      // of passing zero, and the log goes in step 9. The bound of 8 also keeps fires[0] valid.
      if (test.name == std::string("rain") && s <= 8) {
        constexpr std::uint16_t kTimers[] = {87, 74, 61, 48, 35, 22, 9, 1};
        EXPECT_EQ(world.fires[0].timer, kTimers[s - 1]);
      }
    }
    EXPECT_EQ(flames, test.flame_steps);
    EXPECT_EQ(splashes, test.splash_steps);
  }
}

TEST(Fire, AColumnBurnsFromTheBottomUpUnlessCovered) {
  for (const bool covered : {false, true}) {
    SCOPED_TRACE(covered ? "stone three above the middle plank" : "open column");
    World world = empty_world();
    for (std::int32_t y = 20; y <= 22; ++y) test::put_cell(world, 4, y, 4, kBlockPlanksOak);
    // The stone at y 24 is four cells above the lowest plank but three above the next, so the
    // lowest burns out as usual and the fire does not climb.
    if (covered) test::put_cell(world, 4, 24, 4, kBlockStone);
    ignite(world, {4, 20, 4});
    std::vector<int> burnt_at;
    for (int s = 1; s <= 320; ++s) {
      step(world);
      for (std::int32_t y = 20; y <= 22; ++y) {
        // The size condition records each plank once and only after the one below it, so a plank
        // that vanished out of order would spoil the list.
        if (block_at(world, 4, y, 4) == kBlockAir && burnt_at.size() == static_cast<std::size_t>(y - 20)) {
          burnt_at.push_back(s);
        }
      }
    }
    EXPECT_EQ(burnt_at, covered ? std::vector<int>{100} : (std::vector<int>{100, 200, 300}));
    EXPECT_TRUE(world.fires.empty());
  }
}

TEST(Fire, AFireWhoseBlockIsGoneLeavesQuietlyAndTheLastTakesItsSlot) {
  World world = empty_world();
  test::put_cell(world, 1, 20, 1, kBlockLogOak);
  test::put_cell(world, 2, 20, 1, kBlockLogOak);
  test::put_cell(world, 3, 20, 1, kBlockLogOak);
  ignite(world, {1, 20, 1});
  ignite(world, {2, 20, 1});
  ignite(world, {3, 20, 1});
  set_block(world, 1, 20, 1, kBlockAir, 0);  // dug
  const std::vector<std::string> effects = step(world);
  // The last fire moves into slot 0, which turns 1, 2, 3 into 3, 2. Both timers read 99, so the
  // moved fire was still counted down in this step, and just once.
  EXPECT_EQ(world.fires, (std::vector<Fire>{{3, 20, 1, 99}, {2, 20, 1, 99}}));
  EXPECT_EQ(effects.size(), 2u);  // the flames of the two fires still burning
  // A block replaced by something that does not burn counts as gone too.
  set_block(world, 2, 20, 1, kBlockGlass, 0);
  step(world);
  EXPECT_EQ(world.fires, (std::vector<Fire>{{3, 20, 1, 98}}));
}

TEST(Fire, IgniteRefusals) {
  World world = empty_world();
  // The 64 logs fill four rows of 16, x from -8 to 7 and y from 30 to 33; i = 17 gives (-7, 31).
  for (std::int32_t i = 0; i < 64; ++i) test::put_cell(world, i % 16 - 8, 30 + i / 16, 0, kBlockLogOak);
  for (std::int32_t i = 0; i < 64; ++i) ignite(world, {i % 16 - 8, 30 + i / 16, 0});
  ASSERT_EQ(world.fires.size(), kMaxFires);
  test::put_cell(world, 0, 40, 0, kBlockLogOak);
  world.fx_queue.clear();
  // This cell holds a log like the others, so the cap alone explains the refusal, which must not
  // show a flame either.
  ignite(world, {0, 40, 0});
  EXPECT_EQ(world.fires.size(), kMaxFires);
  EXPECT_TRUE(world.fx_queue.empty());

  World other = empty_world();
  test::put_cell(other, 0, 20, 0, kBlockStone);
  test::put_cell(other, 1, 20, 0, kBlockGlass);
  test::put_cell(other, 2, 20, 0, kBlockWoolRed);
  // In order: two blocks that do not burn, an air cell, one cell above and one below the world,
  // and one in a column that does not exist.
  for (const BlockPos cell : {BlockPos{0, 20, 0}, BlockPos{1, 20, 0}, BlockPos{3, 20, 0}, BlockPos{0, 128, 0},
                              BlockPos{0, -1, 0}, BlockPos{500, 20, 500}}) {
    ignite(other, cell);
  }
  EXPECT_TRUE(other.fires.empty());
  ignite(other, {2, 20, 0});
  ignite(other, {2, 20, 0});  // burning already
  EXPECT_EQ(other.fires.size(), 1u);
  EXPECT_EQ(other.fx_queue.size(), 1u);
}

TEST(Fire, WhatBurnsAndWhatCovers) {
  for (int id = 0; id < 256; ++id) {
    const auto block = static_cast<std::uint8_t>(id);
    // The ids are written as numbers so that the table does not lean on the block constants it
    // would otherwise share with the code under test.
    const bool want = (id >= 6 && id <= 14) || id == 41 || id == 43 || (id >= 49 && id <= 56) || id == 66 ||
                      id == 69 || (id >= 84 && id <= 95);
    EXPECT_EQ(flammable(block), want) << id;
  }
  World world = empty_world();
  test::put_cell(world, 0, 23, 0, kBlockStone);
  EXPECT_TRUE(covered_above(world, {0, 20, 0}));
  EXPECT_FALSE(covered_above(world, {0, 19, 0}));  // four cells up
  test::put_cell(world, 1, 21, 0, kBlockPlanksOak);           // burns: no cover
  EXPECT_FALSE(covered_above(world, {1, 20, 0}));
  test::put_cell(world, 0, 127, 0, kBlockStone);
  // At y 126 the one cell left above still counts as cover; at 127 nothing lies above within the
  // world, so there is none.
  EXPECT_TRUE(covered_above(world, {0, 126, 0}));
  EXPECT_FALSE(covered_above(world, {0, 127, 0}));
}

}  // namespace
}  // namespace brelk
