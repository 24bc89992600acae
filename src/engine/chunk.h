#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace brelk {

// ---------------------------------------------------------------------------
// Blocks
// ---------------------------------------------------------------------------

// Number of block kinds; ids 96..255 are no block and read as row 0 (air) of the table.
inline constexpr std::size_t kBlockCount = 96;

// Flag bits of BlockInfo::flags.
inline constexpr std::uint16_t kFlagFluid = 0x01;       // water and lava
inline constexpr std::uint16_t kFlagTicks = 0x02;       // changes by itself (growth, spreading, decay)
inline constexpr std::uint16_t kFlagRedstone = 0x04;    // takes part in redstone
inline constexpr std::uint16_t kFlagUsable = 0x08;      // can be used
inline constexpr std::uint16_t kFlagCrossPlant = 0x10;  // crossed plant a ray meets only in a thin box
inline constexpr std::uint16_t kFlagPartial = 0x20;     // partial block
inline constexpr std::uint16_t kFlagClimbable = 0x40;
inline constexpr std::uint16_t kFlagHurts = 0x80;       // hurts on contact
inline constexpr std::uint16_t kFlagWire = 0x100;       // redstone wire
inline constexpr std::uint16_t kFlagFalls = 0x200;

// Drop kinds of BlockInfo::drop_kind.
inline constexpr std::uint8_t kDropSelf = 0;
inline constexpr std::uint8_t kDropBlock = 1;
inline constexpr std::uint8_t kDropItem = 2;
inline constexpr std::uint8_t kDropNothing = 3;

// Tool classes of BlockInfo::tool and tool types of ItemInfo::type for tools.
inline constexpr std::uint8_t kToolNone = 0;
inline constexpr std::uint8_t kToolPickaxe = 1;
inline constexpr std::uint8_t kToolAxe = 2;
inline constexpr std::uint8_t kToolShovel = 3;
inline constexpr std::uint8_t kToolSword = 4;
inline constexpr std::uint8_t kToolHoe = 5;

// One row of the block table. The strings point into static storage.
struct BlockInfo {
  std::string_view key;   // lower-case identifier used by the dig rules and the give command
  std::string_view name;  // display name
  float hardness = -1;    // -1: cannot be dug
  std::array<std::uint16_t, 6> faces{};  // texture tiles: bottom, top, four sides
  std::uint16_t flags = 0;
  std::uint8_t drop_kind = kDropNothing;
  std::uint8_t drop_block = 0;  // with kDropBlock
  std::uint16_t drop_item = 0;  // with kDropItem
  std::uint8_t light = 0;       // light emitted, 0..15
  std::uint8_t drop_count = 1;
  std::uint8_t max_stack = 64;
  std::uint8_t tool = kToolNone;  // the tool class that goes with the block
  std::uint8_t render = 0;        // 0 cube, 1 crossed plant, 2 translucent
  bool solid = false;             // entities collide with it and it carries what stands on it
  bool full_face = false;         // every face is a full square
  bool opaque = false;            // blocks light completely

  [[nodiscard]] constexpr std::uint16_t top_tile() const { return faces[1]; }
};

// The row of a block id; ids 96..255 answer row 0 (air). Never fails.
[[nodiscard]] const BlockInfo& block_info(std::uint8_t id);

// Whether entities collide with the block; ids 96..255 are not solid.
[[nodiscard]] bool is_solid(std::uint8_t id);

