// The recipe list and the matching of the crafting grid against it.

#include "engine/craft.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/chunk.h"

namespace brelk {

// Matches a crafting grid against one fixed, ordered recipe list and yields the first recipe that
// fits. The list is assembled once from literal entries plus material-by-shape loops, then shared
// read-only. A shaped pattern and the grid are both trimmed to their occupied rectangles and
// compared cell by cell, while a shapeless pattern becomes a list of ingredients to which the
// grid's items are assigned by backtracking. Both paths end in this id lookup, and both need the
// grid size clamped before the nine cells are indexed.
bool Ingredient::accepts(std::uint16_t id) const { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

const Ingredient* Recipe::find(char symbol) const {
  for (const RecipeKey& entry : key) {
    if (entry.symbol == symbol) return &entry.ingredient;
  }
  return nullptr;
}

namespace {

using Ids = std::vector<std::uint16_t>;
using Rows = std::vector<std::string_view>;

struct KeySpec {
  char symbol;
  Ids ids;
};

// Turns the borrowed literals into a Recipe that owns its strings and id lists, so the finished
// recipe holds no views into the tables. The rows go through emplace_back because a string is made
// from a string_view by explicit conversion.
Recipe make_recipe(std::string name, const Rows& pattern, const std::vector<KeySpec>& key, std::uint16_t result,
                   std::uint16_t count, bool shapeless) {
  Recipe recipe;
  recipe.name = std::move(name);
  for (std::string_view row : pattern) recipe.pattern.emplace_back(row);
  for (const KeySpec& entry : key) recipe.key.push_back({entry.symbol, Ingredient{entry.ids}});
  recipe.result = result;
  recipe.count = count;
  recipe.shapeless = shapeless;
  return recipe;
}

constexpr bool kShapeless = true;
constexpr bool kShaped = false;

// Order matters here: the search stops at the first match, so a recipe placed ahead of another
// that fits the same grid hides it.
std::vector<Recipe> all_recipes() {
  std::vector<Recipe> r;
  r.reserve(104);
  auto add = [&r](std::string name, const Rows& pattern, const std::vector<KeySpec>& key, std::uint16_t result,
                  std::uint16_t count, bool shapeless) {
    r.push_back(make_recipe(std::move(name), pattern, key, result, count, shapeless));
  };
  // Each cell is checked against its list separately, so alternatives can be mixed: one oak and
  // one birch plank make sticks.
  const Ids planks = {kBlockPlanksOak, kBlockPlanksBirch, kBlockPlanksSpruce};
  const Ids logs = {kBlockLogOak, kBlockLogBirch, kBlockLogSpruce};
  const Ids coal = {kItemCoal, kItemCharcoal};
  const Ids any_wool = {kBlockWoolWhite, kBlockWoolRed, kBlockWoolBlue, kBlockWoolBlack, kBlockWoolYellow};
  const Ids wheat = {kItemWheat};  // the item, not the crop block
  const Ids redstone = {kItemRedstone};
  const Ids stick = {kItemStick};
  const Ids iron = {kItemIronIngot};

  // One recipe per wood instead of the shared `logs` list, because a recipe has a single result
  // and the planks have to follow the log.
  add("oak_planks", {"L"}, {{'L', {kBlockLogOak}}}, kBlockPlanksOak, 4, kShapeless);
  add("birch_planks", {"L"}, {{'L', {kBlockLogBirch}}}, kBlockPlanksBirch, 4, kShapeless);
  add("spruce_planks", {"L"}, {{'L', {kBlockLogSpruce}}}, kBlockPlanksSpruce, 4, kShapeless);
  add("sticks", {"PP"}, {{'P', planks}}, kItemStick, 4, kShapeless);
  add("seeds", {"TT"}, {{'T', {kBlockTallGrass}}}, kItemSeeds, 1, kShapeless);
  add("crafting_table", {"PP", "PP"}, {{'P', planks}}, kBlockCraftingTable, 1, kShaped);
  add("furnace", {"CCC", "C C", "CCC"}, {{'C', {kBlockCobblestone}}}, kBlockFurnace, 1, kShaped);
  add("chest", {"PPP", "P P", "PPP"}, {{'P', planks}}, kBlockChest, 1, kShaped);
  add("torch", {"C", "S"}, {{'C', coal}, {'S', stick}}, kBlockTorch, 4, kShaped);
  add("ladder", {"S S", "SSS", "S S"}, {{'S', stick}}, kBlockLadder, 3, kShaped);
  add("fence", {"PS", "PS"}, {{'P', planks}, {'S', stick}}, kBlockFenceOak, 3, kShaped);
  add("fence_gate", {"SPS", "SPS"}, {{'P', planks}, {'S', stick}}, kBlockFenceGate, 1, kShaped);
  add("shears", {" I", "I "}, {{'I', iron}}, kItemShears, 1, kShaped);
  add("bucket", {"I I", " I "}, {{'I', iron}}, kItemBucket, 1, kShaped);
  add("door", {"PP", "PP", "PP"}, {{'P', planks}}, kBlockDoorWood, 1, kShaped);
  add("stone_bricks", {"SS", "SS"}, {{'S', {kBlockStone}}}, kBlockStoneBricks, 4, kShaped);
  add("bricks", {"BB", "BB"}, {{'B', {kItemBrick}}}, kBlockBricks, 1, kShaped);
  add("sandstone", {"SS", "SS"}, {{'S', {kBlockSand}}}, kBlockSandstone, 1, kShaped);
  add("bed_red", {"WWW", "PPP"}, {{'W', {kBlockWoolRed}}, {'P', planks}}, kBlockBed, 1, kShaped);
  add("bed_blue", {"WWW", "PPP"}, {{'W', {kBlockWoolBlue}}, {'P', planks}}, kBlockBedBlue, 1, kShaped);
  add("bed_black", {"WWW", "PPP"}, {{'W', {kBlockWoolBlack}}, {'P', planks}}, kBlockBedBlack, 1, kShaped);
  add("bed_white", {"WWW", "PPP"}, {{'W', {kBlockWoolWhite}}, {'P', planks}}, kBlockBedWhite, 1, kShaped);
  add("bed_yellow", {"WWW", "PPP"}, {{'W', {kBlockWoolYellow}}, {'P', planks}}, kBlockBedYellow, 1, kShaped);
  add("dye_red", {"F"}, {{'F', {kBlockFlowerRed}}}, kItemRedDye, 1, kShapeless);
  add("dye_yellow", {"F"}, {{'F', {kBlockFlowerYellow}}}, kItemYellowDye, 1, kShapeless);
  add("dye_blue", {"L"}, {{'L', {kItemLapis}}}, kItemBlueDye, 1, kShapeless);
  add("dye_black", {"I"}, {{'I', {kItemInkSac}}}, kItemBlackDye, 1, kShapeless);
  add("wool_red", {"WD"}, {{'W', {kBlockWoolWhite}}, {'D', {kItemRedDye}}}, kBlockWoolRed, 1, kShapeless);
  add("wool_blue", {"WD"}, {{'W', {kBlockWoolWhite}}, {'D', {kItemBlueDye}}}, kBlockWoolBlue, 1, kShapeless);
  add("wool_black", {"WD"}, {{'W', {kBlockWoolWhite}}, {'D', {kItemBlackDye}}}, kBlockWoolBlack, 1, kShapeless);
  add("wool_yellow", {"WD"}, {{'W', {kBlockWoolWhite}}, {'D', {kItemYellowDye}}}, kBlockWoolYellow, 1, kShapeless);
  // Shaped, so the two wools must lie side by side in a row; stacked in a column they form a box
  // of height 2 and width 1, which does not match.
  add("carpet_white", {"WW"}, {{'W', {kBlockWoolWhite}}}, kBlockCarpetWhite, 3, kShaped);
  add("carpet_red", {"WW"}, {{'W', {kBlockWoolRed}}}, kBlockCarpetRed, 3, kShaped);
  add("carpet_blue", {"WW"}, {{'W', {kBlockWoolBlue}}}, kBlockCarpetBlue, 3, kShaped);
  add("carpet_black", {"WW"}, {{'W', {kBlockWoolBlack}}}, kBlockCarpetBlack, 3, kShaped);
  add("carpet_yellow", {"WW"}, {{'W', {kBlockWoolYellow}}}, kBlockCarpetYellow, 3, kShaped);
  add("nest", {"WWW", "W W"}, {{'W', wheat}}, kBlockNest, 1, kShaped);
  add("bow", {"ST.", "S.T", "ST."}, {{'S', {kItemString}}, {'T', stick}}, kItemBow, 1, kShaped);
  add("arrow", {"F", "S", "W"}, {{'F', {kItemFlint}}, {'S', stick}, {'W', {kItemFeather}}}, kItemArrow, 4, kShaped);
  add("bread", {"WWW"}, {{'W', wheat}}, kItemBread, 1, kShaped);
  add("paper", {"SSS"}, {{'S', {kItemFiber, kItemString}}}, kItemPaper, 3, kShaped);
  add("reed", {"F", "F", "F"}, {{'F', {kItemFiber}}}, kBlockReed, 1, kShaped);
  add("wool", {"SS", "SS"}, {{'S', {kItemString}}}, kBlockWoolWhite, 1, kShaped);
  add("string", {"W"}, {{'W', any_wool}}, kItemString, 4, kShapeless);
  add("book", {"PP", "PL"}, {{'P', {kItemPaper}}, {'L', {kItemLeather}}}, kItemBook, 1, kShaped);
  add("bookshelf", {"PPP", "BBB", "PPP"}, {{'P', planks}, {'B', {kItemBook}}}, kBlockBookshelf, 1, kShaped);
  add("compass", {" I ", "IRI", " I "}, {{'I', iron}, {'R', redstone}}, kItemCompass, 1, kShaped);
  add("map", {"PPP", "PCP", "PPP"}, {{'P', {kItemPaper}}, {'C', {kItemCompass}}}, kItemMap, 1, kShaped);
  add("treasure_map", {"MG"}, {{'M', {kItemMap}}, {'G', {kItemGoldIngot}}}, kItemTreasureMap, 1, kShapeless);
  add("waypoint", {"PS"}, {{'P', {kItemPaper}}, {'S', stick}}, kItemWaypoint, 2, kShapeless);
  add("warm_stone", {"SS", "SC"}, {{'S', {kBlockStone}}, {'C', coal}}, kItemWarmStone, 1, kShaped);
  add("campfire", {" S ", "SCS", "LLL"}, {{'S', stick}, {'C', coal}, {'L', logs}}, kBlockCampfire, 1, kShaped);
  add("redstone_torch", {"R", "S"}, {{'R', redstone}, {'S', stick}}, kBlockRedstoneTorch, 1, kShaped);
  add("repeater", {"TRT", "SSS"}, {{'T', {kBlockRedstoneTorch}}, {'R', redstone}, {'S', {kBlockStone}}},
      kBlockRepeater, 1, kShaped);
  add("redstone_lamp", {"GGG", "GRG", "GGG"}, {{'G', {kBlockGlass}}, {'R', redstone}}, kBlockLamp, 1, kShaped);
  add("block_iron", {"III", "III", "III"}, {{'I', iron}}, kBlockBlockIron, 1, kShaped);
  add("block_gold", {"III", "III", "III"}, {{'I', {kItemGoldIngot}}}, kBlockBlockGold, 1, kShaped);
  add("block_diamond", {"III", "III", "III"}, {{'I', {kItemDiamond}}}, kBlockBlockDiamond, 1, kShaped);
  // Coal and charcoal both count here, while unpack_coal returns coal, so nine charcoal packed and
  // unpacked come back as nine coal.
  add("block_coal", {"III", "III", "III"}, {{'I', coal}}, kBlockBlockCoal, 1, kShaped);
  add("block_lapis", {"III", "III", "III"}, {{'I', {kItemLapis}}}, kBlockBlockLapis, 1, kShaped);
  add("block_redstone", {"III", "III", "III"}, {{'I', redstone}}, kBlockBlockRedstone, 1, kShaped);
  add("unpack_iron", {"B"}, {{'B', {kBlockBlockIron}}}, kItemIronIngot, 9, kShapeless);
  add("unpack_gold", {"B"}, {{'B', {kBlockBlockGold}}}, kItemGoldIngot, 9, kShapeless);
  add("unpack_diamond", {"B"}, {{'B', {kBlockBlockDiamond}}}, kItemDiamond, 9, kShapeless);
  add("unpack_coal", {"B"}, {{'B', {kBlockBlockCoal}}}, kItemCoal, 9, kShapeless);
  add("unpack_lapis", {"B"}, {{'B', {kBlockBlockLapis}}}, kItemLapis, 9, kShapeless);
  add("unpack_redstone", {"B"}, {{'B', {kBlockBlockRedstone}}}, kItemRedstone, 9, kShapeless);
  add("rail", {"I I", "ISI", "I I"}, {{'I', iron}, {'S', stick}}, kBlockRail, 16, kShaped);
  add("minecart", {"I I", "III"}, {{'I', iron}}, kItemMinecart, 1, kShaped);
  add("hopper", {"I I", "ICI", " I "}, {{'I', iron}, {'C', {kBlockChest}}}, kBlockHopper, 1, kShaped);
  add("comparator", {"T T", "TRT", "SSS"}, {{'T', {kBlockRedstoneTorch}}, {'R', redstone}, {'S', {kBlockStone}}},
      kItemComparator, 1, kShaped);
  // Being shaped, this needs the cobblestone directly to the left of the grass; the swapped order
  // does not match.
  add("mossy_cobble", {"CW"}, {{'C', {kBlockCobblestone}}, {'W', {kBlockTallGrass}}}, kBlockMossyCobble, 1, kShaped);

  struct Material {
    std::string_view word;
    Ids ids;
  };
  // The row order feeds the result id below, so it must follow the order of the tool item ids.
  const std::array<Material, 4> tool_materials = {{
      {"wood", planks},
      {"stone", {kBlockCobblestone}},
      {"iron", {kItemIronIngot}},
      {"diamond", {kItemDiamond}},
  }};
  struct Shape {
    std::string_view word;
    Rows pattern;
  };
  // The position in this table is the second part of the result id. Rows may differ in length, as
  // in the hoe; the matcher treats the missing cells as empty.
  const std::array<Shape, 5> tools = {{
      {"pickaxe", {"PPP", " S ", " S "}},
      {"axe", {"PP", "PS", "S "}},
      {"shovel", {"P", "S", "S"}},
      {"sword", {"P", "P", "S"}},
      {"hoe", {"PP", "S", "S"}},
  }};
  for (std::size_t m = 0; m < tool_materials.size(); ++m) {
    for (std::size_t t = 0; t < tools.size(); ++t) {
      std::string name(tool_materials[m].word);
      name += '_';
      name += tools[t].word;
      // The factor 5 is the number of tools per material: iron is m = 2 and shovel is t = 2, so
      // iron_shovel gets kFirstTool + 12. With a sixth tool and the same factor, its id would
      // equal that of the next material's pickaxe.
      add(std::move(name), tools[t].pattern, {{'P', tool_materials[m].ids}, {'S', stick}},
          static_cast<std::uint16_t>(kFirstTool + 5 * m + t), 1, kShaped);
    }
  }

  const std::array<Material, 3> armor_materials = {{
      {"leather", {kItemLeather}},
      {"iron", {kItemIronIngot}},
      {"diamond", {kItemDiamond}},
  }};
  const std::array<Shape, 4> pieces = {{
      {"helmet", {"MMM", "M M"}},
      {"chestplate", {"M M", "MMM", "MMM"}},
      {"leggings", {"MMM", "M M", "M M"}},
      {"boots", {"M M", "M M"}},
  }};
  for (std::size_t m = 0; m < armor_materials.size(); ++m) {
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      std::string name(armor_materials[m].word);
      name += '_';
      name += pieces[p].word;
      // Same scheme with four pieces per material: diamond is m = 2 and leggings p = 2, giving
      // kFirstArmor + 10.
      add(std::move(name), pieces[p].pattern, {{'M', armor_materials[m].ids}},
          static_cast<std::uint16_t>(kFirstArmor + 4 * m + p), 1, kShaped);
    }
  }
  return r;
}

[[nodiscard]] bool is_blank(char c) { return c == ' ' || c == '.'; }

// Depth-first assignment: item `next` onward, with the ingredients marked in `used` taken.
bool assign(std::span<const std::uint16_t> items, std::span<const Ingredient* const> ingredients, std::size_t next,
            std::vector<bool>& used) {
  // Every item has found an ingredient. The marks in `used` are left set on success and restored
  // on failure, so a failed branch leaves no trace for the next try.
  if (next == items.size()) return true;
  for (std::size_t i = 0; i < ingredients.size(); ++i) {
    if (used[i] || !ingredients[i]->accepts(items[next])) continue;
    used[i] = true;
    if (assign(items, ingredients, next + 1, used)) return true;
    // Undoing the choice is what makes overlapping ingredients work. With ingredients {1, 2} and
    // {1} and items 1, 2, item 1 first takes {1, 2} and item 2 finds nothing; after the undo item
    // 1 takes {1} and item 2 takes {1, 2}.
    used[i] = false;
  }
  return false;
}

// With equal lengths, placing every item also uses up every ingredient, so no separate check for
// leftovers is needed. Two empty lists match.
bool match_shapeless_refs(std::span<const std::uint16_t> items, std::span<const Ingredient* const> ingredients) {
  if (items.size() != ingredients.size()) return false;
  std::vector<bool> used(ingredients.size(), false);
  return assign(items, ingredients, 0, used);
}

// A rectangle of cells: `top` and `left` are zero-based offsets, `height` and `width` are counts.
struct Box {
  std::size_t top = 0;
  std::size_t left = 0;
  std::size_t height = 0;
  std::size_t width = 0;
};

// The smallest rectangle holding every cell for which occupied(r, c) is true; height 0 when none.
template <class Occupied>
Box bounding_box(std::size_t rows, std::size_t columns, Occupied occupied) {
  // The minimums start one past the last index, so the first occupied cell replaces them, and a
  // `top` still equal to `rows` means that none was found. Cells (1,1) and (2,1) give top 1, left
  // 1, height 2, width 1.
  std::size_t top = rows, bottom = 0, left = columns, right = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) {
      if (!occupied(r, c)) continue;
      top = std::min(top, r);
      bottom = std::max(bottom, r);
      left = std::min(left, c);
      right = std::max(right, c);
    }
  }
  if (top == rows) return {};
  return {top, left, bottom - top + 1, right - left + 1};
}

