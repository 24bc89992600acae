#pragma once

#include <array>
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

}  // namespace brelk
