// Stacks, inventories and the chunk-keyed containers.

#include "engine/chunk.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/fault.h"

namespace brelk {

// ---------------------------------------------------------------------------
// Stacks and inventories
// ---------------------------------------------------------------------------

namespace {

// Implements the storage rules for item stacks, columns and sets of chunk keys. Stacks are cut to
// their item's limit and poured into an inventory in two passes. A column's summary is built by a
// full scan and then adjusted one block at a time. Chunk keys live in an open-addressing hash
// table, which a queue pairs with a vector to stay in order without duplicates. Edited cells sit
// in reference-counted storage that is copied before a write whenever someone else still holds it.
constexpr std::uint16_t kBowDurability = 384;
constexpr std::uint16_t kShearsDurability = 238;

// A tier past the end of the table gives 0 instead of reading out of bounds.
std::uint16_t by_tier(std::uint8_t tier) {
  return tier < kDurabilityByTier.size() ? kDurabilityByTier[tier] : 0;
}

// The full durability of an item without the shears case.
std::uint16_t kind_durability(const ItemInfo& info) {
  switch (info.kind) {
    case ItemKind::Tool:
      return by_tier(info.tier);
    case ItemKind::Armor:
      // Armor indexes the same table by its type field, not by its tier.
      return by_tier(info.type);
    case ItemKind::Bow:
      return kBowDurability;
    default:
      return 0;
  }
}

}  // namespace

std::uint16_t durability(std::uint16_t id) {
  if (id == kItemShears) return kShearsDurability;
  return kind_durability(item_info(id));
}

// Cuts an oversized count instead of splitting it: 100 of an item that stacks to 64 gives one
// stack of 64, and the other 36 are not reported. A limit of 0 counts as 1.
std::optional<Stack> make_stack(std::uint16_t id, std::uint16_t count) {
  if (id == 0 || count == 0) return std::nullopt;
  const std::uint16_t limit = std::max<std::uint16_t>(item_info(id).max_stack, 1);
  return Stack{id, std::min(count, limit), durability(id)};
}

Stack single_stack(std::uint8_t block) { return Stack{block, 1, kind_durability(item_info(block))}; }

void normalize(Inventory& inventory) {
  inventory.selected = std::min<std::uint8_t>(inventory.selected, kHotbarSlots - 1);
  inventory.grid_size = inventory.grid_size >= 3 ? 3 : 2;
  for (Stack& slot : inventory.s) {
    // Wipes whatever id or durability an empty slot still carries.
    if (slot.empty()) slot = Stack{};
  }
}

// Tops up matching stacks first, then opens empty slots. With a limit of 64, adding 10 to a slot
// holding 60 puts 4 there and 6 in the first empty slot. What fits nowhere comes back in left, and
// first_slot names the first slot touched.
AddOutcome add_to_inventory(Inventory& inventory, Stack stack) {
  AddOutcome outcome;
  if (stack.empty()) return outcome;
  const std::uint16_t max_stack = item_info(stack.id).max_stack;
  const std::uint16_t limit = max_stack >= 2 ? max_stack : 1;
  std::uint16_t remaining = stack.count;
  // Items that do not stack skip this pass and take one empty slot each.
  if (max_stack >= 2) {
    for (std::size_t i = 0; i < kCarrySlots && remaining > 0; ++i) {
      Stack& slot = inventory.s[i];
      if (slot.id != stack.id || slot.count >= limit) continue;
      // An id-matching slot with count 0 is empty; the fill pass opens it properly.
      if (slot.count == 0) continue;
      const std::uint16_t take = std::min<std::uint16_t>(remaining, limit - slot.count);
      slot.count = static_cast<std::uint16_t>(slot.count + take);
      remaining = static_cast<std::uint16_t>(remaining - take);
      if (!outcome.first_slot) outcome.first_slot = i;
    }
  }
  for (std::size_t i = 0; i < kCarrySlots && remaining > 0; ++i) {
    Stack& slot = inventory.s[i];
    if (!slot.empty()) continue;
    const std::uint16_t take = std::min(remaining, limit);
    slot = Stack{stack.id, take, stack.durability};
    remaining = static_cast<std::uint16_t>(remaining - take);
    if (!outcome.first_slot) outcome.first_slot = i;
  }
  outcome.left = remaining;
  return outcome;
}

// ---------------------------------------------------------------------------
// Column summaries
// ---------------------------------------------------------------------------

bool random_ticked(std::uint8_t id) {
  const std::uint16_t flags = block_info(id).flags;
  return (flags & (kFlagTicks | kFlagFalls)) != 0 && (flags & kFlagFluid) == 0;
}

void summarize_column(Chunk& chunk) {
  constexpr std::uint8_t kTicking = 1;
  constexpr std::uint8_t kWarm = 2;
  constexpr std::uint8_t kSolid = 4;
  std::array<std::uint8_t, 256> kinds{};
  // Classifies the 256 ids once, so the scan below needs one table lookup per cell instead of
  // three calls.
  for (std::size_t id = 0; id < kinds.size(); ++id) {
    const auto block = static_cast<std::uint8_t>(id);
    kinds[id] = static_cast<std::uint8_t>((random_ticked(block) ? kTicking : 0) |
                                          (warmth_reach(block, 1) > 0 ? kWarm : 0) | (is_solid(block) ? kSolid : 0));
  }
  Chunk::Summary summary;
  summary.ticking.words = {};
  summary.warm.words = {};
  // A top of 0 can mean either a solid block at y 0 or no solid block at all.
  summary.solid_top.fill(0);
  for (std::int32_t y = 0; y < kChunkHeight; ++y) {
    const std::uint8_t* layer = chunk.blocks.data() + cell_index(0, y, 0);
    std::uint8_t seen = 0;
    for (std::size_t i = 0; i < 256; ++i) {
      const std::uint8_t kind = kinds[layer[i]];
      seen |= kind;
      // Layers are visited from the bottom up, so the last write is the highest solid block.
      if ((kind & kSolid) != 0) summary.solid_top[i] = static_cast<std::uint8_t>(y);
    }
    if ((seen & kTicking) != 0) summary.ticking.add(y);
    if ((seen & kWarm) != 0) summary.warm.add(y);
  }
  chunk.summary = summary;
}

// Call it after the block is written, because the downward search reads the chunk. Ticking and
// warm layers are only added here; a layer stays listed after its last such block is gone, until
// summarize_column rebuilds the summary.
void note_block(Chunk& chunk, std::int32_t x, std::int32_t y, std::int32_t z, std::uint8_t id) {
  Chunk::Summary& summary = chunk.summary;
  if (random_ticked(id)) summary.ticking.add(y);
  if (warmth_reach(id, 1) > 0) summary.warm.add(y);
  std::uint8_t& top = summary.solid_top[cell_index(x, 0, z)];
  if (is_solid(id)) {
    if (y > top) top = static_cast<std::uint8_t>(y);
  } else if (y == top) {
    // If the top at 10 is removed and the next solid block is at 4, this stops at 4; with none
    // left it stops at 0.
    std::int32_t below = y;
    while (below > 0 && !is_solid(chunk.blocks[cell_index(x, below, z)])) --below;
    top = static_cast<std::uint8_t>(below);
  }
}

// ---------------------------------------------------------------------------
// Chunk-keyed containers
// ---------------------------------------------------------------------------

namespace detail {

namespace {
// Must be a power of two, because probing wraps with capacity - 1 as a mask.
constexpr std::size_t kInitialSlots = 16;
}  // namespace

// A null value marks a free slot, so it cannot be stored. A key already present keeps its old
// value and gives false.
bool ChunkKeyIndex::insert(ChunkKey key, void* value) {
  if (value == nullptr) BRELK_FAULT("chunk index given a null value");
  // Keeps the table at most half full, so that every probe meets a free slot and ends. With 16
  // slots the ninth key makes it grow.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  std::size_t i = home_of(key);
  for (;;) {
    Slot& slot = slots_[i];
    if (slot.value == nullptr) {
      slot.key = key;
      slot.value = value;
      ++size_;
      return true;
    }
    if (slot.key == key) return false;
    i = (i + 1) & mask_;
  }
}

bool ChunkKeyIndex::erase(ChunkKey key) noexcept {
  if (slots_.empty()) return false;
  std::size_t i = home_of(key);
  for (;;) {
    if (slots_[i].value == nullptr) return false;
    if (slots_[i].key == key) break;
    i = (i + 1) & mask_;
  }
  // Backward-shift deletion keeps every probe chain unbroken without tombstones.
  slots_[i].value = nullptr;
  --size_;
  std::size_t hole = i;
  std::size_t j = i;
  for (;;) {
    j = (j + 1) & mask_;
    if (slots_[j].value == nullptr) return true;
    const std::size_t home = home_of(slots_[j].key);
    // An entry stays if its home lies after the hole and up to j, going round the end, since its
    // probe never crosses the hole. With the hole at 3 and j at 5, home 4 stays but home 3 must
    // move, or the gap would hide it.
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    slots_[j].value = nullptr;
    hole = j;
  }
}

// Keeps the capacity; old keys remain in the slots but count as free.
void ChunkKeyIndex::clear() noexcept {
  for (Slot& slot : slots_) slot.value = nullptr;
  size_ = 0;
}

void ChunkKeyIndex::grow() {
  std::vector<Slot> old = std::move(slots_);
  const std::size_t capacity = old.empty() ? kInitialSlots : old.size() * 2;
  slots_.assign(capacity, Slot{});
  mask_ = capacity - 1;
  // For 16 slots this is 60, which leaves the top 4 bits of a 64-bit value, an index from 0 to 15.
  shift_ = static_cast<unsigned>(64 - std::countr_zero(capacity));
  // Reset because insert counts each entry again. The doubled table has ample room, so insert does
  // not grow it in turn.
  size_ = 0;
  for (const Slot& slot : old) {
    if (slot.value != nullptr) insert(slot.key, slot.value);
  }
}

}  // namespace detail

namespace {
// The membership set of a KeyQueue needs a non-null value; it is never dereferenced.
char queue_member_tag = 0;
}  // namespace

bool KeyQueue::push(ChunkKey key) {
  // The set refuses a key that is still waiting; once popped, the key may be queued again.
  if (!members_.insert(key, &queue_member_tag)) return false;
  keys_.push_back(key);
  return true;
}

std::optional<ChunkKey> KeyQueue::pop_front() {
  if (empty()) return std::nullopt;
  // Only moves the head on, so popping does not shift the rest of the vector each time.
  const ChunkKey key = keys_[head_++];
  members_.erase(key);
  compact();
  return key;
}

void KeyQueue::clear() noexcept {
  keys_.clear();
  head_ = 0;
  members_.clear();
}

void KeyQueue::compact() {
  if (head_ == keys_.size()) {
    keys_.clear();
    head_ = 0;
  } else if (head_ >= 64 && head_ * 2 >= keys_.size()) {
    // Waits for at least 64 popped keys that make up half the vector, so a shift never moves more
    // keys than it drops.
    keys_.erase(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

// The storage is shared between the loop's world and save images the saver thread reads.
// Only a holder can make another holder, so a count of one seen by the owner means nobody
// else holds it or can come to hold it. The count falls with acquire-release and is read
// with acquire: every share given up, and so every read the other thread made through it,
// happens before the owner goes on to write in place or to free.
ChunkEdits::ChunkEdits(const ChunkEdits& other) noexcept : storage_(other.storage_) {
  if (storage_ != nullptr) storage_->holders.fetch_add(1, std::memory_order_relaxed);
}

ChunkEdits& ChunkEdits::operator=(const ChunkEdits& other) noexcept {
  // Taken before the release, which clears this value, that may be `other` itself.
  Storage* shared = other.storage_;
  if (shared != nullptr) shared->holders.fetch_add(1, std::memory_order_relaxed);
  release();
  storage_ = shared;
  return *this;
}

ChunkEdits& ChunkEdits::operator=(ChunkEdits&& other) noexcept {
  // Without this test, moving a value onto itself would release its own storage and lose the
  // edits.
  if (this != &other) {
    release();
    storage_ = std::exchange(other.storage_, nullptr);
  }
  return *this;
}

ChunkEdits::~ChunkEdits() { release(); }

void ChunkEdits::release() noexcept {
  // fetch_sub returns the count before the decrement, so 1 means this was the last holder.
  if (storage_ != nullptr && storage_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete storage_;
  storage_ = nullptr;
}

void ChunkEdits::set(std::uint32_t index, std::uint8_t block, std::uint8_t data) {
  if (index >= kChunkCells) BRELK_FAULT("cell index outside the column");
  if (storage_ == nullptr) {
    storage_ = new Storage();
  } else if (storage_->holders.load(std::memory_order_acquire) != 1) {
    // Copied while this holder still counts; after release the other holder could free the source.
    Storage* own = new Storage{storage_->present, storage_->values, storage_->count};
    release();
    storage_ = own;
  }
  std::uint64_t& word = storage_->present[index >> 6];
  const std::uint64_t bit = std::uint64_t{1} << (index & 63);
  // Counts a cell only on its first edit; editing it again just replaces the value.
  if ((word & bit) == 0) {
    word |= bit;
    ++storage_->count;
  }
  // Block in the low byte, the low four bits of data above it: block 5 with data 3 is stored as
  // 0x305.
  storage_->values[index] = static_cast<std::uint16_t>(block | ((data & 15) << 8));
}

std::optional<CellEdit> ChunkEdits::get(std::uint32_t index) const {
  if (index >= kChunkCells || storage_ == nullptr) return std::nullopt;
  // The bit, not the value, tells whether a cell was edited, since block 0 with data 0 is also
  // stored as 0. Index 130 is bit 2 of word 2.
  if ((storage_->present[index >> 6] & (std::uint64_t{1} << (index & 63))) == 0) return std::nullopt;
  const std::uint16_t v = storage_->values[index];
  return CellEdit{index, static_cast<std::uint8_t>(v & 0xff), static_cast<std::uint8_t>(v >> 8)};
}

std::vector<CellEdit> ChunkEdits::cells() const {
  std::vector<CellEdit> out;
  out.reserve(size());
  for (CellEdit cell : *this) out.push_back(cell);
  return out;
}

}  // namespace brelk