// Compares the two trimmed rectangles, so a pattern can be laid anywhere in the grid where it
// fits. The caller must have clamped `size` to 1..3.
bool shaped_matches(const Recipe& recipe, const CraftGrid& grid, std::size_t size) {
  std::size_t width = 0;
  for (const std::string& row : recipe.pattern) width = std::max(width, row.size());
  auto pattern_cell = [&](std::size_t r, std::size_t c) -> const Ingredient* {
    const std::string& row = recipe.pattern[r];
    // The length test must come first, since a row can be shorter than the widest one. A symbol
    // without a key entry also yields nullptr and so counts as an empty cell here.
    if (c >= row.size() || is_blank(row[c])) return nullptr;
    return recipe.find(row[c]);
  };
  const Box shape = bounding_box(recipe.pattern.size(), width,
                                 [&](std::size_t r, std::size_t c) { return pattern_cell(r, c) != nullptr; });
  // The stride is 3 whatever the size: at size 2 the cells read are 0, 1, 3 and 4, and items in
  // the others are ignored.
  const Box box = bounding_box(size, size, [&](std::size_t r, std::size_t c) { return grid[r * 3 + c].has_value(); });
  if (shape.height == 0 || box.height == 0) return false;
  if (shape.height > size || shape.width > size) return false;
  // Equal dimensions let one pair of loop indices, added to each rectangle's own corner, address
  // both sides.
  if (shape.height != box.height || shape.width != box.width) return false;
  for (std::size_t r = 0; r < shape.height; ++r) {
    for (std::size_t c = 0; c < shape.width; ++c) {
      const Ingredient* want = pattern_cell(shape.top + r, shape.left + c);
      // For a torch in the right column, rows 1 and 2, the box has top 1 and left 2, so the stick
      // at r = 1 is read from (1 + 1) * 3 + 2 + 0 = 8.
      const auto& have = grid[(box.top + r) * 3 + box.left + c];
      if (want == nullptr) {
        // A blank inside the rectangle must really be empty: a furnace ring with an item in its
        // centre is no furnace.
        if (have.has_value()) return false;
      } else if (!have.has_value() || !want->accepts(*have)) {
        return false;
      }
    }
  }
  return true;
}