// Block ids, named after their keys.
inline constexpr std::uint8_t kBlockAir = 0;
inline constexpr std::uint8_t kBlockStone = 1;
inline constexpr std::uint8_t kBlockCobblestone = 2;
inline constexpr std::uint8_t kBlockDirt = 3;
inline constexpr std::uint8_t kBlockGrass = 4;
inline constexpr std::uint8_t kBlockBedrock = 5;
inline constexpr std::uint8_t kBlockLogOak = 6;
inline constexpr std::uint8_t kBlockLogBirch = 7;
inline constexpr std::uint8_t kBlockLogSpruce = 8;
inline constexpr std::uint8_t kBlockPlanksOak = 9;
inline constexpr std::uint8_t kBlockPlanksBirch = 10;
inline constexpr std::uint8_t kBlockPlanksSpruce = 11;
inline constexpr std::uint8_t kBlockLeavesOak = 12;
inline constexpr std::uint8_t kBlockLeavesBirch = 13;
inline constexpr std::uint8_t kBlockLeavesSpruce = 14;
inline constexpr std::uint8_t kBlockSand = 15;
inline constexpr std::uint8_t kBlockSandstone = 16;
inline constexpr std::uint8_t kBlockGravel = 17;
inline constexpr std::uint8_t kBlockClay = 18;
inline constexpr std::uint8_t kBlockWater = 19;
inline constexpr std::uint8_t kBlockLava = 20;
inline constexpr std::uint8_t kBlockGlass = 21;
inline constexpr std::uint8_t kBlockBricks = 22;
inline constexpr std::uint8_t kBlockStoneBricks = 23;
inline constexpr std::uint8_t kBlockOreCoal = 24;
inline constexpr std::uint8_t kBlockOreIron = 25;
inline constexpr std::uint8_t kBlockOreGold = 26;
inline constexpr std::uint8_t kBlockOreDiamond = 27;
inline constexpr std::uint8_t kBlockOreRedstone = 28;
inline constexpr std::uint8_t kBlockOreLapis = 29;
inline constexpr std::uint8_t kBlockOreEmerald = 30;
inline constexpr std::uint8_t kBlockObsidian = 31;
inline constexpr std::uint8_t kBlockSnowBlock = 32;
inline constexpr std::uint8_t kBlockIce = 33;
inline constexpr std::uint8_t kBlockCactus = 34;
inline constexpr std::uint8_t kBlockTallGrass = 35;
inline constexpr std::uint8_t kBlockFlowerRed = 36;
inline constexpr std::uint8_t kBlockFlowerYellow = 37;
inline constexpr std::uint8_t kBlockDeadBush = 38;
inline constexpr std::uint8_t kBlockSapling = 39;
inline constexpr std::uint8_t kBlockTnt = 40;
inline constexpr std::uint8_t kBlockCraftingTable = 41;
inline constexpr std::uint8_t kBlockFurnace = 42;
inline constexpr std::uint8_t kBlockChest = 43;
inline constexpr std::uint8_t kBlockRedstoneTorch = 44;
inline constexpr std::uint8_t kBlockRedstoneWire = 45;
inline constexpr std::uint8_t kBlockRepeater = 46;
inline constexpr std::uint8_t kBlockLamp = 47;
inline constexpr std::uint8_t kBlockTorch = 48;
inline constexpr std::uint8_t kBlockBookshelf = 49;
inline constexpr std::uint8_t kBlockWoolWhite = 50;
inline constexpr std::uint8_t kBlockWoolRed = 51;
inline constexpr std::uint8_t kBlockWoolBlue = 52;
inline constexpr std::uint8_t kBlockWoolBlack = 53;
inline constexpr std::uint8_t kBlockLadder = 54;
inline constexpr std::uint8_t kBlockDoorWood = 55;
inline constexpr std::uint8_t kBlockDoorWoodTop = 56;
inline constexpr std::uint8_t kBlockFarmland = 57;
inline constexpr std::uint8_t kBlockWheat = 58;
inline constexpr std::uint8_t kBlockPumpkin = 59;
inline constexpr std::uint8_t kBlockGlowstone = 60;
inline constexpr std::uint8_t kBlockSoulSand = 61;
inline constexpr std::uint8_t kBlockMossyCobble = 62;
inline constexpr std::uint8_t kBlockAndesite = 63;
inline constexpr std::uint8_t kBlockDiorite = 64;
inline constexpr std::uint8_t kBlockGranite = 65;
inline constexpr std::uint8_t kBlockFenceOak = 66;
inline constexpr std::uint8_t kBlockMushroom = 67;
inline constexpr std::uint8_t kBlockSnowLayer = 68;
inline constexpr std::uint8_t kBlockBed = 69;
inline constexpr std::uint8_t kBlockPath = 70;
inline constexpr std::uint8_t kBlockMossyStone = 71;
inline constexpr std::uint8_t kBlockBlockIron = 72;
inline constexpr std::uint8_t kBlockBlockGold = 73;
inline constexpr std::uint8_t kBlockBlockDiamond = 74;
inline constexpr std::uint8_t kBlockBlockCoal = 75;
inline constexpr std::uint8_t kBlockBlockLapis = 76;
inline constexpr std::uint8_t kBlockBlockRedstone = 77;
inline constexpr std::uint8_t kBlockPuddle = 78;
inline constexpr std::uint8_t kBlockThinIce = 79;
inline constexpr std::uint8_t kBlockReed = 80;
inline constexpr std::uint8_t kBlockCampfire = 81;
inline constexpr std::uint8_t kBlockRail = 82;
inline constexpr std::uint8_t kBlockHopper = 83;
inline constexpr std::uint8_t kBlockFenceGate = 84;
inline constexpr std::uint8_t kBlockCarpetWhite = 85;
inline constexpr std::uint8_t kBlockCarpetRed = 86;
inline constexpr std::uint8_t kBlockCarpetBlue = 87;
inline constexpr std::uint8_t kBlockCarpetBlack = 88;
inline constexpr std::uint8_t kBlockCarpetYellow = 89;
inline constexpr std::uint8_t kBlockBedBlue = 90;
inline constexpr std::uint8_t kBlockBedBlack = 91;
inline constexpr std::uint8_t kBlockBedWhite = 92;
inline constexpr std::uint8_t kBlockBedYellow = 93;
inline constexpr std::uint8_t kBlockWoolYellow = 94;
inline constexpr std::uint8_t kBlockNest = 95;

