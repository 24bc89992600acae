#include "engine/room.h"

#include <array>

#include "base/text.h"

namespace brelk {

namespace {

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

}  // namespace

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

std::optional<Perms> parse_perms(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  if (is_all_word(text)) return kPermsAll;
  if (is_none_word(text)) return kPermsNone;
  Perms perms = kPermsNone;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_perm_separator(text[end])) ++end;
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    if (is_all_word(piece)) {
      perms |= kPermsAll;
    } else if (is_none_word(piece)) {
      perms = kPermsNone;
    } else if (const auto bit = parse_perm_name(piece)) {
      perms |= *bit;
    } else {
      return std::nullopt;
    }
  }
  return perms;
}

}  // namespace brelk