// Keeps the largest index at 2 * 3 + 2 = 8, the last of the nine cells; a size of 0 becomes 1.
std::size_t clamp_size(std::size_t size) { return std::clamp<std::size_t>(size, 1, 3); }

}  // namespace

// The function-local static is initialised once even with concurrent first calls, and it is const,
// so references and pointers into the list stay valid afterwards.
const std::vector<Recipe>& build_recipes() {
  static const std::vector<Recipe> recipes = all_recipes();
  return recipes;
}

std::vector<std::uint16_t> grid_items(const CraftGrid& grid, std::size_t size) {
  size = clamp_size(size);
  std::vector<std::uint16_t> items;
  for (std::size_t r = 0; r < size; ++r) {
    for (std::size_t c = 0; c < size; ++c) {
      if (grid[r * 3 + c].has_value()) items.push_back(*grid[r * 3 + c]);
    }
  }
  return items;
}

// Adapts a list of ingredients held by value to the pointer form used by the matcher; the pointers
// borrow from the caller's span for the duration of the call.
bool match_shapeless(std::span<const std::uint16_t> items, std::span<const Ingredient> ingredients) {
  std::vector<const Ingredient*> refs;
  refs.reserve(ingredients.size());
  for (const Ingredient& ingredient : ingredients) refs.push_back(&ingredient);
  return match_shapeless_refs(items, refs);
}

bool recipe_matches(const Recipe& recipe, const CraftGrid& grid, std::size_t size) {
  size = clamp_size(size);
  if (!recipe.shapeless) return shaped_matches(recipe, grid, size);
  std::vector<const Ingredient*> ingredients;
  for (const std::string& row : recipe.pattern) {
    for (char c : row) {
      if (is_blank(c)) continue;
      const Ingredient* ingredient = recipe.find(c);
      // Unlike in a shaped pattern, a symbol without a key entry rejects the recipe; skipping it
      // would let the recipe match with one item fewer.
      if (ingredient == nullptr) return false;
      // A repeated symbol adds the same pointer again, so "PP" asks for two planks, each with its
      // own slot in `used`.
      ingredients.push_back(ingredient);
    }
  }
  return match_shapeless_refs(grid_items(grid, size), ingredients);
}

// The result points into the shared list, so the caller must not free it.
const Recipe* find_recipe(const CraftGrid& grid, std::size_t size) {
  for (const Recipe& recipe : build_recipes()) {
    if (recipe_matches(recipe, grid, size)) return &recipe;
  }
  return nullptr;
}

}  // namespace brelk
