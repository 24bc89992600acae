// Random block ticks: which cells a column visits, and each block's rule driven by a
// generator chosen for the draws the case needs.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <set>
#include <tuple>
#include <vector>

#include "engine/tick.h"
#include "engine/world.h"
#include "support/world_cells.h"

namespace brelk {
namespace {

constexpr std::int32_t kGround = 20;  // the block a case is about sits at y 20

// Columns -1..1 on both axes, air in full sky light.
World empty_world() {
  World world = new_world(1);
  world.fixed_weather = Weather{};
  for (std::int32_t cx = -1; cx <= 1; ++cx) {
    // Cases sit at x 0, z 0, the corner of column (0, 0), so a neighbour at x -1 or z -1 already
    // lies in another column. Creating all nine columns lets rules that look or write sideways
    // find real cells there. In a light byte the high four bits are sky light, so 0xF0 is sky 15
    // and nothing in the low half.
    for (std::int32_t cz = -1; cz <= 1; ++cz) world.chunks.get_or_create({cx, cz}).light.fill(0xF0);
  }
  return world;
}

// A generator whose first draws satisfy `wanted` (tried on a copy).
Xorshift128Plus rng_where(const std::function<bool(Xorshift128Plus&)>& wanted) {
  // The search has no upper bound: a condition that no seed can meet would loop forever, so each
  // predicate must be satisfiable.
  for (std::uint64_t i = 0;; ++i) {
    const Xorshift128Plus rng = seeded_rng(i, 99, 0);
    // The predicate draws from a copy because drawing advances the generator. The untouched one is
    // returned, so the rule sees the very draws that were accepted. This works only while a
    // predicate draws in the same order as the rule it is steering.
    Xorshift128Plus trial = rng;
    if (wanted(trial)) return rng;
  }
}

// Runs the rule of one cell with a generator chosen by `wanted`.
void tick_cell(World& world, BlockPos cell, const std::function<bool(Xorshift128Plus&)>& wanted) {
  Xorshift128Plus rng = rng_where(wanted);
  random_tick_cell(world, cell, rng);
}

// Accepts seed 0 at once, for cases that put no condition on the draws.
const auto kAny = [](Xorshift128Plus&) { return true; };

// Columns full of wet farmland in clear weather, inserted in the order given: every visited
// cell changes (dries under the open sky at y 127, turns to dirt under farmland below), so
// the block changes show the visits.
World farmland_world(std::uint64_t seed, std::initializer_list<ChunkKey> keys) {
  World world = new_world(seed);
  world.fixed_weather = Weather{};
  for (const ChunkKey key : keys) {
    Chunk& chunk = world.chunks.get_or_create(key);
    chunk.blocks.fill(kBlockFarmland);
    // 8 is the wet bit. It gives a visit at y 127 something to clear, and therefore a block change
    // to record.
    chunk.data.fill(8);
  }
  return world;
}

TEST(RandomTicks, AColumnVisitsTheSameGoldenCellsInEveryRun) {
  World world = farmland_world(42, {{0, 0}});
  world.time = 1;
  random_ticks(world);
  std::vector<std::tuple<int, int, int>> visited;
  // Block changes are recorded in the order they happen, so reading them front to back gives the
  // order of the visits.
  for (const BlockChange& change : world.block_changes) visited.emplace_back(change.x, change.y, change.z);
  // The first visits, as this world's generator gives them.
  Xorshift128Plus rng = seeded_rng(42, 0, 1);
  std::vector<std::tuple<int, int, int>> expected;
  std::set<std::tuple<int, int, int>> seen;
  // A column gets 24 visits per tick, and each visit takes three draws in the order x, z, y. The
  // masks fold a draw into the 16 by 16 by 128 cells of a column; swapping two of the draws would
  // give different cells.
  for (int i = 0; i < 24; ++i) {
    const int x = static_cast<int>(rng.next() & 15);
    const int z = static_cast<int>(rng.next() & 15);
    const int y = static_cast<int>(rng.next() & 127);
    // A cell drawn twice is expected once only, because the first visit already dried it or turned
    // it to dirt and the second finds nothing left to change.
    if (seen.insert({x, y, z}).second) expected.emplace_back(x, y, z);
  }
  EXPECT_EQ(visited, expected);
  ASSERT_GE(visited.size(), 3u);
  // The list above is computed with the same generator as the engine, so a change in the generator
  // itself would alter both sides alike. These literal cells pin the sequence down.
  EXPECT_EQ(visited[0], (std::tuple<int, int, int>{6, 96, 14}));
  EXPECT_EQ(visited[1], (std::tuple<int, int, int>{13, 107, 3}));
  EXPECT_EQ(visited[2], (std::tuple<int, int, int>{15, 103, 1}));

  // A second world with the same seed and time must record identical changes, which shows that no
  // state outside the world affects the visits.
  World again = farmland_world(42, {{0, 0}});
  again.time = 1;
  random_ticks(again);
  EXPECT_EQ(again.block_changes, world.block_changes);
}

TEST(RandomTicks, ColumnsInAscendingOrderEachWithItsOwnGenerator) {
  // Inserted out of order; the visits still go (-1, 0) before (0, -1) before (0, 0).
  World world = farmland_world(5, {{0, 0}, {0, -1}, {-1, 0}});
  world.time = 7;
  random_ticks(world);
  // The first change is indexed further down, so an empty list has to end the test here.
  ASSERT_FALSE(world.block_changes.empty());
  std::vector<ChunkKey> order;
  for (const BlockChange& change : world.block_changes) {
    const ChunkKey key = chunk_key_of(change.x, change.z);
    // Runs of changes in one column collapse to a single key. If the visits of two columns were
    // interleaved, a key would appear twice and the comparison with three keys would fail.
    if (order.empty() || order.back() != key) order.push_back(key);
  }
  EXPECT_EQ(order, (std::vector<ChunkKey>{{-1, 0}, {0, -1}, {0, 0}}));
  // A column's generator is seeded from its x, widened to 64 bits and xored with the world seed,
  // then its z and the time. For column x -1 and seed 5 the first value is 0xFFFFFFFFFFFFFFFA. In
  // the test above, column 0 with seed 42 gives plain 42.
  Xorshift128Plus rng = seeded_rng(static_cast<std::uint64_t>(std::int64_t{-1}) ^ 5, 0, 7);
  // Column -1 spans x -16 to -1, so the drawn offset is added to -16.
  const int x = -16 + static_cast<int>(rng.next() & 15);
  const int z = static_cast<int>(rng.next() & 15);
  EXPECT_EQ(world.block_changes[0].x, x);
  EXPECT_EQ(world.block_changes[0].z, z);
}

TEST(RandomTicks, LeavesDecayOnlyFarFromLogs) {
  // The leaf rule decays on a first draw divisible by 3, then drops a sapling if the low three
  // bits of the second draw are zero.
  const auto decays = [](Xorshift128Plus& r) { return r.next() % 3 == 0; };
  const auto decays_with_sapling = [](Xorshift128Plus& r) { return r.next() % 3 == 0 && (r.next() & 7) == 0; };
  const auto decays_without_sapling = [](Xorshift128Plus& r) { return r.next() % 3 == 0 && (r.next() & 7) != 0; };
  {
    World world = empty_world();
    test::put_cell(world, 0, kGround, 0, kBlockLeavesOak);
    test::put_cell(world, 2, kGround - 2, -2, kBlockLogSpruce);  // a corner of the 5 x 5 x 5 box
    // These draws would make the leaf decay, so its survival can only come from the log. The log
    // is of another wood than the leaf, which shows that the kinds need not match.
    tick_cell(world, {0, kGround, 0}, decays_with_sapling);
    EXPECT_EQ(block_at(world, 0, kGround, 0), kBlockLeavesOak);
  }
  {
    World world = empty_world();
    test::put_cell(world, 0, kGround, 0, kBlockLeavesBirch);
    // Three cells away is one past the box, which reaches two cells each way, so this log does not
    // hold the leaf.
    test::put_cell(world, 3, kGround, 0, kBlockLogOak);
    tick_cell(world, {0, kGround, 0}, decays_with_sapling);
    EXPECT_EQ(block_at(world, 0, kGround, 0), kBlockAir);
    ASSERT_EQ(world.entities.size(), 1u);
    EXPECT_EQ(world.entities[0].stack, (Stack{kBlockSapling, 1, 0}));
    EXPECT_EQ(world.entities[0].pos, (Vec3{0.5F, 20.5F, 0.5F}));
  }
  {
    World world = empty_world();
    test::put_cell(world, 0, kGround, 0, kBlockLeavesSpruce);
    tick_cell(world, {0, kGround, 0}, decays_without_sapling);
    EXPECT_EQ(block_at(world, 0, kGround, 0), kBlockAir);
    EXPECT_TRUE(world.entities.empty());
    test::put_cell(world, 0, kGround, 0, kBlockLeavesSpruce);
    // There is still no log nearby, but the first draw is not a multiple of 3, so the leaf stays
    // for this visit.
    tick_cell(world, {0, kGround, 0}, [&](Xorshift128Plus& r) { return !decays(r); });
    EXPECT_EQ(block_at(world, 0, kGround, 0), kBlockLeavesSpruce);
  }
}

TEST(RandomTicks, SandAndGravelFall) {
  const struct Case {
    const char* name;
    std::int32_t y;
    std::int32_t floor;     // the first block below, 0 for none
    std::uint8_t floor_block;
    std::int32_t landing;
  } cases[] = {
      {"two-cell gap", 13, 10, kBlockStone, 11},
      {"on water", 13, 12, kBlockWater, 13},
      {"resting", 13, 12, kBlockStone, 13},
      {"down to y 1", 5, 0, kBlockAir, 1},
      {"at y 1", 1, 0, kBlockAir, 1},
  };
  for (const std::uint8_t falling : {kBlockSand, kBlockGravel}) {
    for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      World world = empty_world();
      // The cases without a floor leave the column empty down to y 0. The block still stops at y
      // 1, so one starting at y 5 falls four cells in a single tick.
      if (test.floor_block != kBlockAir) test::put_cell(world, 0, test.floor, 0, test.floor_block);
      // Data 3 is an arbitrary mark that must arrive at the landing cell together with the block.
      test::put_cell(world, 0, test.y, 0, falling, 3);
      tick_cell(world, {0, test.y, 0}, kAny);
      EXPECT_EQ(block_at(world, 0, test.landing, 0), falling);
      EXPECT_EQ(data_at(world, 0, test.landing, 0), 3);
      if (test.landing != test.y) EXPECT_EQ(block_at(world, 0, test.y, 0), kBlockAir);
      else EXPECT_TRUE(world.block_changes.empty());
    }
  }
  World world = empty_world();
  // At y 0 there is no cell below to look at, and the block must stay without recording a change.
  test::put_cell(world, 0, 0, 0, kBlockSand);
  tick_cell(world, {0, 0, 0}, kAny);
  EXPECT_TRUE(world.block_changes.empty());
}

TEST(RandomTicks, SaplingsGrowIntoTrees) {
  // A sapling grows when the low three bits of its first draw are zero, and the low bit of the
  // second draw picks height 4 or 5.
  const auto grows = [](int height) {
    return [height](Xorshift128Plus& r) {
      if ((r.next() & 7) != 0) return false;
      if (4 + static_cast<int>(r.next() & 1) != height) return false;
      return true;
    };
  };
  {
    World world = empty_world();
    test::put_cell(world, 0, kGround - 1, 0, kBlockStone);
    test::put_cell(world, 0, kGround, 0, kBlockSapling);
    // The draws ask for growth, so the stone underneath is what prevents it.
    tick_cell(world, {0, kGround, 0}, grows(4));
    EXPECT_EQ(block_at(world, 0, kGround, 0), kBlockSapling);
  }
  {
    World world = empty_world();
    test::put_cell(world, 0, kGround - 1, 0, kBlockGrass);
    test::put_cell(world, 0, kGround, 0, kBlockSapling);
    // Height 4 needs the cells at y 21 to 24 free, and the stone fills y 24.
    test::put_cell(world, 0, kGround + 4, 0, kBlockStone);  // three free cells above
    tick_cell(world, {0, kGround, 0}, grows(4));
    EXPECT_EQ(block_at(world, 0, kGround, 0), kBlockSapling);
  }
  {
    World world = empty_world();
    test::put_cell(world, 0, kGround - 1, 0, kBlockDirt);
    test::put_cell(world, 0, kGround, 0, kBlockSapling);
    test::put_cell(world, 1, kGround + 1, 1, kBlockGlass);  // in the lowest leaf layer: stays
    tick_cell(world, {0, kGround, 0}, grows(4));
    // The height counts the cells above the sapling, whose own cell also becomes log: height 4
    // gives five logs, y 20 to 24.
    for (std::int32_t y = kGround; y <= kGround + 4; ++y) EXPECT_EQ(block_at(world, 0, y, 0), kBlockLogOak) << y;
    EXPECT_EQ(block_at(world, 0, kGround + 5, 0), kBlockAir);
    EXPECT_EQ(block_at(world, 1, kGround + 1, 1), kBlockGlass);
    EXPECT_EQ(block_at(world, -2, kGround + 1, 0), kBlockLeavesOak);  // radius 2 at top - 3
    EXPECT_EQ(block_at(world, 1, kGround + 4, 1), kBlockLeavesOak);   // radius 1 at the top
    EXPECT_EQ(block_at(world, 2, kGround + 4, 0), kBlockAir);
    EXPECT_EQ(block_at(world, 0, kGround, 1), kBlockAir);             // nothing at the sapling's level
  }
  {
    World world = empty_world();
    test::put_cell(world, 0, 120, 0, kBlockGrass);
    test::put_cell(world, 0, 121, 0, kBlockSapling);  // its top would be at 126
    tick_cell(world, {0, 121, 0}, grows(5));
    EXPECT_EQ(block_at(world, 0, 121, 0), kBlockSapling);
    // The old sapling's cell falls inside the next trunk, y 120 to 125, so it is emptied first.
    test::put_cell(world, 0, 121, 0, kBlockAir);
    test::put_cell(world, 0, 119, 0, kBlockGrass);
    test::put_cell(world, 0, 120, 0, kBlockSapling);  // top at 125: grows
    tick_cell(world, {0, 120, 0}, grows(5));
    EXPECT_EQ(block_at(world, 0, 125, 0), kBlockLogOak);
  }
}

TEST(RandomTicks, FarmlandAndGrassDryAndDieUnderCover) {
  // Grass spreads when its first draw is divisible by 6, and the low two bits of the next draw
  // pick the side: 0 is +x, 1 is -x and 2 is +z.
  const auto spreads = [](int direction) {
    return [direction](Xorshift128Plus& r) { return r.next() % 6 == 0 && static_cast<int>(r.next() & 3) == direction; };
  };
  {
    World world = empty_world();
    test::put_cell(world, 0, kGround, 0, kBlockGrass, 8);
    test::put_cell(world, 1, kGround, 0, kBlockDirt);
    tick_cell(world, {0, kGround, 0}, spreads(0));
    EXPECT_EQ(data_at(world, 0, kGround, 0), 0);  // dried, and no spreading in that visit
    EXPECT_EQ(block_at(world, 1, kGround, 0), kBlockDirt);
    tick_cell(world, {0, kGround, 0}, spreads(0));
    EXPECT_EQ(block_at(world, 1, kGround, 0), kBlockGrass);
  }
  {
    World world = empty_world();
    world.fixed_weather = Weather{0.1F, Precip::Snow, false};
    test::put_cell(world, 0, kGround, 0, kBlockGrass, 8);
    test::put_cell(world, -1, kGround, 0, kBlockDirt);
    tick_cell(world, {0, kGround, 0}, spreads(1));
    EXPECT_EQ(data_at(world, 0, kGround, 0), 8);  // still precipitating: stays wet and spreads
    EXPECT_EQ(block_at(world, -1, kGround, 0), kBlockGrass);
  }
  {
    World world = empty_world();
    test::put_cell(world, 0, kGround, 0, kBlockGrass);
    test::put_cell(world, 0, kGround, 1, kBlockDirt);
    Chunk& chunk = *world.chunks.find({0, 0});
    // The light that counts is in the cell above the target, not in the target itself. 0x08 means
    // no sky light and 8 in the low half.
    chunk.light[cell_index(0, kGround + 1, 1)] = 0x08;  // too dark above the target
    tick_cell(world, {0, kGround, 0}, spreads(2));
    EXPECT_EQ(block_at(world, 0, kGround, 1), kBlockDirt);
    test::put_cell(world, 0, kGround + 1, 0, kBlockStone);
    tick_cell(world, {0, kGround, 0}, kAny);
    EXPECT_EQ(block_at(world, 0, kGround, 0), kBlockDirt);
  }
  // Drying clears only the wet bit, so data 9 becomes 1. A torch above keeps the farmland wet,
  // wheat lets it dry, and dirt turns it to dirt with data 0.
  const struct Case {
    const char* name;
    std::uint8_t above;
    std::uint8_t data;
    std::uint8_t block_after;
    std::uint8_t data_after;
  } cases[] = {
      {"under dirt", kBlockDirt, 8, kBlockDirt, 0},
      {"under a torch", kBlockTorch, 8, kBlockFarmland, 8},
      {"wet under air", kBlockAir, 9, kBlockFarmland, 1},
      {"wet under wheat", kBlockWheat, 8, kBlockFarmland, 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    World world = empty_world();
    test::put_cell(world, 0, kGround, 0, kBlockFarmland, test.data);
    test::put_cell(world, 0, kGround + 1, 0, test.above);
    tick_cell(world, {0, kGround, 0}, kAny);
    EXPECT_EQ(block_at(world, 0, kGround, 0), test.block_after);
    EXPECT_EQ(data_at(world, 0, kGround, 0), test.data_after);
  }
}

TEST(RandomTicks, ReedsGrowToThreeAndWheatRipens) {
  const auto grows = [](Xorshift128Plus& r) { return r.next() % 3 == 0; };
  for (const int height : {1, 2, 3}) {
    SCOPED_TRACE(height);
    World world = empty_world();
    test::put_cell(world, 0, kGround - 1, 0, kBlockSand);
    for (int i = 0; i < height; ++i) test::put_cell(world, 0, kGround + i, 0, kBlockReed);
    tick_cell(world, {0, kGround + height - 1, 0}, grows);
    EXPECT_EQ(block_at(world, 0, kGround + height, 0), height < 3 ? kBlockReed : kBlockAir);
    // When a reed is added, the bottom one holds the number of reeds now above it: growing from 2
    // to 3 leaves 2 there. At height 3 nothing is written and it stays 0.
    EXPECT_EQ(data_at(world, 0, kGround, 0), height < 3 ? height : 0);
  }
  // Fixes whether the masked bits of the first draw are all zero. Mask 3 lets one draw in four
  // through, mask 1 one in two, which are the dry and the wet growth rates.
  const auto draw_and = [](std::uint32_t mask, bool zero) {
    return [mask, zero](Xorshift128Plus& r) { return ((r.next() & mask) == 0) == zero; };
  };
  const struct Case {
    const char* name;
    std::uint8_t wheat;
    std::uint8_t below;
    std::uint8_t below_data;
    bool rain;
    std::function<bool(Xorshift128Plus&)> draws;
    std::uint8_t after;
  } cases[] = {
      {"dry farmland, draw & 3 zero", 2, kBlockFarmland, 0, false, draw_and(3, true), 3},
      {"dry farmland, draw & 3 not zero", 2, kBlockFarmland, 0, false, draw_and(3, false), 2},
      {"wet farmland, draw & 1 zero", 2, kBlockFarmland, 8, false, draw_and(1, true), 3},
      {"in rain, draw & 1 zero", 2, kBlockFarmland, 0, true, draw_and(1, true), 3},
      {"ripe", 7, kBlockFarmland, 8, true, kAny, 7},
      {"on dirt", 2, kBlockDirt, 0, true, kAny, 2},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    World world = empty_world();
    // Rain over dry farmland makes the wheat use the faster rate, as wet farmland does.
    if (test.rain) world.fixed_weather = Weather{0.2F, Precip::Rain, false};
    test::put_cell(world, 0, kGround - 1, 0, test.below, test.below_data);
    test::put_cell(world, 0, kGround, 0, kBlockWheat, test.wheat);
    tick_cell(world, {0, kGround, 0}, test.draws);
    EXPECT_EQ(data_at(world, 0, kGround, 0), test.after);
  }
  World dark = empty_world();
  test::put_cell(dark, 0, kGround - 1, 0, kBlockFarmland, 8);
  test::put_cell(dark, 0, kGround, 0, kBlockWheat, 2);
  // Both halves of the light byte are 8, so the brighter of the two is still 8, too dark for
  // wheat. Soil and draws match the wet case that ripens, which leaves the light as the only
  // difference.
  dark.chunks.find({0, 0})->light[cell_index(0, kGround, 0)] = 0x88;
  tick_cell(dark, {0, kGround, 0}, draw_and(1, true));
  EXPECT_EQ(data_at(dark, 0, kGround, 0), 2);
}

}  // namespace
}  // namespace brelk