// True for the bed and its four colours: the blocks a player sleeps in and comes back to.
[[nodiscard]] constexpr bool is_bed(std::uint8_t id) {
  return id == kBlockBed || id == kBlockBedBlue || id == kBlockBedBlack || id == kBlockBedWhite ||
         id == kBlockBedYellow;
}

// ---------------------------------------------------------------------------
// Items
// ---------------------------------------------------------------------------

// What an item is; its number is the `kind` byte of the item definitions.
enum class ItemKind : std::uint8_t { Block = 0, Material = 1, Food = 2, Tool = 3, Armor = 4, Bow = 5 };

// The definition behind an item id. For tools `type` is the tool type (kToolPickaxe..kToolHoe)
// and `tier` 1 wood .. 4 diamond; for armour `type` is the material (1 leather, 3 iron,
// 4 diamond) and `tier` the armour slot (0 helmet .. 3 boots); for food `type` is the food value.
struct ItemInfo {
  std::string_view key;
  std::string_view name;
  std::uint16_t max_stack = 64;
  std::uint16_t icon = 0;
  ItemKind kind = ItemKind::Material;
  std::uint8_t type = 0;
  std::uint8_t tier = 0;

  friend bool operator==(const ItemInfo&, const ItemInfo&) = default;
};

// The definition of any 16-bit id: blocks 0..95, plain items 256..297, the special items,
// tools 300..319, armour 330..341, and the unknown item ("unknown") for every other id.
[[nodiscard]] ItemInfo item_info(std::uint16_t id);

