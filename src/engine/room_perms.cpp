/*
 * Turns permission bits into words and back, checks them, and carries out the host's `perm`
 * command. Permissions are kept by name in perm_map, with default_perms for names not in it, and
 * are copied to the taken seat and to the joined player, whose own copy is what check_perm reads.
 * A change therefore takes two steps in order: store_perm writes the map and the seat, then
 * apply_perms reads the map back, updates the player and notifies them.
 */
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "engine/room.h"

namespace brelk {

namespace {

// `english` matches in any ASCII case, `chinese` only exactly; the Chinese word is the one shown
// in messages.
struct PermName {
  Perms bit;
  std::string_view english;
  std::string_view chinese;
};

// In bit order: every text that lists bits follows it.
constexpr std::array<PermName, 5> kPermNames{{
    {kPermBuild, "build", "挖放"},
    {kPermCraft, "craft", "合成"},
    {kPermChat, "chat", "说话"},
    {kPermSleep, "sleep", "睡觉"},
    {kPermAdmin, "admin", "管理"},
}};

bool is_all_word(std::string_view word) { return equals_ascii_nocase(word, "all") || word == "全部"; }
bool is_none_word(std::string_view word) { return equals_ascii_nocase(word, "none") || word == "无"; }
bool is_perm_separator(char c) { return c == ' ' || c == ',' || c == ';' || c == '|'; }

// The non-empty pieces of a permission text between separators, in order.
std::vector<std::string_view> perm_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  // Each round moves `at` one past the separator, so it ends beyond the text. Separators are ASCII
  // and cannot occur inside a multi-byte UTF-8 character, so Chinese words stay whole.
  while (at <= text.size()) {
    std::size_t end = at;
    while (end < text.size() && !is_perm_separator(text[end])) ++end;
    if (end > at) pieces.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return pieces;
}

// Expects a single bit; a combination or an unknown bit gives an empty word.
std::string_view chinese_word(Perms bit) {
  for (const PermName& name : kPermNames) {
    if (name.bit == bit) return name.chinese;
  }
  return {};
}

// The seat of a name that starts with a seat letter inside the table, or none.
std::optional<std::size_t> seat_of(const Room& room, std::string_view name) {
  if (name.empty() || name[0] < 'a' || name[0] > 'z') return std::nullopt;
  const auto seat = static_cast<std::size_t>(name[0] - 'a');
  // 'c' is seat 2, so a room with two seats has none for it.
  if (seat >= room.seats.size()) return std::nullopt;
  return seat;
}

}  // namespace

// Build plus chat gives "挖放·说话". The dot is for display only: parse_perms does not split on it.
std::string perms_text(Perms perms) {
  if (perms == kPermsNone) return "什么都不能干";
  if (perms == kPermsAll) return "全部";
  std::string text;
  for (const PermName& name : kPermNames) {
    if ((perms & name.bit) == 0) continue;
    if (!text.empty()) text += "·";
    text += name.chinese;
  }
  return text;
}

std::optional<Perms> parse_perm_name(std::string_view word) {
  for (const PermName& name : kPermNames) {
    if (equals_ascii_nocase(word, name.english) || word == name.chinese) return name.bit;
  }
  return std::nullopt;
}

// Pieces apply from left to right, and a none word clears what came before it: "build,none,chat"
// leaves only chat. One unknown word rejects the whole text. Separators alone give kPermsNone,
// while blank text gives nothing.
std::optional<Perms> parse_perms(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  if (is_all_word(text)) return kPermsAll;
  if (is_none_word(text)) return kPermsNone;
  Perms value = kPermsNone;
  for (const std::string_view piece : perm_pieces(text)) {
    if (is_all_word(piece)) {
      value |= kPermsAll;
    } else if (is_none_word(piece)) {
      value = kPermsNone;
    } else if (const auto bit = parse_perm_name(piece)) {
      value |= *bit;
    } else {
      return std::nullopt;
    }
  }
  return value;
}

// Refusing also sends the player a Deny naming the permission, so callers need no message of their
// own.
bool check_perm(Room& room, std::uint32_t player_id, Perms bit) {
  // An id without a player has the bits every connection starts with; a Deny to it goes
  // nowhere.
  const Player* player = find_player(room, player_id);
  const Perms perms = player != nullptr ? player->perms : kPermsAll;
  if ((perms & bit) != 0) return true;
  send_deny(room, player_id, fill("房主没给你「{}」的权限。", {chinese_word(bit)}));
  return false;
}

void store_perm(Room& room, std::string_view name, Perms perms) {
  room.perm_map.insert_or_assign(std::string(name), perms);
  // A free seat is left alone; its entry in perm_map still holds the new value.
  if (const auto seat = seat_of(room, name); seat && room.seats[*seat].taken) {
    room.seats[*seat].perms = perms;
  }
}

// Reads what store_perm left in the map, so it must run after it. Stops at the first joined player
// with that name, and returns false when there is none to tell.
bool apply_perms(Room& room, std::string_view name) {
  const auto stored = room.perm_map.find(std::string(name));
  const Perms perms = stored != room.perm_map.end() ? stored->second : room.default_perms;
  for (auto& [id, player] : room.players) {
    if (!player.joined || player.name != name) continue;
    player.perms = perms;
    send_deny(room, id, fill("房主把你这一位的权限改成了：{}。", {perms_text(perms)}));
    return true;
  }
  return false;
}

std::vector<SeatRosterEntry> slot_roster(const Room& room) {
  std::vector<SeatRosterEntry> roster;
  roster.reserve(room.seats.size());
  for (std::size_t i = 0; i < room.seats.size() && i < kMaxSeats; ++i) {
    const Seat& seat = room.seats[i];
    roster.push_back({std::string(1, static_cast<char>('a' + i)),
                      seat.taken ? seat.perms : room.default_perms, seat.taken});
  }
  return roster;
}

namespace {

// A "+word" / "-word" edit list applied to `bits`; nothing for a piece without a sign or
// with an unknown word.
std::optional<Perms> edit_perms(Perms bits, std::string_view text) {
  // Starting from build and chat, "+craft -chat" gives build and craft. Only single permission
  // names work here: "+all" is refused, because parse_perm_name does not know the all and none
  // words.
  for (const std::string_view piece : perm_pieces(text)) {
    const char sign = piece[0];
    if (sign != '+' && sign != '-') return std::nullopt;
    const std::optional<Perms> bit = parse_perm_name(piece.substr(1));
    if (!bit) return std::nullopt;
    bits = sign == '+' ? static_cast<Perms>(bits | *bit) : static_cast<Perms>(bits & ~*bit);
  }
  return bits;
}

}  // namespace

std::vector<std::string> console_perm(Room& room, std::string_view args) {
  args = trim(args);
  if (args.empty()) return {"用法：perm 字母 全部|无|挖放,合成,说话,睡觉  （或 +挖放 / -说话 这样加减）"};
  const auto [letter_word, value] = split_first_word(args);
  const std::string letter = ascii_lower(letter_word);
  if (value.empty()) return {"用法：perm 字母 值"};
  const auto stored = room.perm_map.find(letter);
  // Signed edits start from these bits, so an unlisted letter is edited from the room's default.
  const Perms current = stored != room.perm_map.end() ? stored->second : room.default_perms;
  // The first character picks the mode for the whole value. "build,-chat" is read as a plain list
  // and refused, since "-chat" is no permission name there.
  const std::optional<Perms> bits =
      value.starts_with('+') || value.starts_with('-') ? edit_perms(current, value) : parse_perms(value);
  if (!bits) {
    return {fill("权限「{}」看不懂。可写：全部 / 无 / build,craft,chat,sleep（或中文 挖放,合成,说话,睡觉），也可以 +挖放 -说话。",
                 {value})};
  }
  if (letter.size() != 1 || letter[0] < 'a' || letter[0] > 'z') {
    return {fill("名字得是 a~z 里的一个字母（服务器只排字母）。你写的是「{}」。", {letter})};
  }
  const auto seat = static_cast<std::size_t>(letter[0] - 'a');
  // Nothing has been stored up to here, so a refused command changes nothing. With three seats,
  // 'd' is index 3 and the reply suggests a maximum of 4.
  if (seat >= room.seats.size()) {
    return {fill("「{}」超出了这台服务器的位置数（只有前 {} 个字母）。要给它也得先 max {}。",
                 {letter, to_text(room.seats.size()), to_text(seat + 1)})};
  }
  store_perm(room, letter, *bits);
  const bool told = apply_perms(room, letter);
  return {fill("{} 的权限现在是：{}。{}", {letter, perms_text(*bits),
                                            told ? "（当场生效，已经给他发了一句提示）" : "（这位现在不在，等他进来就是这个待遇）"})};
}

}  // namespace brelk
