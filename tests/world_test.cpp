/*
 * These tests check the block-world engine through a World that each test builds with new_world
 * and then edits, mostly through set_block. One such edit fans out into several records: the
 * stored cell, a per-column edit list, a change log, fluid and redstone update lists, and queues
 * of columns to relight or refresh. The tests compare those lists whole, so the order of entries
 * is part of the contract. Since the lists accumulate, a test empties them between steps before
 * checking what the next edit adds. The later tests cover the rules that read blocks: standing
 * height, block shape, reed support, digging results and position hashing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "engine/world.h"

namespace brelk {
namespace {

// Copying the queue into a vector lets a test compare contents and insertion order in one
// assertion.
std::vector<ChunkKey> queued(const KeyQueue& queue) { return {queue.begin(), queue.end()}; }

// Drops the follow-up lists so a test sees only what its own next set_block queues.
void clear_queues(World& world) {
  // The chunks and the edits map are left alone, so the blocks stay in place and a test that
  // checks edits must clear them itself.
  world.block_changes.clear();
  world.pending_updates.clear();
  world.redstone_updates.clear();
  world.changed_chunks.clear();
  world.relight_queue.clear();
}

TEST(NewWorld, InitialValuesAndLootWords) {
  // The world is const, so the block, data and light reads below cannot create a column as a side
  // effect.
  const World a = new_world(0);
  EXPECT_EQ(a.name, "world");
  EXPECT_EQ(a.day_length, 24000u);
  EXPECT_EQ(a.next_entity_id, 1u);
  EXPECT_EQ(a.time, 0u);
  EXPECT_EQ(a.spawn, (Vec3{8.5F, 80.0F, 8.5F}));
  EXPECT_TRUE(a.snowball_switch);
  EXPECT_FALSE(a.fixed_weather.has_value());
  EXPECT_TRUE(a.chunks.empty());
  // Exact words pin how a seed becomes generator state. Changing that derivation would change the
  // loot sequence of every existing seed.
  EXPECT_EQ(a.loot, (Xorshift128Plus{0x09f1fd9d03f0a9b4ULL, 0x241b0ed22111159aULL}));
  EXPECT_EQ(new_world(0).loot, a.loot);
  EXPECT_EQ(new_world(1).loot, (Xorshift128Plus{0xbe3f90b209674eecULL, 0xde1e6609c0284584ULL}));
  EXPECT_EQ(new_world(0x61c8864680b5dd06ULL).loot.s0, 0x123456789abcdef0ULL);
  // The heights cover both edges of the column and one step beyond each. With no column loaded
  // they all read alike: air, data 0, and light 0xF0, which is full sky in the high four bits and
  // nothing in the low four.
  for (std::int32_t y : {-1, 0, 64, 127, 128}) {
    EXPECT_EQ(block_at(a, 3, y, -9), 0);
    EXPECT_EQ(data_at(a, 3, y, -9), 0);
    EXPECT_EQ(light_at(a, 3, y, -9), 0xF0);
  }
}

TEST(Xorshift, DrawsAndSteps) {
  Xorshift128Plus rng{1, 2};
  EXPECT_EQ(rng.next(), 0u);  // (1 + 2) >> 32
  EXPECT_EQ(rng.s0, 2u);
  // Worked through, t is 8388609, t >> 18 is 32 and 2 >> 22 is 0, so s1 ends as 8388643. The old
  // s1 moves into s0 unchanged.
  const std::uint64_t t = 1 ^ (1ULL << 23);
  EXPECT_EQ(rng.s1, t ^ (t >> 18) ^ 2 ^ (2 >> 22));
}

TEST(SetBlock, CreatesAnEmptyColumnAndRecordsTheEdit) {
  World world = new_world(5);
  // Columns are 16 cells wide and found by rounding down, so x 40 falls in column 2 and z -3 in
  // column -1, not 0. The data value 0x13 is wider than four bits on purpose.
  set_block(world, 40, 70, -3, kBlockStone, 0x13);
  const Chunk* chunk = world.chunks.find({2, -1});
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->cx, 2);
  EXPECT_EQ(chunk->cz, -1);
  EXPECT_EQ(block_at(world, 40, 70, -3), kBlockStone);
  // Only the low four bits are stored, so 0x13 reads back as 3.
  EXPECT_EQ(data_at(world, 40, 70, -3), 3);
  // The new column is empty, not unloaded: other cells are air with no light.
  EXPECT_EQ(block_at(world, 41, 70, -3), 0);
  EXPECT_EQ(light_at(world, 41, 70, -3), 0);
  // Outside the column's height a loaded cell still reads as air under full sky.
  EXPECT_EQ(block_at(world, 40, 128, -3), 0);
  EXPECT_EQ(light_at(world, 40, -1, -3), 0xF0);

  const ChunkEdits* edits = world.edits.find({2, -1});
  ASSERT_NE(edits, nullptr);
  EXPECT_EQ(edits->cells(), (std::vector<CellEdit>{{static_cast<std::uint32_t>(cell_index(40, 70, -3)), 1, 3}}));
  // The change log keeps the data as the caller passed it, 0x13, while the edit record above holds
  // the stored value 3.
  EXPECT_EQ(world.block_changes, (std::vector<BlockChange>{{40, 70, -3, kBlockStone, 0x13}}));
  EXPECT_EQ(queued(world.relight_queue), (std::vector<ChunkKey>{{2, -1}}));

  // Heights outside the column change nothing at all.
  clear_queues(world);
  set_block(world, 40, 128, -3, kBlockStone, 0);
  set_block(world, 40, -1, -3, kBlockWater, 0);
  // This position lies in a column that does not exist yet. The size check below shows that a
  // rejected height does not create it.
  set_block(world, 1000, -1, 1000, kBlockWater, 0);
  EXPECT_TRUE(world.block_changes.empty());
  EXPECT_TRUE(world.pending_updates.empty());
  EXPECT_EQ(world.chunks.size(), 1u);
}

TEST(SetBlock, SameBlockAndDataIsANoOp) {
  World world = new_world(5);
  set_block(world, 1, 10, 1, kBlockDirt, 2);
  clear_queues(world);
  // The first set_block recorded an edit, and clear_queues does not remove it.
  world.edits.clear();
  set_block(world, 1, 10, 1, kBlockDirt, 2);
  EXPECT_TRUE(world.block_changes.empty());
  EXPECT_TRUE(world.edits.empty());
  EXPECT_TRUE(world.relight_queue.empty());
  EXPECT_TRUE(world.changed_chunks.empty());
  // Air into a column never created: the column appears, but its cell holds air already.
  set_block(world, 500, 10, 500, kBlockAir, 0);
  EXPECT_TRUE(world.block_changes.empty());
  EXPECT_NE(world.chunks.find({31, 31}), nullptr);
}

// An edit in a border cell also marks the column that touches that border, and a corner cell marks
// two. The expected order is own column, then the x neighbour, then the z neighbour.
TEST(SetBlock, MarksNeighbourColumnsAcrossBorders) {
  struct Case {
    std::int32_t x, z;
    std::vector<ChunkKey> marked;
  };
  // For x 16, z 31 the column is (1, 1). The local x is 0, so column (0, 1) is marked, and the
  // local z is 15, so (1, 2) is marked. The last row does the same at the ends of the 32-bit
  // range, where stepping the block coordinate itself would overflow but the column number still
  // fits.
  const Case cases[] = {
      {16, 31, {{1, 1}, {0, 1}, {1, 2}}},
      {5, 7, {{0, 0}}},
      {-1, -16, {{-1, -1}, {0, -1}, {-1, -2}}},
      {-16, 5, {{-1, 0}, {-2, 0}}},
      {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(),
       {{134217727, -134217728}, {134217728, -134217728}, {134217727, -134217729}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    World world = new_world(1);
    // The column must exist before the edit so that its side_mask can be zeroed. Finding 63
    // afterwards, all six low bits, then proves that set_block wrote it.
    world.chunks.get_or_create({c.marked[0].cx, c.marked[0].cz});
    world.chunks.find(c.marked[0])->side_mask = 0;
    set_block(world, c.x, 3, c.z, kBlockGlass, 0);
    EXPECT_EQ(queued(world.changed_chunks), c.marked);
    EXPECT_EQ(world.chunks.find(c.marked[0])->side_mask, 63);
    EXPECT_EQ(block_at(world, c.x, 3, c.z), kBlockGlass);
  }
  // Marking is once per key.
  World world = new_world(1);
  // Cell (0, 0) is a corner, so each edit marks (0, 0), (-1, 0) and (0, -1). The second edit adds
  // no new keys, yet block_changes still gains an entry per edit.
  set_block(world, 0, 3, 0, kBlockGlass, 0);
  set_block(world, 0, 4, 0, kBlockGlass, 0);
  EXPECT_EQ(world.changed_chunks.size(), 3u);
  EXPECT_EQ(world.relight_queue.size(), 1u);
  EXPECT_EQ(world.block_changes.size(), 2u);
}

TEST(SetBlock, FluidChangesQueueUpdates) {
  World world = new_world(1);
  set_block(world, 4, 50, 4, kBlockWater, 0);
  // The order is the cell itself, above, below, then +x, -x, +z, -z.
  EXPECT_EQ(world.pending_updates,
            (std::vector<BlockPos>{{4, 50, 4}, {4, 51, 4}, {4, 49, 4}, {5, 50, 4}, {3, 50, 4}, {4, 50, 5}, {4, 50, 3}}));
  world.pending_updates.clear();
  set_block(world, 4, 50, 4, kBlockStone, 0);  // water replaced
  EXPECT_EQ(world.pending_updates.size(), 7u);
  world.pending_updates.clear();
  // Neither the old air nor the new dirt is a fluid, so nothing is queued.
  set_block(world, 4, 51, 4, kBlockDirt, 0);
  EXPECT_TRUE(world.pending_updates.empty());
  // At y 127 there is no cell above, which leaves six entries instead of seven.
  set_block(world, 4, 127, 4, kBlockLava, 0);
  EXPECT_EQ(world.pending_updates.size(), 6u);
}

TEST(QueueBlockUpdate, ClipsToTheColumnHeight) {
  struct Case {
    std::int32_t y;
    std::vector<BlockPos> want;
  };
  // Each cell is clipped on its own. A centre at y 128 is dropped with its side neighbours, but
  // the cell below it, 127, is valid and still queued. The two extreme heights also guard against
  // overflow when stepping up or down.
  const Case cases[] = {
      {127, {{0, 127, 0}, {0, 126, 0}, {1, 127, 0}, {-1, 127, 0}, {0, 127, 1}, {0, 127, -1}}},
      {0, {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}}},
      {128, {{0, 127, 0}}},
      {-1, {{0, 0, 0}}},
      {std::numeric_limits<std::int32_t>::max(), {}},
      {std::numeric_limits<std::int32_t>::min(), {}},
  };
  for (const Case& c : cases) {
    World world = new_world(1);
    queue_block_update(world, 0, c.y, 0);
    EXPECT_EQ(world.pending_updates, c.want) << c.y;
  }
  // Neighbours beyond the 32-bit range do not exist and are not wrapped round.
  World world = new_world(1);
  const std::int32_t big = std::numeric_limits<std::int32_t>::max();
  // The centre sits at the largest x and the smallest z, so the +x and -z neighbours are missing
  // and five of seven cells remain.
  queue_block_update(world, big, 5, -big - 1);
  EXPECT_EQ(world.pending_updates,
            (std::vector<BlockPos>{{big, 5, -big - 1}, {big, 6, -big - 1}, {big, 4, -big - 1}, {big - 1, 5, -big - 1},
                                   {big, 5, -big}}));
}

TEST(SetBlock, RedstoneChangesQueueRedstoneNeighbours) {
  World world = new_world(1);
  set_block(world, 1, 5, 0, kBlockLamp, 0);
  set_block(world, 0, 6, 0, kBlockRedstoneTorch, 0);
  set_block(world, 0, 4, 0, kBlockStone, 0);
  // Placing the lamp and torch may queue entries of their own, so the list is emptied before the
  // wire goes in.
  world.redstone_updates.clear();
  set_block(world, 0, 5, 0, kBlockRedstoneWire, 0);
  // The stone below the wire is absent because only neighbours that are redstone parts are listed.
  EXPECT_EQ(world.redstone_updates, (std::vector<BlockPos>{{0, 5, 0}, {0, 6, 0}, {1, 5, 0}}));
  world.redstone_updates.clear();
  // Breaking the wire queues its redstone neighbours but not the cell, which is air now.
  set_block(world, 0, 5, 0, kBlockAir, 0);
  EXPECT_EQ(world.redstone_updates, (std::vector<BlockPos>{{0, 6, 0}, {1, 5, 0}}));
  world.redstone_updates.clear();
  // The cell above is air by now and the torch is two cells up, so this edit touches no redstone.
  set_block(world, 0, 4, 0, kBlockDirt, 0);
  EXPECT_TRUE(world.redstone_updates.empty());
  // At y 0 there is no cell below to visit.
  set_block(world, 9, 0, 9, kBlockBlockRedstone, 0);
  EXPECT_EQ(world.redstone_updates, (std::vector<BlockPos>{{9, 0, 9}}));
}

TEST(GroundHeight, StandingPlaceAndFallback) {
  World world = new_world(1);
  EXPECT_EQ(ground_height(world, {8, 80, 8}), std::nullopt);  // nothing loaded
  Chunk& chunk = world.chunks.get_or_create({0, 0});
  // Writing the arrays directly skips set_block and its queues, which ground_height does not need.
  for (int y = 0; y <= 63; ++y) chunk.blocks[cell_index(3, y, 3)] = kBlockStone;
  // The search goes down from y 80 to the top solid block at 63 and answers the cell above it, 64.
  EXPECT_EQ(ground_height(world, {3.5F, 80, 3.5F}), 64);
  EXPECT_EQ(ground_height(world, {3.5F, 10, 3.5F}), 64);  // inside the stone: the fallback
  // This height and the next two do not fit a 32-bit integer, and one is not a number. They must
  // give the same answer as the fallback rather than go through an undefined conversion.
  EXPECT_EQ(ground_height(world, {3.5F, 3e9F, 3.5F}), 64);
  EXPECT_EQ(ground_height(world, {3.5F, std::nanf(""), 3.5F}), 64);
  EXPECT_EQ(ground_height(world, {3.5F, -1e30F, 3.5F}), 64);
  EXPECT_EQ(ground_height(world, {20, 80, 3}), std::nullopt);  // column absent
  EXPECT_EQ(ground_height(world, {4.5F, 80, 4.5F}), std::nullopt);  // no solid block at all

  // An open gate is passable and no place to stand; a closed one is a floor.
  chunk.blocks[cell_index(3, 64, 3)] = kBlockFenceGate;
  chunk.data[cell_index(3, 64, 3)] = 2;
  // The open gate at 64 is skipped, so the stone at 63 still decides. Once closed, the gate is
  // itself the floor and the answer rises to 65.
  EXPECT_EQ(ground_height(world, {3.5F, 80, 3.5F}), 64);
  chunk.data[cell_index(3, 64, 3)] = 0;
  EXPECT_EQ(ground_height(world, {3.5F, 80, 3.5F}), 65);
  // A solid cell near the top only answers through the capped fallback.
  chunk.blocks[cell_index(5, 127, 5)] = kBlockStone;
  // The cell above 127 would be 128, but the fallback's answer is capped at 126.
  EXPECT_EQ(ground_height(world, {5.5F, 0, 5.5F}), 126);
  // Negative coordinates find their own column.
  Chunk& west = world.chunks.get_or_create({-1, -1});
  west.blocks[cell_index(-1, 20, -1)] = kBlockDirt;
  // Position -0.5 rounds down to cell -1 in column -1. Truncating toward zero would look in column
  // 0 instead.
  EXPECT_EQ(ground_height(world, {-0.5F, 40, -0.5F}), 21);
}

TEST(BlockRules, BlockHeights) {
  struct Case {
    std::uint8_t id, data;
    float want;
  };
  // Water fits 0.9375 * (8 - level) / 8, so level 7 gives 0.1171875, and 15 gives the same. Lava
  // fits 0.875 * (4 - level) / 4 with the level held at 3, so 6 matches 3. Snow with data 0 is
  // still one eighth high, and the unlisted id 200 counts as a full block.
  const Case cases[] = {
      {kBlockWater, 0, 0.9375F},       {kBlockWater, 7, 0.1171875F},      {kBlockWater, 15, 0.1171875F},
      {kBlockLava, 0, 0.875F},         {kBlockLava, 3, 0.21875F},          {kBlockLava, 6, 0.21875F},
      {kBlockFarmland, 0, 0.9375F},    {kBlockSnowLayer, 0, 0.125F},       {kBlockSnowLayer, 5, 0.625F},
      {kBlockPuddle, 0, 0.125F},       {kBlockPuddle, 7, 0.5F},            {kBlockRail, 0, 0.0625F},
      {kBlockCarpetYellow, 0, 0.0625F}, {kBlockFenceGate, 2, 0.1875F},     {kBlockFenceGate, 1, 1.0F},
      {kBlockNest, 0, 0.375F},         {kBlockStone, 0, 1.0F},             {200, 0, 1.0F},
  };
  // Exact float comparison works because the expected values are sums of powers of two. The int
  // casts print the ids as numbers rather than characters.
  for (const Case& c : cases) EXPECT_EQ(block_height(c.id, c.data), c.want) << int(c.id) << "/" << int(c.data);
}

TEST(BlockRules, ReedNeedsGroundAndNearbyWater) {
  World world = new_world(1);
  set_block(world, 0, 10, 0, kBlockSand, 0);
  EXPECT_FALSE(reed_can_stay(world, 0, 11, 0));
  set_block(world, 2, 11, 0, kBlockWater, 0);  // two cells away
  EXPECT_FALSE(reed_can_stay(world, 0, 11, 0));
  set_block(world, 0, 10, -1, kBlockWater, 0);  // beside, one level down
  EXPECT_TRUE(reed_can_stay(world, 0, 11, 0));
  // The water is still there, so this failure comes from the ground alone.
  set_block(world, 0, 10, 0, kBlockStone, 0);
  EXPECT_FALSE(reed_can_stay(world, 0, 11, 0));
  set_block(world, 5, 10, 5, kBlockFarmland, 0);
  set_block(world, 5, 11, 5, kBlockPuddle, 0);  // the cell itself
  EXPECT_TRUE(reed_can_stay(world, 5, 11, 5));
  // The smallest y has no cell below and the largest x has no +x neighbour. Both must answer false
  // without overflowing.
  EXPECT_FALSE(reed_can_stay(world, 5, std::numeric_limits<std::int32_t>::min(), 5));
  EXPECT_FALSE(reed_can_stay(world, std::numeric_limits<std::int32_t>::max(), 11, 5));
}

TEST(BlockRules, DigTiersAndDrops) {
  // Builds an inventory whose only item is in the slot dig_result reads. An id of 0 leaves it
  // empty, for a bare hand.
  auto holding = [](std::uint16_t id, std::uint8_t selected = 0) {
    Inventory inv;
    inv.selected = selected;
    if (id != 0) inv.s[std::min<std::size_t>(selected, 8)] = *make_stack(id, 1);
    return inv;
  };
  struct Case {
    std::uint16_t held;
    std::uint8_t block;
    DigResult want;
  };
  // The tool's tier decides, not its kind: a sword of tier 1 harvests stone, while a pickaxe of
  // tier 2 fails on diamond ore and a shovel of tier 3 succeeds. Harvest and drop are separate
  // results, so glass can be harvested and yet drop nothing.
  const Case cases[] = {
      {0, kBlockStone, {std::nullopt, false}},
      {tool_id(kToolSword, 1), kBlockStone, {Stack{kBlockStone, 1, 0}, true}},
      {tool_id(kToolPickaxe, 1), kBlockOreIron, {Stack{kBlockOreIron, 1, 0}, true}},
      {tool_id(kToolPickaxe, 2), kBlockOreDiamond, {std::nullopt, false}},
      {tool_id(kToolShovel, 3), kBlockOreDiamond, {Stack{kItemDiamond, 1, 0}, true}},
      {tool_id(kToolHoe, 4), kBlockObsidian, {Stack{kBlockObsidian, 1, 0}, true}},
      {tool_id(kToolPickaxe, 3), kBlockOreLapis, {Stack{kItemLapis, 6, 0}, true}},
      {kItemBow, kBlockCobblestone, {std::nullopt, false}},
      {0, kBlockClay, {Stack{kItemClayBall, 4, 0}, true}},
      {0, kBlockGlass, {std::nullopt, true}},
      {0, kBlockGrass, {Stack{kBlockDirt, 1, 0}, true}},
      {0, kBlockBlockIron, {Stack{kBlockBlockIron, 1, 0}, true}},
      {0, kBlockReed, {Stack{kItemFiber, 2, 0}, true}},
      {0, 150, {std::nullopt, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dig_result(holding(c.held), c.block), c.want) << c.held << " on " << int(c.block);
  }
  // The held slot is min(selected, 8).
  EXPECT_TRUE(dig_result(holding(tool_id(kToolPickaxe, 1), 8), kBlockStone).harvest);
  Inventory high = holding(tool_id(kToolPickaxe, 1), 8);
  // The pickaxe stays in slot 8, so a selection of 200 must be clamped to find it.
  high.selected = 200;
  EXPECT_TRUE(dig_result(high, kBlockStone).harvest);
}

TEST(BlockRules, ReedsAbove) {
  World world = new_world(1);
  set_block(world, 1, 20, 1, kBlockSand, 0);
  for (int y = 21; y <= 23; ++y) set_block(world, 1, y, 1, kBlockReed, 0);
  // The gap at y 24 ends the run, so this reed must not be listed.
  set_block(world, 1, 25, 1, kBlockReed, 0);
  EXPECT_EQ(reeds_above(world, 1, 20, 1), (std::vector<std::int32_t>{21, 22, 23}));
  EXPECT_EQ(reeds_above(world, 1, 21, 1), (std::vector<std::int32_t>{22, 23}));
  for (int y = 120; y <= 127; ++y) set_block(world, 1, y, 1, kBlockReed, 0);
  EXPECT_EQ(reeds_above(world, 1, 124, 1), (std::vector<std::int32_t>{125, 126, 127}));
  // The top cell has nothing above it, and the largest y below must not overflow when stepped up.
  EXPECT_TRUE(reeds_above(world, 1, 127, 1).empty());
  EXPECT_TRUE(reeds_above(world, 1, std::numeric_limits<std::int32_t>::max(), 1).empty());
  EXPECT_EQ(reeds_above(world, 1, -1, 1), (std::vector<std::int32_t>{}));
}

TEST(KeyedHasher, DistinguishesPositions) {
  const KeyedHasher h;
  EXPECT_EQ(h(BlockPos{1, 2, 3}), h(BlockPos{1, 2, 3}));
  // Swapping x and z must change the hash, which a plain sum or xor of the coordinates would fail
  // to do.
  EXPECT_NE(h(BlockPos{1, 2, 3}), h(BlockPos{3, 2, 1}));
  EXPECT_NE(h(std::uint32_t{1}), h(std::uint32_t{2}));
}

}  // namespace
}  // namespace brelk
