// The redstone phase: a wire line fed by a torch and its decay, repeaters, and the blocks
// that follow power (lamps, doors, fence gates with and without a hand-opened timer).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/tick.h"
#include "engine/world.h"
#include "support/world_cells.h"

namespace brelk {
namespace {

constexpr std::int32_t kY = 11;

World empty_world() {
  World world = new_world(1);
  for (std::int32_t cx = -1; cx <= 2; ++cx) {
    for (std::int32_t cz = -1; cz <= 1; ++cz) world.chunks.get_or_create({cx, cz});
  }
  return world;
}

// One step of time and the redstone phase alone.
void step(World& world, int steps = 1) {
  std::vector<BlockPos> batch;
  for (int i = 0; i < steps; ++i) {
    world.time += 1;
    take_batch(world.redstone_updates, batch);
    redstone_phase(world, batch);
  }
}

std::uint8_t data(const World& world, std::int32_t x, std::int32_t y = kY, std::int32_t z = 0) {
  return data_at(world, x, y, z);
}

// Repeater data facing east (+x).
constexpr std::uint8_t kEast = 3 << 2;
constexpr std::uint8_t kWest = 2 << 2;

TEST(Redstone, ALineGivesSixteenMinusKAtDistanceKAndDecaysWhenTheTorchGoes) {
  World world = empty_world();
  for (std::int32_t x = 1; x <= 17; ++x) test::put_cell(world, x, kY, 0, kBlockRedstoneWire);
  set_block(world, 0, kY, 0, kBlockRedstoneTorch, 0);
  for (int n = 1; n <= 16; ++n) {
    step(world);
    for (std::int32_t k = 1; k <= 17; ++k) {
      const int want = k <= n && k < 16 ? 16 - k : 0;
      ASSERT_EQ(data(world, k), want) << "step " << n << ", wire " << k;
    }
  }

  set_block(world, 0, kY, 0, kBlockAir, 0);
  step(world);
  EXPECT_EQ(data(world, 1), 13);  // fed back by its neighbour at 14
  int steps = 1;
  while (!world.redstone_updates.empty() && steps < 200) {
    step(world);
    ++steps;
  }
  EXPECT_LT(steps, 200);
  for (std::int32_t k = 1; k <= 17; ++k) EXPECT_EQ(data(world, k), 0) << k;
}

TEST(Redstone, RepeaterReadsOnlyTheCellBehindIt) {
  const struct Case {
    const char* name;
    std::uint8_t behind;
    std::uint8_t behind_data;
    bool powered;
  } cases[] = {
      {"torch", kBlockRedstoneTorch, 0, true},
      {"redstone block", kBlockBlockRedstone, 0, true},
      {"wire at 1", kBlockRedstoneWire, 1, true},
      {"wire at 0", kBlockRedstoneWire, 0, false},
      {"powered repeater", kBlockRepeater, kEast | 1, false},
      {"stone", kBlockStone, 0, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    World world = empty_world();
    test::put_cell(world, 4, kY, 0, test.behind, test.behind_data);
    test::put_cell(world, 6, kY, 0, kBlockRedstoneWire);
    set_block(world, 5, kY, 0, kBlockRepeater, kEast);
    step(world);
    EXPECT_EQ(data(world, 5) & 1, test.powered ? 1 : 0);
    step(world);
    // A powered repeater gives the wire in front 15 whatever the wire behind carried.
    EXPECT_EQ(data(world, 6), test.powered ? 15 : 0);
  }
}

TEST(Redstone, RepeaterFacingAwayAndTwoInARow) {
  World world = empty_world();
  test::put_cell(world, 4, kY, 0, kBlockRedstoneTorch);
  test::put_cell(world, 6, kY, 0, kBlockRedstoneWire);
  set_block(world, 5, kY, 0, kBlockRepeater, kWest);  // its input is the wire at x 6
  step(world, 4);
  EXPECT_EQ(data(world, 5), kWest);
  EXPECT_EQ(data(world, 6), 0);

  World row = empty_world();
  test::put_cell(row, 3, kY, 0, kBlockRedstoneTorch);
  test::put_cell(row, 5, kY, 0, kBlockRepeater, kEast);
  set_block(row, 4, kY, 0, kBlockRepeater, kEast);
  row.redstone_updates.push_back({5, kY, 0});
  step(row, 4);
  EXPECT_EQ(data(row, 4), kEast | 1);
  EXPECT_EQ(data(row, 5), kEast);
}

TEST(Redstone, ConsumersFollowPower) {
  World world = empty_world();
  test::put_cell(world, 1, kY, 0, kBlockLamp);
  set_block(world, 0, kY, 0, kBlockBlockRedstone, 0);
  test::put_cell(world, 1, kY, 3, kBlockDoorWood);
  set_block(world, 0, kY, 3, kBlockRedstoneTorch, 0);
  step(world);
  EXPECT_EQ(data(world, 1), 1);           // lit
  EXPECT_EQ(data(world, 1, kY, 3), 2);    // open
  set_block(world, 0, kY, 3, kBlockAir, 0);
  step(world);
  EXPECT_EQ(data(world, 1, kY, 3), 0);    // closed again
}

TEST(Redstone, AGateOpenedByHandStaysOpenWhileItsTimerRuns) {
  World world = empty_world();
  // Opened by hand: open, with a timer, and nothing powers it.
  world.gate_timers[{2, kY, 0}] = 150;
  set_block(world, 2, kY, 0, kBlockFenceGate, 2);
  step(world, 3);
  EXPECT_EQ(data(world, 2), 2);
  // Without a timer the same gate follows its missing power.
  world.gate_timers.erase({2, kY, 0});
  world.redstone_updates.push_back({2, kY, 0});
  step(world);
  EXPECT_EQ(data(world, 2), 0);
  // A timer never keeps power from opening a gate.
  world.gate_timers[{2, kY, 0}] = 150;
  set_block(world, 3, kY, 0, kBlockRedstoneTorch, 0);
  step(world);
  EXPECT_EQ(data(world, 2), 2);
}

TEST(Redstone, PowerSeenFromEachSide) {
  World world = empty_world();
  test::put_cell(world, 5, kY, 0, kBlockRedstoneWire, 9);
  test::put_cell(world, 7, kY, 0, kBlockRepeater, kWest | 1);
  test::put_cell(world, 6, kY + 1, 0, kBlockRedstoneTorch);
  EXPECT_EQ(power_from(world, {5, kY, 0}, {6, kY, 0}), 9);
  EXPECT_EQ(power_from(world, {7, kY, 0}, {6, kY, 0}), 15);
  EXPECT_EQ(power_from(world, {7, kY, 0}, {8, kY, 0}), 0);
  EXPECT_EQ(redstone_power_at(world, {6, kY, 0}), 15);
  test::put_cell(world, 6, kY + 1, 0, kBlockAir);
  test::put_cell(world, 7, kY, 0, kBlockRepeater, kWest);
  EXPECT_EQ(redstone_power_at(world, {6, kY, 0}), 9);
  // Wires at the top and bottom of the world read the missing cell as air.
  test::put_cell(world, 0, 127, 0, kBlockRedstoneWire);
  test::put_cell(world, 1, 127, 0, kBlockRedstoneTorch);
  test::put_cell(world, 0, 0, 0, kBlockRedstoneWire);
  world.redstone_updates = {{0, 127, 0}, {0, 0, 0}};
  step(world);
  EXPECT_EQ(data(world, 0, 127), 15);
  EXPECT_EQ(data(world, 0, 0), 0);
}

}  // namespace
}  // namespace brelk
