// The permission command: stored bits by name, presets and the cycle.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "engine/admin.h"

namespace brelk {

namespace {

struct PermPreset {
  std::string_view word;
  Perms perms;
};

// In cycle order: a name without a level moves to the next preset.
constexpr std::array<PermPreset, 3> kPermPresets{{
    {"访客", kPermChat},
    {"会员", kPermsAll},
    {"管理", kPermsAll | kPermAdmin},
}};

// The preset after `current`; bits that are no preset start the cycle again.
Perms next_preset(Perms current) {
  for (std::size_t i = 0; i + 1 < kPermPresets.size(); ++i) {
    if (kPermPresets[i].perms == current) return kPermPresets[i + 1].perms;
  }
  return kPermPresets.front().perms;
}

std::optional<Perms> preset_named(std::string_view word) {
  for (const PermPreset& preset : kPermPresets) {
    if (preset.word == word) return preset.perms;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> admin_perm(Room& room, std::string_view args) {
  const std::vector<std::string_view> words = split_words(args);
  if (words.empty()) return {"用法：perm <字母或名字> [访客|会员|管理]"};
  const std::string_view name = words.front();
  if (equals_ascii_nocase(name, room.host_name)) return {"改不了房主自己的权限。"};

  const auto stored = room.perm_map.find(std::string(name));
  const Perms current = stored != room.perm_map.end() ? stored->second : room.default_perms;
  Perms perms = next_preset(current);
  // Only the second word counts, so a permission text is written without spaces.
  if (words.size() > 1) {
    std::optional<Perms> level = preset_named(words[1]);
    if (!level) level = parse_perms(words[1]);
    if (!level) return {fill("「{}」看不懂，写 访客 / 会员 / 管理。", {words[1]})};
    perms = *level;
  }

  store_perm(room, name, perms);
  room.undo = UndoPerm{std::string(name), current};
  const bool applied = apply_perms(room, name);
  return {fill("把「{}」的权限改成了：{}", {name, perms_text(perms)}) +
          (applied ? "；他那边已经生效。" : "；他下次进来也照这个。")};
}

}  // namespace brelk
