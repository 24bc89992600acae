// The fluid phase on small hand-built worlds: spreading rings, lava's half pace, falling
// water, quenching, drying up and the conversion of a still pool.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/tick.h"
#include "engine/world.h"
#include "support/world_cells.h"

namespace brelk {
namespace {

constexpr std::int32_t kFloor = 10;  // stone floor; fluids run at y 11

// Columns -1..2 on both axes, air with a stone floor at y 10 and full sky light.
World floor_world() {
  World world = new_world(1);
  for (std::int32_t cx = -1; cx <= 2; ++cx) {
    for (std::int32_t cz = -1; cz <= 2; ++cz) {
      Chunk& chunk = world.chunks.get_or_create({cx, cz});
      for (std::int32_t x = 0; x < 16; ++x) {
        for (std::int32_t z = 0; z < 16; ++z) chunk.blocks[cell_index(x, kFloor, z)] = kBlockStone;
      }
    }
  }
  return world;
}

// One step of time and the fluid phase alone.
void step(World& world, int steps = 1) {
  std::vector<BlockPos> batch;
  for (int i = 0; i < steps; ++i) {
    world.time += 1;
    take_batch(world.pending_updates, batch);
    fluid_phase(world, batch);
  }
}

// "air", "water 3", "lava 8", "stone"...: the cell as a test reads it.
std::string cell(const World& world, std::int32_t x, std::int32_t y, std::int32_t z) {
  const std::uint8_t id = block_at(world, x, y, z);
  if (id == kBlockAir) return "air";
  const std::string data = " " + std::to_string(data_at(world, x, y, z));
  if (id == kBlockWater) return "water" + data;
  if (id == kBlockLava) return "lava" + data;
  return std::string(block_info(id).key);
}

TEST(Fluids, WaterSpreadsInRingsByManhattanDistanceUpToSeven) {
  World world = floor_world();
  set_block(world, 8, 11, 8, kBlockWater, 0);
  for (int k = 1; k <= 9; ++k) {
    step(world);
    for (std::int32_t x = -1; x <= 17; ++x) {
      for (std::int32_t z = -1; z <= 17; ++z) {
        const int distance = std::abs(x - 8) + std::abs(z - 8);
        const bool wet = distance <= k && distance <= 7;
        const std::string want = wet ? "water " + std::to_string(distance) : "air";
        ASSERT_EQ(cell(world, x, 11, z), want) << "step " << k << " at " << x << ", " << z;
      }
    }
    EXPECT_EQ(cell(world, 8, 12, 8), "air");
  }
  // Settled: no flowing cell changes or asks for another look.
  step(world);
  world.block_changes.clear();
  step(world, 3);
  EXPECT_TRUE(world.block_changes.empty());
  EXPECT_TRUE(world.pending_updates.empty());
}

TEST(Fluids, LavaReachesThreeCellsAndMovesOnlyOnEvenSteps) {
  World world = floor_world();
  set_block(world, 8, 11, 8, kBlockLava, 0);
  for (int s = 1; s <= 12; ++s) {
    step(world);
    const int reach = std::min(s / 2, 3);
    for (int distance = 1; distance <= 5; ++distance) {
      const std::string want = distance <= reach ? "lava " + std::to_string(distance) : "air";
      EXPECT_EQ(cell(world, 8 + distance, 11, 8), want) << "step " << s;
      EXPECT_EQ(cell(world, 8, 11, 8 - distance), want) << "step " << s;
    }
  }
  EXPECT_EQ(cell(world, 10, 11, 10), "air");  // Manhattan distance 4
  EXPECT_EQ(cell(world, 9, 11, 10), "lava 3");
}

TEST(Fluids, WaterFallsAndLandsWithoutTheFallingFlag) {
  World world = floor_world();
  set_block(world, 8, 14, 8, kBlockWater, 0);
  step(world);
  EXPECT_EQ(cell(world, 8, 13, 8), "water 8");  // air below: falling, at the level above
  step(world, 2);
  EXPECT_EQ(cell(world, 8, 12, 8), "water 8");
  EXPECT_EQ(cell(world, 8, 11, 8), "water 0");  // on the floor: fed from above at level 0
  step(world);
  EXPECT_EQ(cell(world, 9, 11, 8), "water 1");
}

TEST(Fluids, ASourceUnderASourceFallsWhenAirIsBelow) {
  World world = floor_world();
  test::put_cell(world, 8, 20, 8, kBlockWater);
  test::put_cell(world, 8, 19, 8, kBlockWater);
  queue_block_update(world, 8, 19, 8);
  step(world);
  EXPECT_EQ(cell(world, 8, 19, 8), "water 8");
  EXPECT_EQ(cell(world, 8, 20, 8), "water 0");
}

TEST(Fluids, WaterHardensLava) {
  const struct Case {
    const char* name;
    std::uint8_t lava_data;
    bool water_above_lava;
    const char* result;
  } cases[] = {
      {"lava source", 0, false, "obsidian"},
      {"flowing lava", 1, false, "cobblestone"},
      {"lava source under water", 0, true, "cobblestone"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    World world = floor_world();
    test::put_cell(world, 10, 11, 8, kBlockLava, test.lava_data);
    if (test.water_above_lava) test::put_cell(world, 10, 12, 8, kBlockWater);
    set_block(world, 8, 11, 8, kBlockWater, 0);
    step(world);
    // The water that would flow in beside the lava stays out of the cell this step.
    EXPECT_EQ(cell(world, 9, 11, 8), "air");
    EXPECT_EQ(cell(world, 10, 11, 8), test.result);
    step(world);
    EXPECT_EQ(cell(world, 9, 11, 8), "water 1");
  }
}

TEST(Fluids, WaterBesideLavaQuenchesItFromItsOwnCell) {
  World world = floor_world();
  test::put_cell(world, 8, 11, 8, kBlockWater, 2);
  test::put_cell(world, 9, 11, 8, kBlockLava, 0);
  test::put_cell(world, 8, 12, 8, kBlockLava, 3);
  queue_block_update(world, 8, 11, 8);
  step(world);
  EXPECT_EQ(cell(world, 9, 11, 8), "obsidian");
  EXPECT_EQ(cell(world, 8, 12, 8), "cobblestone");
  EXPECT_EQ(cell(world, 8, 11, 8), "water 2");  // unchanged, asked again next step
}

TEST(Fluids, AStreamDriesUpWhenItsSourceIsRemoved) {
  World world = floor_world();
  // A channel one cell wide along +x, walled by stone.
  for (std::int32_t x = 7; x <= 14; ++x) {
    test::put_cell(world, x, 11, 7, kBlockStone);
    test::put_cell(world, x, 11, 9, kBlockStone);
  }
  test::put_cell(world, 7, 11, 8, kBlockStone);
  test::put_cell(world, 12, 11, 8, kBlockStone);
  set_block(world, 8, 11, 8, kBlockWater, 0);
  step(world, 5);
  EXPECT_EQ(cell(world, 11, 11, 8), "water 3");
  set_block(world, 8, 11, 8, kBlockAir, 0);
  int steps = 0;
  while (!world.pending_updates.empty() && steps < 40) {
    step(world);
    ++steps;
  }
  EXPECT_LT(steps, 40);
  for (std::int32_t x = 8; x <= 11; ++x) EXPECT_EQ(cell(world, x, 11, 8), "air") << x;
}

TEST(Fluids, OneQueuedCellConvertsTheInteriorOfAStillPool) {
  World world = floor_world();
  // A pool 8 x 8 and three deep (y 11..13) of sources, walled by stone.
  for (std::int32_t x = 3; x <= 12; ++x) {
    for (std::int32_t z = 3; z <= 12; ++z) {
      for (std::int32_t y = 11; y <= 13; ++y) {
        const bool wall = x == 3 || x == 12 || z == 3 || z == 12;
        test::put_cell(world, x, y, z, wall ? kBlockStone : kBlockWater);
      }
    }
  }
  queue_block_update(world, 7, 13, 7);
  int steps = 0;
  while (!world.pending_updates.empty() && steps < 100) {
    step(world);
    ++steps;
  }
  EXPECT_LT(steps, 100);
  for (std::int32_t x = 4; x <= 11; ++x) {
    for (std::int32_t z = 4; z <= 11; ++z) {
      EXPECT_EQ(cell(world, x, 13, z), "water 0");
      EXPECT_EQ(cell(world, x, 12, z), "water 8");  // under water with water below: falling
      EXPECT_EQ(cell(world, x, 11, z), "water 0");  // on the floor
    }
  }
}

TEST(Fluids, ACellDugBesideRestingWaterFillsAndWakesThePool) {
  World world = floor_world();
  // A settled pool two deep (y 11 and 12) in a stone basin, nothing queued.
  for (std::int32_t x = 3; x <= 8; ++x) {
    for (std::int32_t z = 3; z <= 8; ++z) {
      for (std::int32_t y = 11; y <= 12; ++y) {
        const bool wall = x == 3 || x == 8 || z == 3 || z == 8;
        test::put_cell(world, x, y, z, wall ? kBlockStone : kBlockWater);
      }
    }
  }
  set_block(world, 5, kFloor, 5, kBlockAir, 0);  // the floor under the pool dug away
  set_block(world, 8, 12, 5, kBlockAir, 0);      // and a notch in the wall
  step(world);
  EXPECT_EQ(cell(world, 5, kFloor, 5), "water 8");  // fed from above, air below
  EXPECT_EQ(cell(world, 8, 12, 5), "water 1");
  step(world);
  EXPECT_EQ(cell(world, 5, 11, 5), "water 8");  // the pool above the hole now falls into it
  EXPECT_EQ(cell(world, 9, 12, 5), "water 2");  // out through the notch
}

TEST(Fluids, FeedRules) {
  World world = floor_world();
  test::put_cell(world, 5, 11, 5, kBlockWater, 3);
  test::put_cell(world, 6, 11, 4, kBlockWater, 1 | 8);  // falling: feeds nothing sideways
  EXPECT_EQ(fluid_level(world, {6, 11, 5}, kBlockWater), (FluidFeed{4, FluidFeed::Fed}));
  EXPECT_EQ(fluid_level(world, {6, 11, 5}, kBlockLava).status, FluidFeed::Unfed);
  test::put_cell(world, 5, 11, 6, kBlockWater, 7);
  EXPECT_EQ(fluid_level(world, {5, 11, 7}, kBlockWater).status, FluidFeed::Unfed);  // level 8
  // At y 1 a fluid above never makes the cell fall.
  test::put_cell(world, 20, 2, 20, kBlockWater, 2);
  EXPECT_EQ(fluid_level(world, {20, 1, 20}, kBlockWater), (FluidFeed{2, FluidFeed::Fed}));
  EXPECT_EQ(fluid_level(world, {20, 3, 20}, kBlockWater).status, FluidFeed::Unfed);
  // Lava at the top of the world and beyond the coordinate range reads as nothing.
  test::put_cell(world, 8, 127, 8, kBlockLava);
  EXPECT_TRUE(lava_nearby(world, {8, 126, 8}));
  EXPECT_TRUE(lava_nearby(world, {8, 128, 8}));   // only the cell below is in the world
  EXPECT_FALSE(lava_nearby(world, {9, 128, 8}));
  EXPECT_TRUE(lava_nearby(world, {8, 127, 9}));
  EXPECT_FALSE(lava_nearby(world, {2147483647, 11, 8}));
}

}  // namespace
}  // namespace brelk
