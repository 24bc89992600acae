// The world record, cell access and the block rules.

#include "engine/world.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "base/number.h"

namespace brelk {

namespace {

// Neighbour arithmetic is done in 64 bits; a neighbour beyond the 32-bit range is no cell.
[[nodiscard]] bool fits_i32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

// set_block queues redstone work for these ids alone. A block that should react to redstone must
// be listed here, or placing, removing or changing a neighbour of it queues nothing.
[[nodiscard]] bool is_redstone_part(std::uint8_t id) {
  switch (id) {
    case kBlockRedstoneTorch:
    case kBlockRedstoneWire:
    case kBlockRepeater:
    case kBlockLamp:
    case kBlockDoorWood:
    case kBlockBlockRedstone:
    case kBlockFenceGate:
      return true;
    default:
      return false;
  }
}

[[nodiscard]] bool is_fluid(std::uint8_t id) { return id == kBlockWater || id == kBlockLava; }

// Whether one of the six neighbours of a cell (y in 0..127) holds water or lava.
[[nodiscard]] bool beside_fluid(const World& world, std::int32_t x, std::int32_t y, std::int32_t z) {
  // Widened before adding, because x + 1 at the largest 32-bit value would overflow. block_at_wide
  // reads such a neighbour as air, as it does for one above or below the world.
  const std::int64_t x64 = x;
  const std::int64_t y64 = y;
  const std::int64_t z64 = z;
  return is_fluid(block_at_wide(world, x64, y64 + 1, z64)) || is_fluid(block_at_wide(world, x64, y64 - 1, z64)) ||
         is_fluid(block_at_wide(world, x64 + 1, y64, z64)) || is_fluid(block_at_wide(world, x64 - 1, y64, z64)) ||
         is_fluid(block_at_wide(world, x64, y64, z64 + 1)) || is_fluid(block_at_wide(world, x64, y64, z64 - 1));
}

}  // namespace

std::uint64_t detail::draw_hash_key() {
  std::random_device device;
  // Each draw gives 32 bits: one fills the high half of the key and the other the low half.
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// Each shift carries high bits back down, since a multiplication only spreads them upward. The
// order of arguments matters: each passes through a different number of rounds. Any change here
// alters every draw seeded through it.
std::uint64_t fold_hash(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  constexpr std::uint64_t kMul = 0x1000000001b3ULL;
  std::uint64_t h = (a ^ kGoldenGamma) * kMul;
  h = (h ^ (h >> 31) ^ b) * kMul;
  h = (h ^ (h >> 31) ^ c) * kMul;
  return h ^ (h >> 31);
}

Xorshift128Plus seeded_rng(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  return seeded_generator(fold_hash(a, b, c));
}

Entity new_item(World& world, Stack stack, Vec3 at, Vec3 vel, std::uint32_t pickup_delay) {
  Entity item;
  // The id is spent on every call, even when the caller never appends the entity.
  item.id = world.next_entity_id++;
  item.kind = EntityKind::Item;
  item.pos = at;
  item.vel = vel;
  item.width = kItemSize;
  item.height = kItemSize;
  item.pickup_delay = pickup_delay;
  item.hp = 1;
  if (!stack.empty()) item.stack = stack;
  return item;
}

// The append may reallocate the entity list, so references and iterators into it must not be used
// after this call.
void spawn_dropped_item(World& world, Stack stack, Vec3 at) { world.entities.push_back(new_item(world, stack, at)); }

World new_world(std::uint64_t seed) {
  World world;
  world.seed = seed;
  // The xor makes the loot generator start from another word than the plain seed: seed 0 starts it
  // from 0x5eed.
  world.loot = seeded_generator(seed ^ 0x5eedULL);
  return world;
}

std::unique_ptr<Chunk> new_chunk(std::int32_t cx, std::int32_t cz) {
  auto chunk = std::make_unique<Chunk>();
  chunk->cx = cx;
  chunk->cz = cz;
  chunk->side_mask = 63;
  return chunk;
}

void mark_chunk_changed(World& world, std::int32_t cx, std::int32_t cz) {
  const ChunkKey key{cx, cz};
  // A lookup only, so marking the neighbour of an edited border cell never loads or creates that
  // neighbour.
  if (Chunk* chunk = world.chunks.find(key)) chunk->side_mask = 63;
  world.changed_chunks.push(key);
}

void queue_block_update(World& world, std::int32_t x, std::int32_t y, std::int32_t z) {
  auto in_height = [](std::int64_t v) { return v >= 0 && v < kChunkHeight; };
  const std::int64_t y64 = y;
  auto add = [&](std::int64_t px, std::int64_t py, std::int64_t pz) {
    // The height is tested before each call, so only x and z can still be out of range here.
    if (!fits_i32(px) || !fits_i32(pz)) return;
    world.pending_updates.push_back(
        {static_cast<std::int32_t>(px), static_cast<std::int32_t>(py), static_cast<std::int32_t>(pz)});
  };
  // Just outside the world a single cell is queued: y = -1 gives y 0, and y = 128 gives y 127.
  // Repeats from neighbouring changes are left in the list, as take_batch drops them.
  if (in_height(y64)) add(x, y64, z);
  if (in_height(y64 + 1)) add(x, y64 + 1, z);
  if (in_height(y64 - 1)) add(x, y64 - 1, z);
  if (in_height(y64)) {
    add(std::int64_t{x} + 1, y64, z);
    add(std::int64_t{x} - 1, y64, z);
    add(x, y64, std::int64_t{z} + 1);
    add(x, y64, std::int64_t{z} - 1);
  }
}

void set_block(World& world, std::int32_t x, std::int32_t y, std::int32_t z, std::uint8_t id,
               std::uint8_t data) {
  if (y < 0 || y >= kChunkHeight) return;
  const ChunkKey key = chunk_key_of(x, z);
  Chunk& chunk = world.chunks.get_or_create(key);
  const std::size_t index = cell_index(x, y, z);
  // Kept because the fluid and redstone tests below need the previous id: removing water or a
  // torch must wake the surroundings just as placing one does.
  const std::uint8_t old = chunk.blocks[index];
  // The stored data is a nibble, so only an exact match of the byte passed in is a no-op.
  if (old == id && chunk.data[index] == data) return;
  // Data 18 is stored as 2, while the BlockChange below still carries 18.
  const auto nibble = static_cast<std::uint8_t>(data & 15);
  chunk.blocks[index] = id;
  chunk.data[index] = nibble;
  note_block(chunk, x, y, z, id);

  // Recorded under the same key and index as the cell, so generate_chunk can lay the edit over
  // freshly generated terrain.
  world.edits.get_or_create(key).set(static_cast<std::uint32_t>(index), id, nibble);

  chunk.side_mask = 63;
  world.changed_chunks.push(key);
  // The mask gives 0..15 for negative coordinates too: x = -1 gives 15, the column's last cell,
  // and x = -16 gives 0, its first. A corner cell marks two neighbours but not the diagonal one.
  if ((x & 15) == 0) {
    mark_chunk_changed(world, key.cx - 1, key.cz);
  } else if ((x & 15) == 15) {
    mark_chunk_changed(world, key.cx + 1, key.cz);
  }
  if ((z & 15) == 0) {
    mark_chunk_changed(world, key.cx, key.cz - 1);
  } else if ((z & 15) == 15) {
    mark_chunk_changed(world, key.cx, key.cz + 1);
  }

  // Two writes to one cell in the same tick leave two records, in the order they were made.
  world.block_changes.push_back({x, y, z, id, data});
  world.relight_queue.push(key);

  // A change beside resting water or lava (a dug pool wall or floor) must wake it as well,
  // or the fluid would never flow into the opened cell.
  if (is_fluid(id) || is_fluid(old) || beside_fluid(world, x, y, z)) queue_block_update(world, x, y, z);

  if (is_redstone_part(id) || is_redstone_part(old)) {
    struct Offset {
      int dx, dy, dz;
    };
    constexpr std::array<Offset, 7> kOffsets = {
        {{0, 0, 0}, {0, 1, 0}, {0, -1, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}}};
    for (const Offset& o : kOffsets) {
      if (o.dy < 0 && y == 0) continue;
      const std::int64_t nx = std::int64_t{x} + o.dx;
      const std::int64_t ny = std::int64_t{y} + o.dy;
      const std::int64_t nz = std::int64_t{z} + o.dz;
      // The cell already holds its new block here, so breaking a torch beside a wire queues the
      // wire but not the emptied cell. A neighbour outside the 32-bit range reads as air, so the
      // casts below lose nothing.
      if (is_redstone_part(block_at_wide(world, nx, ny, nz))) {
        world.redstone_updates.push_back(
            {static_cast<std::int32_t>(nx), static_cast<std::int32_t>(ny), static_cast<std::int32_t>(nz)});
      }
    }
  }
}

std::optional<std::int32_t> ground_height(const World& world, Vec3 position) {
  if (world.chunks.empty()) return std::nullopt;
  const auto x = floor_to<std::int32_t>(position.x);
  const auto z = floor_to<std::int32_t>(position.z);
  const Chunk* chunk = chunk_at(world, x, z);
  if (chunk == nullptr) return std::nullopt;
  // Heights outside the column read as air, so the headroom test near the top needs no bounds
  // check of its own.
  auto block = [&](std::int64_t y) -> std::uint8_t {
    return y >= 0 && y < kChunkHeight ? chunk->blocks[cell_index(x, static_cast<std::int32_t>(y), z)] : 0;
  };
  // Bit 2 of a gate's data marks it open; an open gate counts as headroom and not as ground.
  auto open_gate = [&](std::int64_t y) {
    return block(y) == kBlockFenceGate && (chunk->data[cell_index(x, static_cast<std::int32_t>(y), z)] & 2) != 0;
  };
  auto passable = [&](std::int64_t y) { return !is_solid(block(y)) || open_gate(y); };
  // Starting at the top of the column at most keeps a position far above the world cheap.
  const std::int64_t start = std::min<std::int64_t>(floor_to<std::int32_t>(position.y), kChunkHeight - 1);
  // Ground needs two passable cells above it: from y 70.3 with stone at 63 and air from 64 up, the
  // result is 64. The cell at y 0 is never tried as ground.
  for (std::int64_t y = start; y >= 1; --y) {
    if (is_solid(block(y)) && !open_gate(y) && passable(y + 1) && passable(y + 2)) {
      return static_cast<std::int32_t>(y + 1);
    }
  }
  // Reached when no standing place lies at or below the position, such as inside solid rock. A
  // highest solid block at 90 gives 91, and one at 127 is capped to 126.
  for (std::int32_t n = kChunkHeight - 1; n >= 1; --n) {
    if (is_solid(block(n))) return std::min(n + 1, 126);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Block rules
// ---------------------------------------------------------------------------

float block_height(std::uint8_t id, std::uint8_t data) {
  const int d = data & 7;
  switch (id) {
    case kBlockWater:
      // Data 0 gives 0.9375 and data 7 about 0.117, so a higher level means shallower water.
      return static_cast<float>(8 - d) * 0.125F * 0.9375F;
    case kBlockLava:
      // Levels from 3 up share the lowest height: data 0 gives 0.875, data 3 to 7 give 0.21875.
      return static_cast<float>(4 - std::min(d, 3)) * 0.25F * 0.875F;
    case kBlockFarmland:
      return 0.9375F;
    case kBlockSnowLayer:
      // Data 0 and 1 both give one eighth, so a layer never has zero height.
      return static_cast<float>(std::max(d, 1)) * 0.125F;
    case kBlockPuddle:
      return static_cast<float>(std::min(d, 3) + 1) * 0.125F;
    case kBlockRail:
    case kBlockCarpetWhite:
    case kBlockCarpetRed:
    case kBlockCarpetBlue:
    case kBlockCarpetBlack:
    case kBlockCarpetYellow:
      return 0.0625F;
    case kBlockFenceGate:
      return (data & 2) != 0 ? 0.1875F : 1.0F;
    case kBlockNest:
      return 0.375F;
    // Ids without a case, air included, count as full height, so this value alone does not tell
    // whether a cell is solid.
    default:
      return 1.0F;
  }
}

bool reed_can_stay(const World& world, std::int32_t x, std::int32_t y, std::int32_t z) {
  auto wet = [](std::uint8_t id) { return id == kBlockWater || id == kBlockPuddle; };
  const std::int64_t y64 = y;
  // At y = 0 the cell below reads as air, so a reed there fails the ground test.
  const std::uint8_t ground = block_at_wide(world, x, y64 - 1, z);
  if (ground != kBlockDirt && ground != kBlockGrass && ground != kBlockSand && ground != kBlockFarmland) {
    return false;
  }
  if (wet(block_at_wide(world, x, y64, z)) || wet(block_at_wide(world, x, y64 - 1, z))) return true;
  struct Side {
    int dx, dz;
  };
  constexpr std::array<Side, 4> kSides = {{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};
  // Diagonal cells do not count. A reed at y 64 on a shore stays when one of its four sides holds
  // water at y 63.
  for (const Side& side : kSides) {
    const std::int64_t nx = std::int64_t{x} + side.dx;
    const std::int64_t nz = std::int64_t{z} + side.dz;
    if (wet(block_at_wide(world, nx, y64, nz)) || wet(block_at_wide(world, nx, y64 - 1, nz))) return true;
  }
  return false;
}

namespace {

// The tool tier a block needs before it yields anything: 3 iron, 1 any tool, 0 none.
[[nodiscard]] std::uint8_t required_tier(std::uint8_t block) {
  switch (block) {
    case kBlockObsidian:
    case kBlockOreGold:
    case kBlockOreLapis:
    case kBlockOreDiamond:
    case kBlockOreEmerald:
    case kBlockOreRedstone:
      return 3;
    case kBlockStone:
    case kBlockCobblestone:
    case kBlockMossyCobble:
    case kBlockMossyStone:
    case kBlockStoneBricks:
    case kBlockBricks:
    case kBlockSandstone:
    case kBlockFurnace:
    case kBlockAndesite:
    case kBlockDiorite:
    case kBlockGranite:
    case kBlockOreCoal:
    case kBlockOreIron:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

DigResult dig_result(const Inventory& inventory, std::uint8_t block) {
  const std::uint8_t tier = required_tier(block);
  if (tier != 0) {
    const ItemInfo held = item_info(inventory.s[held_slot(inventory)].id);
    // The kind is tested as well as the tier, so an item that is no tool never harvests such a
    // block. A tier 1 tool gets cobblestone but nothing from diamond ore.
    if (held.kind != ItemKind::Tool || held.tier < tier) return {std::nullopt, false};
  }
  const BlockInfo& info = block_info(block);
  // Harvest stays true for a block whose rule drops nothing, which tells that case from a missing
  // tool, where it is false.
  DigResult result{std::nullopt, true};
  switch (info.drop_kind) {
    case kDropSelf:
      result.drop = make_stack(block, info.drop_count);
      break;
    case kDropBlock:
      result.drop = make_stack(info.drop_block, info.drop_count);
      break;
    case kDropItem:
      result.drop = make_stack(info.drop_item, info.drop_count);
      break;
    default:
      break;
  }
  return result;
}

std::vector<std::int32_t> reeds_above(const World& world, std::int32_t x, std::int32_t y, std::int32_t z) {
  std::vector<std::int32_t> out;
  // The first cell that is no reed ends the run: above y 64, reeds at 65, 66 and 68 give 65 and
  // 66. The 64-bit counter keeps y + 1 from overflowing.
  for (std::int64_t up = std::int64_t{y} + 1; up < kChunkHeight; ++up) {
    if (block_at_wide(world, x, up, z) != kBlockReed) break;
    out.push_back(static_cast<std::int32_t>(up));
  }
  return out;
}

}  // namespace brelk