// Plain and special item ids, named after their keys.
inline constexpr std::uint16_t kItemCoal = 256;
inline constexpr std::uint16_t kItemDiamond = 257;
inline constexpr std::uint16_t kItemRedstone = 258;
inline constexpr std::uint16_t kItemLapis = 259;
inline constexpr std::uint16_t kItemEmerald = 260;
inline constexpr std::uint16_t kItemFlint = 261;
inline constexpr std::uint16_t kItemClayBall = 262;
inline constexpr std::uint16_t kItemSeeds = 263;
inline constexpr std::uint16_t kItemWheat = 264;
inline constexpr std::uint16_t kItemBread = 265;
inline constexpr std::uint16_t kItemStick = 266;
inline constexpr std::uint16_t kItemIronIngot = 267;
inline constexpr std::uint16_t kItemGoldIngot = 268;
inline constexpr std::uint16_t kItemBrick = 269;
inline constexpr std::uint16_t kItemRottenFlesh = 270;
inline constexpr std::uint16_t kItemPorkchopRaw = 271;
inline constexpr std::uint16_t kItemPorkchopCooked = 272;
inline constexpr std::uint16_t kItemBeefRaw = 273;
inline constexpr std::uint16_t kItemBeefCooked = 274;
inline constexpr std::uint16_t kItemMuttonRaw = 275;
inline constexpr std::uint16_t kItemMuttonCooked = 276;
inline constexpr std::uint16_t kItemLeather = 277;
inline constexpr std::uint16_t kItemFeather = 278;
inline constexpr std::uint16_t kItemBone = 279;
inline constexpr std::uint16_t kItemString = 280;
inline constexpr std::uint16_t kItemApple = 281;
inline constexpr std::uint16_t kItemSugar = 282;
inline constexpr std::uint16_t kItemPaper = 283;
inline constexpr std::uint16_t kItemInkSac = 284;
inline constexpr std::uint16_t kItemCharcoal = 285;
inline constexpr std::uint16_t kItemBow = 286;
inline constexpr std::uint16_t kItemArrow = 287;
inline constexpr std::uint16_t kItemSnowball = 288;
inline constexpr std::uint16_t kItemFiber = 289;
inline constexpr std::uint16_t kItemBook = 290;
inline constexpr std::uint16_t kItemCompass = 291;
inline constexpr std::uint16_t kItemMap = 292;
inline constexpr std::uint16_t kItemTreasureMap = 293;
inline constexpr std::uint16_t kItemWarmStone = 294;
inline constexpr std::uint16_t kItemWaypoint = 295;
inline constexpr std::uint16_t kItemMinecart = 296;
inline constexpr std::uint16_t kItemComparator = 297;
inline constexpr std::uint16_t kItemShears = 298;
inline constexpr std::uint16_t kItemBucket = 299;
inline constexpr std::uint16_t kItemMilkBucket = 320;
inline constexpr std::uint16_t kItemEgg = 321;
inline constexpr std::uint16_t kItemRedDye = 322;
inline constexpr std::uint16_t kItemYellowDye = 323;
inline constexpr std::uint16_t kItemBlueDye = 324;
inline constexpr std::uint16_t kItemBlackDye = 325;
inline constexpr std::uint16_t kFirstTool = 300;   // 300 + 5 * (tier - 1) + (type - 1)
inline constexpr std::uint16_t kFirstArmor = 330;  // 4 per material, leather, iron, diamond

// The id of the tool of a type (kToolPickaxe..kToolHoe) and tier (1..4).
[[nodiscard]] constexpr std::uint16_t tool_id(std::uint8_t type, std::uint8_t tier) {
  return static_cast<std::uint16_t>(kFirstTool + 5 * (tier - 1) + (type - 1));
}

// Full durability by tool tier or armour material, also the table that tool wear reads.
inline constexpr std::array<std::uint16_t, 5> kDurabilityByTier = {0, 60, 132, 251, 1562};

// ---------------------------------------------------------------------------
// Stacks and inventories
// ---------------------------------------------------------------------------

// An item stack. A slot whose id or count is 0 is empty and is stored as all zeros.
struct Stack {
  std::uint16_t id = 0;
  std::uint16_t count = 0;
  std::uint16_t durability = 0;  // full durability from make_stack; 0 for items that do not wear

  [[nodiscard]] constexpr bool empty() const { return id == 0 || count == 0; }
  friend bool operator==(const Stack&, const Stack&) = default;
};

// The full durability of a fresh item: tools by tier, armour by material, the bow 384,
// shears 238, everything else 0.
[[nodiscard]] std::uint16_t durability(std::uint16_t id);

// A stack of `id` with min(count, max(max_stack, 1)) items and full durability;
// nullopt when id or count is 0.
[[nodiscard]] std::optional<Stack> make_stack(std::uint16_t id, std::uint16_t count);

// One item of a block id (wool from shearing and loot); never empty.
[[nodiscard]] Stack single_stack(std::uint8_t block);

// Takes one item from a slot: the count goes down by one, and a slot of 1 (or less)
// becomes empty.
constexpr void take_one(Stack& slot) {
  if (slot.count <= 1) {
    slot = Stack{};
  } else {
    --slot.count;
  }
}

inline constexpr std::size_t kInventorySlots = 51;
inline constexpr std::size_t kHotbarSlots = 9;
inline constexpr std::size_t kCarrySlots = 36;   // hotbar and main storage, filled by add_to_inventory
inline constexpr std::size_t kArmorSlot = 36;    // 36..39
inline constexpr std::size_t kGridSlot = 40;     // 40..48, 3 x 3 row-major

// A player's 51 slots: 0-8 hotbar, 9-35 storage, 36-39 armour, 40-48 crafting grid,
// 49-50 plain slots. The held item is slot min(selected, 8).
struct Inventory {
  std::array<Stack, kInventorySlots> s{};
  std::uint8_t selected = 0;   // 0..8 after normalisation
  std::uint8_t grid_size = 2;  // 2 or 3

