/*
 * Pins the block and item tables, then drives the structures that hold blocks, items and columns:
 * inventory slots, the column map, the queue of column keys and the edits of a column. Table tests
 * compare literal rows with lookups, while the others change an object step by step, so their
 * later expectations rest on what earlier steps left behind. The queue is run beside a simple
 * model, and the edits are also read on a second thread during writes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/chunk.h"

namespace brelk {
namespace {

TEST(BlockTable, TrickyRowsAreExact) {
  struct Case {
    std::uint8_t id;
    const char* key;
    const char* name;
    float hardness;
    std::uint16_t flags;
    std::uint8_t drop_kind;
    std::uint16_t drop;  // drop block or item, by kind
    std::uint8_t count;
    std::uint8_t light;
    std::uint16_t top;
    std::uint8_t tool;
    bool solid, full_face, opaque;
  };
  const Case cases[] = {
      {0, "air", "空气", -1, 0, kDropNothing, 0, 1, 0, 0, 0, false, false, false},
      {4, "grass", "草方块", 0.6F, 0x2, kDropBlock, 3, 1, 0, 6, 3, true, true, true},
      {12, "leaves_oak", "橡树树叶", 0.2F, 0x2, kDropNothing, 0, 1, 0, 19, 4, true, true, false},
      {17, "gravel", "沙砾", 0.6F, 0x202, kDropItem, 261, 1, 0, 25, 3, true, true, true},
      {18, "clay", "黏土块", 0.6F, 0, kDropItem, 262, 4, 0, 26, 3, true, true, true},
      {20, "lava", "岩浆", -1, 0x83, kDropNothing, 0, 1, 15, 28, 0, false, false, false},
      {28, "ore_redstone", "红石矿石", 3, 0, kDropItem, 258, 4, 0, 37, 1, true, true, true},
      {29, "ore_lapis", "青金石矿石", 3, 0, kDropItem, 259, 6, 0, 38, 1, true, true, true},
      {31, "obsidian", "黑曜石", 12, 0, kDropSelf, 0, 1, 0, 40, 1, true, true, true},
      {39, "sapling", "橡树树苗", 0.05F, 0x1a, kDropSelf, 0, 1, 0, 48, 0, false, false, false},
      {40, "tnt", "TNT", 0.5F, 0x8, kDropSelf, 0, 1, 0, 50, 0, true, true, true},
      {44, "redstone_torch", "红石火把", 0.05F, 0x14, kDropSelf, 0, 1, 7, 73, 0, false, false, false},
      {45, "redstone_wire", "红石粉", 0.05F, 0x104, kDropItem, 258, 1, 0, 72, 0, false, false, false},
      {55, "door_wood", "木门", 1, 0x28, kDropSelf, 0, 1, 0, 67, 2, true, false, false},
      {56, "door_wood_top", "木门上半", 1, 0x20, kDropNothing, 0, 1, 0, 67, 2, true, false, false},
      {58, "wheat", "小麦", 0.05F, 0x12, kDropItem, 264, 1, 0, 69, 0, false, false, false},
      {66, "fence_oak", "橡木栅栏", 2, 0x20, kDropSelf, 0, 1, 0, 85, 2, true, true, true},
      {68, "snow_layer", "雪", 0.2F, 0x20, kDropSelf, 0, 1, 0, 86, 3, true, false, false},
      {77, "block_redstone", "红石块", 5, 0x4, kDropSelf, 0, 1, 4, 93, 1, true, true, true},
      {78, "puddle", "水洼", 0.1F, 0x20, kDropNothing, 0, 1, 0, 27, 0, false, false, false},
      {80, "reed", "芦苇", 0.05F, 0x12, kDropItem, 289, 2, 0, 96, 0, false, false, false},
      {81, "campfire", "篝火", 0.05F, 0x10, kDropSelf, 0, 1, 13, 97, 0, false, false, false},
      {84, "fence_gate", "橡木栅栏门", 2, 0x28, kDropSelf, 0, 1, 0, 102, 2, true, true, true},
      {94, "wool_yellow", "黄色羊毛", 0.8F, 0, kDropSelf, 0, 1, 0, 103, 0, true, true, true},
      {95, "nest", "鸡窝", 0.4F, 0x28, kDropSelf, 0, 1, 0, 108, 2, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const BlockInfo& b = block_info(c.id);
    EXPECT_EQ(b.key, c.key);
    EXPECT_EQ(b.name, c.name);
    EXPECT_EQ(b.hardness, c.hardness);
    EXPECT_EQ(b.flags, c.flags);
    EXPECT_EQ(b.drop_kind, c.drop_kind);
    // The drop column of a row is read only for the two kinds that name a target: grass drops
    // block 3, gravel drops item 261. For the other kinds the row holds 0 and nothing is compared.
    if (c.drop_kind == kDropBlock) {
      EXPECT_EQ(b.drop_block, c.drop);
    }
    if (c.drop_kind == kDropItem) {
      EXPECT_EQ(b.drop_item, c.drop);
    }
    EXPECT_EQ(b.drop_count, c.count);
    EXPECT_EQ(b.light, c.light);
    EXPECT_EQ(b.top_tile(), c.top);
    EXPECT_EQ(b.tool, c.tool);
    EXPECT_EQ(b.solid, c.solid);
    EXPECT_EQ(b.full_face, c.full_face);
    EXPECT_EQ(b.opaque, c.opaque);
  }
}

TEST(BlockTable, WholeTableInvariants) {
  std::set<std::string_view> keys;
  for (int id = 0; id < 256; ++id) {
    const BlockInfo& b = block_info(static_cast<std::uint8_t>(id));
    if (id >= 96) {
      // Comparing addresses proves that ids from 96 to 255 share the entry of air itself, not a
      // copy with equal fields. A lookup by any byte therefore stays within the table.
      EXPECT_EQ(&b, &block_info(0)) << id;
      EXPECT_FALSE(is_solid(static_cast<std::uint8_t>(id)));
      continue;
    }
    // insert reports false when the key was already there, so two blocks with one key fail here
    // and are named.
    EXPECT_TRUE(keys.insert(b.key).second) << b.key;
    EXPECT_EQ(b.max_stack, 64);
    const bool undiggable = id == kBlockAir || id == kBlockBedrock || id == kBlockWater || id == kBlockLava;
    // The equality works both ways: these four ids must have hardness -1, and no other block below
    // 96 may have it.
    EXPECT_EQ(b.hardness == -1, undiggable) << id;
    EXPECT_GT(b.drop_count, 0) << id;
  }
  EXPECT_EQ(keys.size(), 96u);
}

TEST(ItemInfo, EveryKindOfId) {
  struct Case {
    std::uint16_t id;
    const char* key;
    const char* name;
    std::uint16_t max_stack;
    std::uint16_t icon;
    ItemKind kind;
    std::uint8_t type;
    std::uint8_t tier;
  };
  const Case cases[] = {
      {1, "stone", "石头", 64, 1, ItemKind::Block, 0, 0},
      {95, "nest", "鸡窝", 64, 108, ItemKind::Block, 0, 0},
      {256, "coal", "煤炭", 64, 128, ItemKind::Material, 0, 0},
      {264, "wheat", "小麦", 64, 136, ItemKind::Material, 0, 0},
      {265, "bread", "面包", 64, 137, ItemKind::Food, 5, 0},
      {276, "mutton_cooked", "熟羊肉", 64, 148, ItemKind::Food, 3, 0},
      {286, "bow", "弓", 1, 158, ItemKind::Bow, 0, 0},
      {288, "snowball", "雪球", 64, 216, ItemKind::Material, 0, 0},
      {297, "comparator", "比较器", 64, 225, ItemKind::Material, 0, 0},
      {298, "shears", "剪刀", 1, 226, ItemKind::Material, 0, 0},
      {299, "bucket", "铁桶", 1, 227, ItemKind::Material, 0, 0},
      {300, "tool", "木镐", 1, 160, ItemKind::Tool, 1, 1},
      {308, "tool", "石剑", 1, 171, ItemKind::Tool, 4, 2},
      {313, "tool", "铁剑", 1, 179, ItemKind::Tool, 4, 3},
      {319, "tool", "钻石锄", 1, 188, ItemKind::Tool, 5, 4},
      {320, "milk_bucket", "奶桶", 1, 228, ItemKind::Material, 0, 0},
      {321, "egg", "鸡蛋", 16, 229, ItemKind::Material, 0, 0},
      {325, "black_dye", "黑色染料", 64, 233, ItemKind::Material, 0, 0},
      {330, "armor", "皮革头盔", 1, 200, ItemKind::Armor, 1, 0},
      {335, "armor", "铁胸甲", 1, 209, ItemKind::Armor, 3, 1},
      {341, "armor", "钻石靴子", 1, 215, ItemKind::Armor, 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const ItemInfo info = item_info(c.id);
    // The whole struct is compared, so each row must also state the zeros for type and tier where
    // the kind has no use for them.
    EXPECT_EQ(info, (ItemInfo{c.key, c.name, c.max_stack, c.icon, c.kind, c.type, c.tier}));
  }
  const ItemInfo unknown{"unknown", "未知物品", 64, 255, ItemKind::Material, 0, 0};
  // These ids sit in the gaps and at their edges: 96 follows the last block, 255 precedes the
  // first item, 326 and 329 bound the gap before armour, and 342 follows the last armour. All of
  // them must give the same fallback.
  for (std::uint16_t id : {96, 255, 326, 329, 342, 400, 65535}) EXPECT_EQ(item_info(id), unknown) << id;
  // The tool rows above fit 300 + 5 * (tier - 1) + (type - 1). For the sword, type 4, at tier 3
  // that is 300 + 10 + 3 = 313, the row of the iron sword.
  EXPECT_EQ(tool_id(kToolSword, 3), 313);
}

TEST(Stacks, MakeStackCapsAndDurability) {
  struct Case {
    std::uint16_t id, count;
    std::optional<Stack> want;
  };
  // The count is cut to the item's largest stack, so 200 of block 1 become 64 and 5 of tool 300
  // become 1. The third number is the starting durability, 0 for things that do not wear. Id 0 or
  // count 0 gives no stack at all, and the unknown id 400 is still capped at 64.
  const Case cases[] = {
      {1, 200, Stack{1, 64, 0}},    {300, 5, Stack{300, 1, 60}},  {307, 1, Stack{307, 1, 132}},
      {312, 1, Stack{312, 1, 251}}, {338, 1, Stack{338, 1, 1562}}, {330, 1, Stack{330, 1, 60}},
      {334, 1, Stack{334, 1, 251}}, {286, 1, Stack{286, 1, 384}}, {298, 1, Stack{298, 1, 238}},
      {321, 40, Stack{321, 16, 0}}, {400, 99, Stack{400, 64, 0}}, {0, 5, std::nullopt},
      {1, 0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(make_stack(c.id, c.count), c.want) << c.id << " x" << c.count;
  EXPECT_EQ(single_stack(kBlockWoolBlack), (Stack{kBlockWoolBlack, 1, 0}));
  EXPECT_EQ(durability(kItemShears), 238);
}

TEST(Inventory, AddTopsUpThenFillsCarrySlotsOnly) {
  {
    Inventory inv;
    inv.s[5] = {kBlockCobblestone, 60, 0};
    const AddOutcome out = add_to_inventory(inv, {kBlockCobblestone, 70, 0});
    // Slot 5 takes 4 of the 70 to reach 64, then 64 go to slot 0 and the last 2 to slot 1. The
    // outcome holds what is left over, 0, and the first slot that received something, which is 5
    // and not the lowest slot touched.
    EXPECT_EQ(out, (AddOutcome{0, 5}));
    EXPECT_EQ(inv.s[5].count, 64);
    EXPECT_EQ(inv.s[0], (Stack{kBlockCobblestone, 64, 0}));
    EXPECT_EQ(inv.s[1], (Stack{kBlockCobblestone, 2, 0}));
  }
  {
    Inventory inv;
    const AddOutcome out = add_to_inventory(inv, {300, 3, 60});
    EXPECT_EQ(out, (AddOutcome{0, 0}));
    // A tool stacks to 1, so a count of 3 is spread over three slots, each with the durability of
    // the incoming stack.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(inv.s[i], (Stack{300, 1, 60})) << i;
    EXPECT_TRUE(inv.s[3].empty());
  }
  {
    // Unstackable items never merge, even with a matching id.
    Inventory inv;
    inv.s[0] = {300, 1, 10};
    EXPECT_EQ(add_to_inventory(inv, {300, 1, 60}), (AddOutcome{0, 1}));
    EXPECT_EQ(inv.s[0].durability, 10);
  }
  {
    // A full carry area leaves everything, whatever the armour, grid and spare slots hold.
    Inventory inv;
    for (std::size_t i = 0; i < kCarrySlots; ++i) inv.s[i] = {kBlockDirt, 64, 0};
    const Inventory before = inv;
    // Nothing fits, so all 10 are returned as left over and there is no slot to report. The
    // comparison below makes sure that a refused add leaves the inventory as it was.
    EXPECT_EQ(add_to_inventory(inv, {kItemBread, 10, 0}), (AddOutcome{10, std::nullopt}));
    EXPECT_EQ(inv, before);
  }
  {
    // Partial stacks anywhere in 0..35 fill before a lower empty slot; durability of the slot stays.
    Inventory inv;
    inv.s[30] = {kItemEgg, 10, 0};
    // Eggs stack to 16, so slot 30 takes 6 of the 10 and the other 4 open slot 0.
    EXPECT_EQ(add_to_inventory(inv, {kItemEgg, 10, 0}), (AddOutcome{0, 30}));
    EXPECT_EQ(inv.s[30].count, 16);
    EXPECT_EQ(inv.s[0], (Stack{kItemEgg, 4, 0}));
  }
  Inventory inv;
  // An empty stack, by id or by count, leaves nothing over: id 0 with count 5 reports 0, not 5.
  EXPECT_EQ(add_to_inventory(inv, {0, 5, 0}), (AddOutcome{0, std::nullopt}));
  EXPECT_EQ(add_to_inventory(inv, {1, 0, 0}), (AddOutcome{0, std::nullopt}));
}

TEST(Inventory, NormalizeAndHeldSlot) {
  Inventory inv;
  inv.selected = 200;
  inv.grid_size = 7;
  // One slot has an id without a count, the other a count without an id. Both must become a plain
  // empty stack, with the leftover durability cleared as well, or they would not equal Stack{}.
  inv.s[3] = {5, 0, 9};
  inv.s[4] = {0, 3, 1};
  normalize(inv);
  EXPECT_EQ(inv.selected, 8);
  EXPECT_EQ(inv.grid_size, 3);
  EXPECT_EQ(inv.s[3], Stack{});
  EXPECT_EQ(inv.s[4], Stack{});
  inv.grid_size = 0;
  normalize(inv);
  // Together with the 7 that became 3 above, this shows that the grid size is held between 2 and
  // 3.
  EXPECT_EQ(inv.grid_size, 2);
  inv.selected = 12;
  // held_slot applies the limit of 8 itself, so it gives a valid slot even when normalize has not
  // run since selected was changed.
  EXPECT_EQ(held_slot(inv), 8u);
}

TEST(Hashing, CoordHasherFoldsEachValueWithMix64) {
  EXPECT_EQ(mix64(0), 0u);
  // The hash values are pinned as constants, so a change to the mixing shows up here even if it
  // would still hash well.
  EXPECT_EQ(mix64(1), 0x5692161d100b05e5ULL);
  EXPECT_EQ(CoordHasher{}(ChunkKey{-1, 2}), 0x7cdf55c1d964cd04ULL);
  EXPECT_EQ(CoordHasher{}(std::uint32_t{1}), 0x5692161d100b05e5ULL);
}

TEST(ChunkTable, FindInsertAndStableAddresses) {
  ChunkMap map;
  EXPECT_EQ(map.find({0, 0}), nullptr);
  std::vector<Chunk*> first;
  for (int cx = -20; cx <= 20; ++cx) {
    // 41 values of cx times 9 of cz make 369 columns. The pointers are kept in creation order, and
    // the second loop must visit the keys in the same order for its running index to match.
    for (int cz = -20; cz <= 20; cz += 5) {
      Chunk& chunk = map.get_or_create({cx, cz});
      EXPECT_EQ(chunk.cx, cx);
      EXPECT_EQ(chunk.cz, cz);
      EXPECT_EQ(chunk.side_mask, 63);
      first.push_back(&chunk);
    }
  }
  // Growth of the index never moves a column.
  std::size_t n = 0;
  for (int cx = -20; cx <= 20; ++cx) {
    for (int cz = -20; cz <= 20; cz += 5) EXPECT_EQ(map.find({cx, cz}), first[n++]);
  }
  // cz moves in steps of 5, so this key lies inside the covered area but was not created.
  EXPECT_EQ(map.find({0, 1}), nullptr);
  EXPECT_EQ(map.size(), first.size());
  // The key is taken, so insert must keep the column already there and hand back its address
  // instead of replacing it.
  auto [existing, added] = map.insert({3, 5}, std::make_unique<Chunk>());
  EXPECT_FALSE(added);
  EXPECT_EQ(existing, map.find({3, 5}));
  const auto keys = map.sorted_keys();
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), (ChunkKey{-20, -20}));
  EXPECT_EQ(map.begin()->key, (ChunkKey{-20, -20}));  // insertion order
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find({3, 5}), nullptr);
}

TEST(KeyQueue, MatchesAReferenceModelUnderRandomOperations) {
  // Random pushes, pops and removals against a deque: exercises the index's deletion.
  std::mt19937 rng(7);
  KeyQueue queue;
  std::deque<ChunkKey> model;
  for (int step = 0; step < 20000; ++step) {
    // Only 24 * 24 = 576 keys are possible, from -12 to 11 on both axes, so duplicate pushes and
    // successful removals come up often.
    const ChunkKey key{static_cast<int>(rng() % 24) - 12, static_cast<int>(rng() % 24) - 12};
    switch (rng() % 4) {
      case 0:
      case 1: {
        // A key may be queued only once: pushing it again returns false and leaves its place in
        // the queue as it was.
        const bool fresh = std::find(model.begin(), model.end(), key) == model.end();
        EXPECT_EQ(queue.push(key), fresh);
        if (fresh) model.push_back(key);
        break;
      }
      case 2: {
        const auto got = queue.pop_front();
        if (model.empty()) {
          EXPECT_FALSE(got.has_value());
        } else {
          // An assertion that stops the test is needed here, because the next line reads the
          // optional and takes the front of the model.
          ASSERT_TRUE(got.has_value());
          EXPECT_EQ(*got, model.front());
          model.pop_front();
        }
        break;
      }
      default: {
        // The predicate matches the 3 by 3 square around the key, so one call can remove up to
        // nine entries from scattered positions in the queue.
        auto near = [&](ChunkKey k) { return std::abs(k.cx - key.cx) <= 1 && std::abs(k.cz - key.cz) <= 1; };
        const std::size_t removed = queue.erase_if(near);
        const auto before = model.size();
        std::erase_if(model, near);
        EXPECT_EQ(removed, before - model.size());
        break;
      }
    }
    // Stops at the first step where the sizes part, since later differences would only follow from
    // that one.
    ASSERT_EQ(queue.size(), model.size());
    EXPECT_EQ(queue.contains(key), std::find(model.begin(), model.end(), key) != model.end());
  }
  // The loop compares sizes, fronts and membership. This last pass also compares the order of what
  // remains.
  EXPECT_TRUE(std::equal(queue.begin(), queue.end(), model.begin(), model.end()));
}

TEST(ChunkEdits, LatestValueInAscendingIndexOrder) {
  ChunkEdits edits;
  EXPECT_TRUE(edits.empty());
  edits.set(32767, 4, 0);
  edits.set(5, 1, 0x1f);
  edits.set(64, 2, 3);
  edits.set(5, 9, 2);  // replaces, keeps the count
  EXPECT_EQ(edits.size(), 3u);
  const std::vector<CellEdit> want = {{5, 9, 2}, {64, 2, 3}, {32767, 4, 0}};
  EXPECT_EQ(edits.cells(), want);
  EXPECT_EQ(edits.get(64), (CellEdit{64, 2, 3}));
  EXPECT_EQ(edits.get(63), std::nullopt);
  // An index far past the stored cells is answered with no edit instead of a failure.
  EXPECT_EQ(edits.get(40000), std::nullopt);
  edits.set(7, 0, 0);  // air is an edit like any other
  // The new index 7 falls between 5 and 64, so it lands at position 1 although it was set last.
  EXPECT_EQ(edits.cells()[1], (CellEdit{7, 0, 0}));
}

TEST(ChunkEdits, CopiesAreValuesThatShareUntilOneIsSet) {
  ChunkEdits empty;
  ChunkEdits empty_copy = empty;  // nothing to share
  empty_copy.set(1, 2, 3);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.begin(), empty.end());

  ChunkEdits original;
  original.set(10, 1, 0);
  original.set(4000, 2, 5);
  ChunkEdits copy = original;
  ChunkEdits assigned;
  assigned.set(7, 7, 7);
  // Assignment must drop the cell 7 that was set just before, and afterwards three objects hold
  // the same two cells.
  assigned = copy;
  original.set(10, 9, 0);  // the writer takes a copy first
  copy.set(20000, 3, 1);
  const std::vector<CellEdit> before = {{10, 1, 0}, {4000, 2, 5}};
  // Each writer sees only its own change: the original has 9 at index 10, the copy has gained
  // index 20000, and the assigned object, which wrote nothing, still has the first two cells.
  EXPECT_EQ(original.cells(), (std::vector<CellEdit>{{10, 9, 0}, {4000, 2, 5}}));
  EXPECT_EQ(copy.cells(), (std::vector<CellEdit>{{10, 1, 0}, {4000, 2, 5}, {20000, 3, 1}}));
  EXPECT_EQ(assigned.cells(), before);
  EXPECT_EQ(assigned.size(), 2u);
  assigned = assigned;  // NOLINT: assigning to itself keeps the cells
  EXPECT_EQ(assigned.cells(), before);
  ChunkEdits moved = std::move(assigned);
  EXPECT_EQ(moved.cells(), before);

  // A copy read on another thread while the owner keeps writing sees only what it was given.
  ChunkEdits column;
  for (std::uint32_t i = 0; i < kChunkCells; i += 3) column.set(i, 1, 0);
  for (int round = 0; round < 20; ++round) {
    // The snapshot is copied on this thread while the closure is built, before the reader starts.
    // The reader therefore never touches the column object, only a copy that may share its cells.
    std::thread reader([snapshot = ChunkEdits(column)] {
      std::size_t seen = 0;
      for (const CellEdit cell : snapshot) seen += cell.block == 1 && cell.index % 3 == 0 ? 1 : 0;
      // Adding 2 before dividing rounds up, because index 0 counts too: below 10 the multiples of
      // 3 are 0, 3, 6 and 9, and (10 + 2) / 3 is 4.
      EXPECT_EQ(seen, (kChunkCells + 2) / 3);
    });
    // Multiples of 15 held block 1 in the snapshot and now get a value of 2 or more. If these
    // writes reached the shared cells, the reader would count too few.
    for (std::uint32_t i = 0; i < kChunkCells; i += 5) column.set(i, static_cast<std::uint8_t>(round + 2), 0);
    reader.join();
    // Puts block 1 back on each third cell, so the next snapshot starts with the same count. This
    // comes after the join, when no reader is running.
    for (std::uint32_t i = 0; i < kChunkCells; i += 3) column.set(i, 1, 0);
  }
}

}  // namespace
}  // namespace brelk
