/*
 * Checks the recipe table and the matching behind the crafting grid. build_recipes supplies the
 * list, whose positions and item ids are pinned first; find_recipe is then run over grids put
 * together by grid_of. The last tests call grid_items and match_shapeless directly, so a fault in
 * one part can be told from a fault in a whole match. Cells are numbered 0 to 8 row by row
 * whatever the size, so the small grid uses cells 0, 1, 3 and 4.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "engine/chunk.h"
#include "engine/craft.h"

namespace brelk {
namespace {

// A grid from (cell, item) pairs.
CraftGrid grid_of(std::initializer_list<std::pair<int, std::uint16_t>> cells) {
  // Value-initialised, so a cell that is not listed holds 0, which counts as empty.
  CraftGrid grid{};
  for (auto [cell, id] : cells) grid[static_cast<std::size_t>(cell)] = id;
  return grid;
}

TEST(Recipes, ListOrderNamesAndTranslatedKeys) {
  const auto& recipes = build_recipes();
  // Ends the test on a short list, because indices up to 103 are read below.
  ASSERT_EQ(recipes.size(), 104u);
  // Both calls must give the same object and not a fresh copy, so references into the list stay
  // good after a later call.
  EXPECT_EQ(&recipes, &build_recipes());
  EXPECT_EQ(recipes[0].name, "oak_planks");
  EXPECT_EQ(recipes[71].name, "mossy_cobble");
  const char* tools[] = {"wood_pickaxe", "wood_axe", "wood_shovel", "wood_sword", "wood_hoe"};
  // Recipe 72 + i makes item 300 + i, so 72 gives 300 and 91 gives 319. A recipe inserted before
  // them shifts these checks.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(recipes[72 + i].result, 300 + i);
    EXPECT_FALSE(recipes[72 + i].shapeless);
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(recipes[72 + i].name, tools[i]);
  EXPECT_EQ(recipes[91].name, "diamond_hoe");
  EXPECT_EQ(recipes[92].name, "leather_helmet");
  EXPECT_EQ(recipes[97].name, "iron_chestplate");
  EXPECT_EQ(recipes[103].name, "diamond_boots");
  for (int i = 0; i < 12; ++i) EXPECT_EQ(recipes[92 + i].result, 330 + i);

  // An unknown name records a failure and yields recipes[0], since a reference has to be returned.
  auto by_name = [&](const std::string& name) -> const Recipe& {
    for (const Recipe& r : recipes) {
      if (r.name == name) return r;
    }
    ADD_FAILURE() << name;
    return recipes[0];
  };
  // wheat and redstone name the items, not the blocks.
  EXPECT_EQ(by_name("nest").find('W')->ids, (std::vector<std::uint16_t>{264}));
  EXPECT_EQ(by_name("bread").find('W')->ids, (std::vector<std::uint16_t>{264}));
  EXPECT_EQ(by_name("compass").find('R')->ids, (std::vector<std::uint16_t>{258}));
  EXPECT_EQ(by_name("unpack_redstone").result, 258);
  EXPECT_EQ(by_name("rail").count, 16);
  EXPECT_EQ(by_name("string").find('W')->ids.size(), 5u);
}

TEST(Recipes, MatchingTheGrid) {
  constexpr std::uint16_t P = kBlockPlanksOak, B = kBlockPlanksBirch, S = kItemStick, I = kItemIronIngot;
  constexpr std::uint16_t L = kBlockLogOak, W = kBlockWoolWhite, R = kItemRedDye, D = kItemBlueDye;
  struct Case {
    const char* what;
    CraftGrid grid;
    // The width of the part that find_recipe looks at; filled cells outside it are ignored.
    std::size_t size;
    const char* want;  // nullptr: nothing matches
  };
  // A shaped recipe goes by the relative layout of the filled cells: 2, 5, 8 and 0, 3, 6 both read
  // as one column of three. Mirroring is not tried, and a cell the pattern leaves blank must be
  // empty.
  const Case cases[] = {
      {"mixed planks", grid_of({{0, P}, {4, B}}), 2, "sticks"},
      {"one log anywhere", grid_of({{8, L}}), 3, "oak_planks"},
      {"two logs", grid_of({{0, L}, {1, L}}), 3, nullptr},
      {"sword in the right column", grid_of({{2, I}, {5, I}, {8, S}}), 3, "iron_sword"},
      {"sword in the left column", grid_of({{0, I}, {3, I}, {6, S}}), 3, "iron_sword"},
      {"axe", grid_of({{0, P}, {1, P}, {3, P}, {4, S}, {6, S}}), 3, "wood_axe"},
      {"mirrored axe", grid_of({{1, P}, {2, P}, {4, S}, {5, P}, {8, S}}), 3, nullptr},
      {"bow", grid_of({{0, kItemString}, {1, S}, {3, kItemString}, {5, S}, {6, kItemString}, {7, S}}), 3, "bow"},
      {"bow with a dot filled",
       grid_of({{0, kItemString}, {1, S}, {2, S}, {3, kItemString}, {5, S}, {6, kItemString}, {7, S}}), 3, nullptr},
      {"shears", grid_of({{1, I}, {3, I}}), 2, "shears"},
      {"shears with a space filled", grid_of({{0, I}, {1, I}, {3, I}}), 2, nullptr},
      {"red wool, any cells", grid_of({{8, W}, {0, R}}), 3, "wool_red"},
      {"wool with two dyes", grid_of({{0, W}, {1, R}, {2, D}}), 3, nullptr},
      {"torch in the small grid", grid_of({{1, kItemCharcoal}, {4, S}}), 2, "torch"},
      {"furnace needs the big grid",
       grid_of({{0, 2}, {1, 2}, {2, 2}, {3, 2}, {5, 2}, {6, 2}, {7, 2}, {8, 2}}), 3, "furnace"},
      {"small grid sees only its corner", grid_of({{0, 2}, {1, 2}, {2, 2}, {3, 2}, {5, 2}, {6, 2}, {7, 2}, {8, 2}}),
       2, nullptr},
      {"empty grid", CraftGrid{}, 3, nullptr},
      {"carpet wants two in a row", grid_of({{0, W}, {3, W}}), 3, nullptr},
      {"carpet", grid_of({{4, W}, {5, W}}), 3, "carpet_white"},
  };
  for (const Case& c : cases) {
    const Recipe* got = find_recipe(c.grid, c.size);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.what << " matched " << (got ? got->name : "");
    } else {
      // An ASSERT, because the next check dereferences got.
      ASSERT_NE(got, nullptr) << c.what;
      EXPECT_EQ(got->name, c.want) << c.what;
    }
  }
}

TEST(Recipes, GridItemsRowByRowWithinTheSize) {
  // Each id is its cell number plus one, so the result shows which cells were read: size 2 keeps
  // cells 0 and 4 and leaves out 2, 6 and 8.
  const CraftGrid grid = grid_of({{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}});
  EXPECT_EQ(grid_items(grid, 3), (std::vector<std::uint16_t>{1, 3, 5, 7, 9}));
  EXPECT_EQ(grid_items(grid, 2), (std::vector<std::uint16_t>{1, 5}));
}

TEST(Recipes, ShapelessBacktracks) {
  const Ingredient coal{{kItemCoal, kItemCharcoal}};
  const Ingredient wool{{kBlockWoolWhite, kBlockWoolRed, kBlockWoolBlue, kBlockWoolBlack, kBlockWoolYellow}};
  const std::vector<Ingredient> both = {coal, wool};
  const std::vector<std::uint16_t> a = {kItemCoal, kBlockWoolRed};
  const std::vector<std::uint16_t> b = {kBlockWoolRed, kItemCoal};
  EXPECT_TRUE(match_shapeless(a, both));
  EXPECT_TRUE(match_shapeless(b, both));
  // The first item grabs the broad ingredient first and must give it up for the second.
  const std::vector<Ingredient> broad_first = {Ingredient{{1, 2}}, Ingredient{{1}}};
  const std::vector<std::uint16_t> items = {1, 2};
  EXPECT_TRUE(match_shapeless(items, broad_first));
  // Two 2s need two ingredients that take a 2, and only the first does. A single item fails as
  // well, since no ingredient may be left over.
  const std::vector<std::uint16_t> twice = {2, 2};
  EXPECT_FALSE(match_shapeless(twice, broad_first));
  const std::vector<std::uint16_t> one = {1};
  EXPECT_FALSE(match_shapeless(one, broad_first));
}

}  // namespace
}  // namespace brelk