  friend bool operator==(const Inventory&, const Inventory&) = default;
};

// The held slot, min(selected, 8).
[[nodiscard]] constexpr std::size_t held_slot(const Inventory& inventory) {
  return inventory.selected < kHotbarSlots ? inventory.selected : kHotbarSlots - 1;
}

// Brings an inventory into normal form: selected at most 8, grid size 2 or 3 (3 for any value
// of 3 or more), every slot with id 0 or count 0 all zeros.
void normalize(Inventory& inventory);

// What add_to_inventory did: the count that found no room, and the first slot (0..35) that
// received anything, nullopt when nothing was placed.
struct AddOutcome {
  std::uint16_t left = 0;
  std::optional<std::size_t> first_slot;

  friend bool operator==(const AddOutcome&, const AddOutcome&) = default;
};

// Puts `stack` into slots 0..35: first tops up partial stacks of the same id (stackable items
// only, their durability unchanged), then opens new stacks, lowest empty slot first, with the
// incoming durability. Armour, grid and slots 49-50 are never touched.
AddOutcome add_to_inventory(Inventory& inventory, Stack stack);

// ---------------------------------------------------------------------------
// Chunk columns
// ---------------------------------------------------------------------------

inline constexpr int kChunkHeight = 128;
inline constexpr std::size_t kChunkCells = 16 * kChunkHeight * 16;

// Index of a cell within its column: y * 256 + (z & 15) * 16 + (x & 15), for y 0..127.
[[nodiscard]] constexpr std::size_t cell_index(std::int32_t x, std::int32_t y, std::int32_t z) {
  return static_cast<std::size_t>(y) * 256 + static_cast<std::size_t>(z & 15) * 16 +
         static_cast<std::size_t>(x & 15);
}

// One column of 16 x 128 x 16 cells, keyed by (x >> 4, z >> 4). Columns live on the heap and
// never move once the chunk map holds them; they are never copied.
struct Chunk {
  // One bit per layer y (0..127); a new set has every bit on.
  struct Layers {
    std::array<std::uint64_t, 2> words{~std::uint64_t{0}, ~std::uint64_t{0}};

    [[nodiscard]] constexpr bool has(std::int32_t y) const {
      return ((words[static_cast<std::size_t>(y >> 6)] >> (y & 63)) & 1) != 0;
    }
    constexpr void add(std::int32_t y) { words[static_cast<std::size_t>(y >> 6)] |= std::uint64_t{1} << (y & 63); }
    // Whether any layer of lo..hi (0 <= lo <= hi <= 127) has its bit on.
    [[nodiscard]] constexpr bool any(std::int32_t lo, std::int32_t hi) const {
      for (std::int32_t word = 0; word < 2; ++word) {
        const std::int32_t first = std::max(lo, word * 64);
        const std::int32_t last = std::min(hi, word * 64 + 63);
        if (first > last) continue;
        const std::uint64_t mask = (~std::uint64_t{0} >> (63 - (last - first))) << (first - word * 64);
        if ((words[static_cast<std::size_t>(word)] & mask) != 0) return true;
      }
      return false;
    }
  };

  // What the tick may learn of the column without reading its cells. Every part is an upper
  // bound: it may claim a block that is gone, never miss one that is there. set_block keeps it
  // (through note_block); whatever writes `blocks` another way calls summarize_column after.
  // A new column claims every layer and the full height, so cells written straight into it
  // are seen until it is summarised.
  struct Summary {
    Layers ticking;  // layers that may hold a block random ticks act on (random_ticked)
    Layers warm;     // layers that may hold a block that gives warmth (warmth_reach)
    // Per (z & 15) * 16 + (x & 15): no solid block lies above this y.
    std::array<std::uint8_t, 256> solid_top = [] {
      std::array<std::uint8_t, 256> tops{};
      tops.fill(kChunkHeight - 1);
      return tops;
    }();
  };

  std::int32_t cx = 0;
  std::int32_t cz = 0;
  std::array<std::uint8_t, kChunkCells> blocks{};  // block id per cell; written as Summary says
  std::array<std::uint8_t, kChunkCells> data{};    // 4-bit block data (low nibble)
  std::array<std::uint8_t, kChunkCells> light{};   // sky light high nibble, block light low nibble
  std::uint8_t side_mask = 63;                     // 63 when the column has changed
  Summary summary;
};

