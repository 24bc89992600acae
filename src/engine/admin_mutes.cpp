// Mutes: kept for this run only, by lower-cased name.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "engine/admin.h"

namespace brelk {

// Keeps the room's muted names as trimmed, lower-cased keys and puts the mute and unmute commands
// on top of that list. Each command uses only its first word and lets the bool from the list
// function decide whether anything changed. The undo record is overwritten only after a real
// change, so a refused command leaves the earlier record in place.
bool mute_name(Room& room, std::string_view name) {
  std::string key = ascii_lower(trim(name));
  if (key.empty() || is_muted(room.mutes, key)) return false;
  room.mutes.push_back(std::move(key));
  return true;
}

bool unmute_name(Room& room, std::string_view name) {
  const std::string key = ascii_lower(trim(name));
  if (key.empty()) return false;
  return std::erase(room.mutes, key) > 0;
}

std::vector<std::string> admin_mute(Room& room, std::string_view args) {
  const std::vector<std::string_view> words = split_words(args);
  if (words.empty()) return {"用法：mute <字母或名字>，例如 mute b"};
  const std::string_view word = words.front();
  if (equals_ascii_nocase(word, room.host_name)) return {"禁言不了房主自己。"};
  if (!mute_name(room, word)) return {fill("「{}」本来就禁着。", {word})};
  // The flag is the state before the command: undoing a mute lifts it, and undoing an unmute,
  // stored with true, mutes again.
  room.undo = UndoMute{std::string(word), false};
  return {fill("把「{}」禁言了：他能看能玩，就是说的话没人看得见。", {word})};
}

std::vector<std::string> admin_unmute(Room& room, std::string_view args) {
  const std::vector<std::string_view> words = split_words(args);
  if (words.empty()) return {"用法：unmute <字母或名字>"};
  const std::string_view word = words.front();
  if (!unmute_name(room, word)) return {fill("「{}」本来就没被禁言。", {word})};
  room.undo = UndoMute{std::string(word), true};
  return {fill("给「{}」解禁了，下一条消息就能出声。", {word})};
}

}  // namespace brelk
