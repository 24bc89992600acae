// The give command and the item names an admin may type.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/parse.h"
#include "base/text.h"
#include "engine/admin.h"

namespace brelk {

namespace {

// The typed names are the keys of the block table and of the plain items, coal to comparator.
constexpr std::uint16_t kLastBlock = kBlockCount - 1;
constexpr std::uint16_t kFirstPlainItem = kItemCoal;
constexpr std::uint16_t kLastPlainItem = kItemComparator;
// Only pieces of this many bytes can be one of the fixed names below.
constexpr std::size_t kFixedNameMin = 3;
// In UTF-8 each Chinese character here takes 3 bytes, so four-character names such as 红色染料 or 钻石胸甲
// are the longest at 12, and "egg" is the shortest at 3. A longer name added to the tables below
// needs a higher limit, or item_of_name returns before reaching it.
constexpr std::size_t kFixedNameMax = 12;

// The items whose definitions carry no key of their own to type.
struct FixedName {
  std::uint16_t id;
  std::string_view english;
  std::string_view chinese;
};
constexpr std::array<FixedName, 8> kFixedNames{{
    {kItemShears, "shears", "剪刀"},
    {kItemBucket, "bucket", "铁桶"},
    {kItemMilkBucket, "milk_bucket", "奶桶"},
    {kItemEgg, "egg", "鸡蛋"},
    {kItemRedDye, "red_dye", "红色染料"},
    {kItemYellowDye, "yellow_dye", "黄色染料"},
    {kItemBlueDye, "blue_dye", "蓝色染料"},
    {kItemBlackDye, "black_dye", "黑色染料"},
}};

// Tools are named material then kind, by tier 1..4 and kind kToolPickaxe..kToolHoe.
constexpr std::array<std::string_view, 4> kToolMaterials{"木", "石", "铁", "钻石"};
// Positions are used as arithmetic, so the order must follow the kind constants. 铁斧 is material 2
// and kind 1, which gives tool_id(kToolPickaxe + 1, 3).
constexpr std::array<std::string_view, 5> kToolKinds{"镐", "斧", "铲", "剑", "锄"};
// Armour is named material then slot, 4 ids per material from kFirstArmor.
constexpr std::array<std::string_view, 3> kArmorMaterials{"皮革", "铁", "钻石"};
constexpr std::array<std::string_view, 4> kArmorSlots{"头盔", "胸甲", "护腿", "靴子"};

// The key matches in any ASCII case, the display name only byte for byte.
bool names_definition(std::string_view piece, std::uint16_t id) {
  const ItemInfo info = item_info(id);
  return equals_ascii_nocase(piece, info.key) || piece == info.name;
}

// Compares against the two parts joined, without building the string. The size test makes them
// meet exactly, with no gap or overlap.
bool is_pair(std::string_view piece, std::string_view first, std::string_view second) {
  return piece.size() == first.size() + second.size() && piece.starts_with(first) && piece.ends_with(second);
}

// The item a typed name stands for, or nothing.
std::optional<std::uint16_t> item_of_name(std::string_view piece) {
  // Starts at 1, so id 0 can't be named. Blocks are searched before items, so a block wins when
  // both share a name.
  for (std::uint16_t id = 1; id <= kLastBlock; ++id) {
    if (names_definition(piece, id)) return id;
  }
  for (std::uint16_t id = kFirstPlainItem; id <= kLastPlainItem; ++id) {
    if (names_definition(piece, id)) return id;
  }
  // This also cuts off the tool and armour searches below, so their names must fit the same
  // limits.
  if (piece.size() < kFixedNameMin || piece.size() > kFixedNameMax) return std::nullopt;
  for (const FixedName& fixed : kFixedNames) {
    if (equals_ascii_nocase(piece, fixed.english) || piece == fixed.chinese) return fixed.id;
  }
  for (std::size_t tier = 0; tier < kToolMaterials.size(); ++tier) {
    for (std::size_t kind = 0; kind < kToolKinds.size(); ++kind) {
      if (is_pair(piece, kToolMaterials[tier], kToolKinds[kind])) {
        return tool_id(static_cast<std::uint8_t>(kToolPickaxe + kind), static_cast<std::uint8_t>(tier + 1));
      }
    }
  }
  for (std::size_t material = 0; material < kArmorMaterials.size(); ++material) {
    for (std::size_t slot = 0; slot < kArmorSlots.size(); ++slot) {
      if (is_pair(piece, kArmorMaterials[material], kArmorSlots[slot])) {
        // 铁护腿 is material 1 and slot 2, so its id is kFirstArmor + 6.
        return static_cast<std::uint16_t>(kFirstArmor + 4 * material + slot);
      }
    }
  }
  return std::nullopt;
}

constexpr std::string_view kConsoleNeedsReceiver = "控制台 give 要写清楚给谁：give b 石头 64";

bool is_single_ascii_letter(std::string_view word) {
  return word.size() == 1 && ((word[0] >= 'a' && word[0] <= 'z') || (word[0] >= 'A' && word[0] <= 'Z'));
}

}  // namespace

// Words after the second are ignored. A count above 65535 is refused as not a number, while a
// smaller one beyond the stack is lowered to it.
std::expected<GiveRequest, std::string> parse_give_args(std::string_view text) {
  const std::vector<std::string_view> pieces = split_words(text);
  if (pieces.empty()) return std::unexpected(std::string("用法：give <物品> [数量]，例如 give 石头 64"));
  const std::optional<std::uint16_t> id = item_of_name(pieces[0]);
  if (!id) return std::unexpected(fill("没有叫「{}」的物品。", {pieces[0]}));
  std::uint16_t count = 1;
  if (pieces.size() > 1) {
    const std::optional<std::uint64_t> asked = parse_u64(pieces[1]);
    if (!asked || *asked > 0xFFFF) return std::unexpected(fill("数量「{}」不是个数。", {pieces[1]}));
    count = static_cast<std::uint16_t>(std::max<std::uint64_t>(*asked, 1));
  }
  // A stack limit of 0 is treated as 1, so the count returned is never 0.
  const std::uint16_t stack_limit = std::max<std::uint16_t>(item_info(*id).max_stack, 1);
  return GiveRequest{.id = *id, .count = std::min(count, stack_limit)};
}

std::vector<std::string> admin_give(Room& room, bool from_player, std::uint32_t player_id, std::string_view args) {
  args = trim(args);
  const std::vector<std::string_view> words = split_words(args);
  if (words.empty()) return {"用法：give [字母] <物品> [数量]"};
  std::uint32_t receiver = player_id;
  std::string_view item_text = args;
  // A single word is always read as the item, even if it is also a player's name; the console has
  // no inventory to fall back on.
  if (words.size() == 1) {
    if (!from_player) return {std::string(kConsoleNeedsReceiver)};
  } else if (const std::optional<std::uint32_t> named = id_of_name(room, words[0])) {
    // A player's name wins over an item's: if someone is called 石头, "石头 64" means that player and
    // leaves "64" as the item.
    receiver = *named;
    item_text = split_first_word(args).rest;
  } else if (is_single_ascii_letter(words[0])) {
    // An unmatched lone letter is taken for an absent player, not for an item name. Any other
    // unmatched first word from a player leaves the whole text as the item, for the issuer.
    return {fill("「{}」这一位不在屋里。", {words[0]})};
  } else if (!from_player) {
    return {std::string(kConsoleNeedsReceiver)};
  }
  const auto request = parse_give_args(item_text);
  if (!request) return {request.error()};
  const Player* player = find_player(room, receiver);
  const std::string name = player == nullptr ? std::string() : player->name;
  if (const std::optional<Stack> stack = make_stack(request->id, request->count)) {
    give_item(room, receiver, *stack);
  }
  // Sent after the give, so that the receiver's client sees the new contents.
  send_inventory(room, receiver);
  return {fill("给了 {} {} ×{}。", {name, item_info(request->id).name, to_text(request->count)})};
}

}  // namespace brelk