// Whether random ticks act on the block: it ticks or falls and is no fluid (water and lava
// flow through their own updates).
[[nodiscard]] bool random_ticked(std::uint8_t id);

// The squared horizontal distance within which the block warms what stands near it: 16 for
// lava, a torch and a lit lamp, 25 for a lit furnace, 36 for a campfire (data bit 0 is the
// lit flag); 0 for every other block.
[[nodiscard]] constexpr std::int64_t warmth_reach(std::uint8_t id, std::uint8_t data) {
  const bool lit = (data & 1) != 0;
  if (id == kBlockLava || id == kBlockTorch) return 16;
  if (id == kBlockFurnace) return lit ? 25 : 0;
  if (id == kBlockLamp) return lit ? 16 : 0;
  if (id == kBlockCampfire) return 36;
  return 0;
}

// Recomputes `chunk.summary` exactly from its blocks: every layer bit and solid top as the
// cells have them now.
void summarize_column(Chunk& chunk);

// Brings `chunk.summary` up to the block `id` just written at cell (x, y, z) of the column
// (y 0..127): widens it for the new block, and lowers the solid top of (x, z) to the highest
// solid block left when the new block is not solid and the cell was the top.
void note_block(Chunk& chunk, std::int32_t x, std::int32_t y, std::int32_t z, std::uint8_t id);

// The key of a column, (x >> 4, z >> 4); ordered by cx, then cz.
struct ChunkKey {
  std::int32_t cx = 0;
  std::int32_t cz = 0;

  friend constexpr bool operator==(ChunkKey, ChunkKey) = default;
  friend constexpr auto operator<=>(ChunkKey, ChunkKey) = default;
};

// The key of the column holding cell (x, z).
[[nodiscard]] constexpr ChunkKey chunk_key_of(std::int32_t x, std::int32_t z) { return {x >> 4, z >> 4}; }

// The SplitMix64 increment, 2^64 divided by the golden ratio: the one odd constant every
// seeded generator and multiplicative hash of the server uses.
inline constexpr std::uint64_t kGoldenGamma = 0x9e3779b97f4a7c15ULL;

// The SplitMix64 finaliser without the increment.
[[nodiscard]] constexpr std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// The deterministic hash of maps keyed by chunk coordinates or cell indices: the state starts
// at 0 and each 32-bit value is folded in as state = mix64(state ^ value).
struct CoordHasher {
  [[nodiscard]] constexpr std::size_t operator()(ChunkKey key) const noexcept {
    return static_cast<std::size_t>(
        mix64(mix64(static_cast<std::uint32_t>(key.cx)) ^ static_cast<std::uint32_t>(key.cz)));
  }
  [[nodiscard]] constexpr std::size_t operator()(std::uint32_t cell) const noexcept {
    return static_cast<std::size_t>(mix64(cell));
  }
};

namespace detail {

// Open-addressing index from chunk key to a non-null pointer, linear probing over a
// power-of-two table kept at most half full. Lookups never allocate. The home slot is a
// one-multiply Fibonacci hash of the packed key: nothing observable depends on slot order
// (tables iterate in insertion order), so the cheapest good spread wins on this hot path.
class ChunkKeyIndex {
 public:
  [[nodiscard]] void* find(ChunkKey key) const noexcept {
    if (slots_.empty()) return nullptr;
    std::size_t i = home_of(key);
    for (;;) {
      const Slot& slot = slots_[i];
      if (slot.value == nullptr) return nullptr;
      if (slot.key == key) return slot.value;
      i = (i + 1) & mask_;
    }
  }
  // Adds key -> value (value not null) unless key is present; answers whether it was added.
  bool insert(ChunkKey key, void* value);
  // Removes key; answers whether it was present.
  bool erase(ChunkKey key) noexcept;
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  void clear() noexcept;

 private:
  struct Slot {
    ChunkKey key;
    void* value = nullptr;
  };
  void grow();
  [[nodiscard]] std::size_t home_of(ChunkKey key) const noexcept {
    const std::uint64_t packed =
        (std::uint64_t{static_cast<std::uint32_t>(key.cx)} << 32) | static_cast<std::uint32_t>(key.cz);
    return static_cast<std::size_t>((packed * kGoldenGamma) >> shift_);
  }

