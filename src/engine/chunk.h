#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace brelk {

// An item stack. A slot whose id or count is 0 is empty and is stored as all zeros.
struct Stack {
  std::uint16_t id = 0;
  std::uint16_t count = 0;
  std::uint16_t durability = 0;  // full durability from make_stack; 0 for items that do not wear

  friend bool operator==(const Stack&, const Stack&) = default;
};

inline constexpr std::size_t kInventorySlots = 51;

// A player's 51 slots: 0-8 hotbar, 9-35 storage, 36-39 armour, 40-48 crafting grid,
// 49-50 plain slots. The held item is slot min(selected, 8).
struct Inventory {
  std::array<Stack, kInventorySlots> s{};
  std::uint8_t selected = 0;   // 0..8 after normalisation
  std::uint8_t grid_size = 2;  // 2 or 3

  friend bool operator==(const Inventory&, const Inventory&) = default;
};

inline constexpr int kChunkHeight = 128;
inline constexpr std::size_t kChunkCells = 16 * kChunkHeight * 16;

// Index of a cell within its column: y * 256 + (z & 15) * 16 + (x & 15), for y 0..127.
[[nodiscard]] constexpr std::size_t cell_index(std::int32_t x, std::int32_t y, std::int32_t z) {
  return static_cast<std::size_t>(y) * 256 + static_cast<std::size_t>(z & 15) * 16 +
         static_cast<std::size_t>(x & 15);
}

// One column of 16 x 128 x 16 cells, keyed by (x >> 4, z >> 4).
struct Chunk {
  std::int32_t cx = 0;
  std::int32_t cz = 0;
  std::array<std::uint8_t, kChunkCells> blocks{};  // block id per cell
  std::array<std::uint8_t, kChunkCells> data{};    // 4-bit block data (low nibble)
  std::array<std::uint8_t, kChunkCells> light{};   // sky light high nibble, block light low nibble
  std::uint8_t side_mask = 63;                     // 63 when the column has changed
};

}  // namespace brelk
