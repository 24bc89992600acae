#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brelk {

// What a recipe accepts in one cell: one item id or any of a list of ids.
struct Ingredient {
  std::vector<std::uint16_t> ids;  // one id or the accepted alternatives

  // Whether the ingredient accepts the item.
  [[nodiscard]] bool accepts(std::uint16_t id) const;
  friend bool operator==(const Ingredient&, const Ingredient&) = default;
};

// One key entry of a recipe: a pattern character and what it stands for.
struct RecipeKey {
  char symbol = ' ';
  Ingredient ingredient;

  friend bool operator==(const RecipeKey&, const RecipeKey&) = default;
};

// A crafting recipe. In a pattern ' ' and '.' are empty cells; every other character is looked
// up in `key`. A shapeless recipe takes each non-empty pattern character as one ingredient in
// any position; a shaped one is compared with the bounding box of the grid's occupied cells,
// without mirroring. The result is make_stack(result, count).
struct Recipe {
  std::string name;
  std::vector<std::string> pattern;
  std::vector<RecipeKey> key;
  std::uint16_t result = 0;
  std::uint16_t count = 0;
  bool shapeless = false;

  // The ingredient for a pattern character, or nullptr when the key has none.
  [[nodiscard]] const Ingredient* find(char symbol) const;
};

// The 104 recipes, in matching order: 72 listed recipes, 20 tools, 12 armour pieces. Built on
// first use and kept for the life of the process.
[[nodiscard]] const std::vector<Recipe>& build_recipes();

// The crafting grid as the Craft request sees it: nine cells, row-major, each an item id or none.
using CraftGrid = std::array<std::optional<std::uint16_t>, 9>;

// The item ids of the occupied cells of rows and columns 0..size-1 (size clamped to 1..3),
// row by row, left to right.
[[nodiscard]] std::vector<std::uint16_t> grid_items(const CraftGrid& grid, std::size_t size);

// Whether every item can be given a distinct ingredient that accepts it (depth-first with
// backtracking, items in list order, ingredients tried in list order). False when the lists'
// lengths differ.
[[nodiscard]] bool match_shapeless(std::span<const std::uint16_t> items,
                                   std::span<const Ingredient> ingredients);

// Whether the recipe matches the grid of the given size (2 or 3).
[[nodiscard]] bool recipe_matches(const Recipe& recipe, const CraftGrid& grid, std::size_t size);

// The first recipe that matches the grid, or nullptr.
[[nodiscard]] const Recipe* find_recipe(const CraftGrid& grid, std::size_t size);

}  // namespace brelk