  std::vector<Slot> slots_;
  unsigned shift_ = 63;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace detail

// A map from chunk key to a heap object of T with a stable address. Entries are kept in
// insertion order (a deterministic order for the same history); sorted_keys gives ascending
// (cx, cz) for anything shown or written. Entries are never removed except by clear.
template <class T>
class ChunkTable {
 public:
  struct Entry {
    ChunkKey key;
    std::unique_ptr<T> value;
  };

  ChunkTable() = default;
  ChunkTable(ChunkTable&&) noexcept = default;
  ChunkTable& operator=(ChunkTable&&) noexcept = default;

  // The object under key, or nullptr. One hash probe, no allocation.
  [[nodiscard]] T* find(ChunkKey key) noexcept { return static_cast<T*>(index_.find(key)); }
  [[nodiscard]] const T* find(ChunkKey key) const noexcept { return static_cast<const T*>(index_.find(key)); }
  [[nodiscard]] bool contains(ChunkKey key) const noexcept { return index_.find(key) != nullptr; }

  // Stores value (not null) under key and answers (it, true); when key is present already the
  // table is left unchanged, value is destroyed and the answer is (existing, false).
  std::pair<T*, bool> insert(ChunkKey key, std::unique_ptr<T> value) {
    if (T* existing = find(key)) return {existing, false};
    T* raw = value.get();
    entries_.push_back(Entry{key, std::move(value)});
    index_.insert(key, raw);
    return {raw, true};
  }

  // The object under key, created value-initialised (for a Chunk: all zeros with its cx, cz
  // and side mask 63) when absent.
  T& get_or_create(ChunkKey key) {
    if (T* existing = find(key)) return *existing;
    auto value = std::make_unique<T>();
    if constexpr (std::is_same_v<T, Chunk>) {
      value->cx = key.cx;
      value->cz = key.cz;
    }
    return *insert(key, std::move(value)).first;
  }

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept {
    index_.clear();
    entries_.clear();
  }

  // Entries in insertion order.
  [[nodiscard]] auto begin() const noexcept { return entries_.begin(); }
  [[nodiscard]] auto end() const noexcept { return entries_.end(); }

  // Every key in ascending (cx, cz) order.
  [[nodiscard]] std::vector<ChunkKey> sorted_keys() const;

 private:
  std::vector<Entry> entries_;
  detail::ChunkKeyIndex index_;
};

template <class T>
std::vector<ChunkKey> ChunkTable<T>::sorted_keys() const {
  std::vector<ChunkKey> keys;
  keys.reserve(entries_.size());
  for (const Entry& entry : entries_) keys.push_back(entry.key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A first-in first-out queue of chunk keys that holds each key at most once; membership is
// one hash probe.
class KeyQueue {
 public:
  // Appends key unless it is queued already; answers whether it was appended.
  bool push(ChunkKey key);
  // Takes the front key out; nullopt when the queue is empty.
  std::optional<ChunkKey> pop_front();
  [[nodiscard]] bool contains(ChunkKey key) const noexcept { return members_.find(key) != nullptr; }
  // Removes every queued key for which pred(key) is true, keeping the order of the rest;
  // answers how many were removed.
  template <class Pred>
  std::size_t erase_if(Pred pred);
  [[nodiscard]] std::size_t size() const noexcept { return keys_.size() - head_; }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  void clear() noexcept;
  // Queued keys, front first.
  [[nodiscard]] auto begin() const noexcept { return keys_.begin() + static_cast<std::ptrdiff_t>(head_); }
  [[nodiscard]] auto end() const noexcept { return keys_.end(); }

 private:
  void compact();

  std::vector<ChunkKey> keys_;
  std::size_t head_ = 0;  // keys_[0..head_) are taken out already
  detail::ChunkKeyIndex members_;
};

template <class Pred>
std::size_t KeyQueue::erase_if(Pred pred) {
  std::size_t kept = head_;
  std::size_t removed = 0;
  for (std::size_t i = head_; i < keys_.size(); ++i) {
    ChunkKey key = keys_[i];
    if (pred(key)) {
      members_.erase(key);
      ++removed;
    } else {
      keys_[kept++] = key;
    }
  }
  keys_.resize(kept);
  return removed;
}

// One recorded cell of a column's edits.
struct CellEdit {
  std::uint32_t index = 0;  // cell index y * 256 + z * 16 + x
  std::uint8_t block = 0;
  std::uint8_t data = 0;  // low 4 bits

  friend bool operator==(const CellEdit&, const CellEdit&) = default;
};

// The cells of one column that changed since generation, with their latest (block, data).
// Dense storage: setting a cell is O(1); cells iterate in ascending index. A copy is a value
// like any other, but it shares the storage with its original until one of them is set, which
// then takes a private copy first: a save takes every column in microseconds and reads the
// shared cells on another thread. The storage is allocated by the first set, so an empty
// ChunkEdits costs a pointer, and set allocates only then or to leave a shared storage.
class ChunkEdits {
  struct Storage;

 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = CellEdit;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = CellEdit;

    Iterator() = default;
    [[nodiscard]] CellEdit operator*() const {
      std::uint16_t v = storage_->values[index_];
      return {static_cast<std::uint32_t>(index_), static_cast<std::uint8_t>(v & 0xff),
              static_cast<std::uint8_t>((v >> 8) & 15)};
    }
    Iterator& operator++() {
      if (rest_ != 0) {
        index_ = (index_ & ~std::size_t{63}) + static_cast<std::size_t>(std::countr_zero(rest_));
        rest_ &= rest_ - 1;
      } else {
        *this = Iterator(storage_, (index_ >> 6) + 1);
      }
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

   private:
    friend class ChunkEdits;
    // The first recorded cell in presence word `word` or after it; the end without storage.
    Iterator(const Storage* storage, std::size_t word) : storage_(storage) {
      if (storage == nullptr) return;
      for (; word < storage->present.size(); ++word) {
        const std::uint64_t bits = storage->present[word];
        if (bits == 0) continue;
        index_ = (word << 6) + static_cast<std::size_t>(std::countr_zero(bits));
        rest_ = bits & (bits - 1);
        return;
      }
    }
    // The end.
    explicit Iterator(const Storage* storage) : storage_(storage) {}

    const Storage* storage_ = nullptr;
    std::size_t index_ = kChunkCells;
    // The recorded cells of index_'s presence word above index_: the next steps need no
    // search, which keeps a walk over a full column to a few instructions a cell.
    std::uint64_t rest_ = 0;
  };

  ChunkEdits() = default;
  // Shares the storage of `other`; neither sees the other's later sets.
  ChunkEdits(const ChunkEdits& other) noexcept;
  ChunkEdits(ChunkEdits&& other) noexcept : storage_(std::exchange(other.storage_, nullptr)) {}
  ChunkEdits& operator=(const ChunkEdits& other) noexcept;
  ChunkEdits& operator=(ChunkEdits&& other) noexcept;
  ~ChunkEdits();

  // Records (block, data & 15) for the cell, replacing an earlier value. index must be below
  // kChunkCells (readers of outside data check it first); a larger one is a fault. Copies the
  // storage first while another ChunkEdits shares it.
  void set(std::uint32_t index, std::uint8_t block, std::uint8_t data);
  // The recorded cell, or nullopt.
  [[nodiscard]] std::optional<CellEdit> get(std::uint32_t index) const;
  [[nodiscard]] std::size_t size() const noexcept { return storage_ == nullptr ? 0 : storage_->count; }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  // Cells in ascending index order.
  [[nodiscard]] Iterator begin() const { return Iterator(storage_, std::size_t{0}); }
  [[nodiscard]] Iterator end() const { return Iterator(storage_); }
  // The cells as a list, ascending index.
  [[nodiscard]] std::vector<CellEdit> cells() const;

 private:
  struct Storage {
    std::array<std::uint64_t, kChunkCells / 64> present{};
    std::array<std::uint16_t, kChunkCells> values{};  // block | data << 8
    std::size_t count = 0;
    // How many ChunkEdits share this storage.
    std::atomic<std::uint32_t> holders{1};
  };

  // Gives up this value's share of the storage, freeing it with the last share.
  void release() noexcept;

  Storage* storage_ = nullptr;  // null while no cell was ever set
};

// The loaded columns.
using ChunkMap = ChunkTable<Chunk>;
// The edits against generation: chunk key -> the column's changed cells.
using EditMap = ChunkTable<ChunkEdits>;

}  // namespace brelk
