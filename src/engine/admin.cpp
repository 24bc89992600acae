#include "engine/admin.h"

#include <algorithm>

#include "base/text.h"
#include "engine/server.h"

namespace brelk {

namespace {

// The stop words: set the stop request, then report the save and the stop.
std::vector<std::string> console_stop(ServerApp& app) {
  app.room.stop_request = true;
  std::vector<std::string> lines;
  // With a save path the world is saved first and the first line is the save's own
  // report, success or failure (a failed save still stops).
  if (app.config.save) {
    const auto saved = save_world(app);
    lines.push_back(saved ? *saved : saved.error());
  } else {
    lines.emplace_back("没开存盘，世界直接丢掉。");
  }
  lines.push_back(fill("关服（{}）", {app.config.room}));
  return lines;
}

}  // namespace

std::vector<std::string> console_command(ServerApp& app, std::string_view line) {
  line = trim(line);
  if (line.empty()) return {};
  const std::vector<std::string_view> words = split_words(line);
  const std::string word = ascii_lower(words.front());
  if (word == "stop" || word == "quit" || word == "exit") return console_stop(app);
  return {fill("不认识的命令「{}」，输入 help 看有哪些。", {word})};
}

// Until the command words are in, every word answers the interpreter's unknown-command line;
// an empty line answers the first help page, as the interpreter will.
std::vector<std::string> run_admin_command(Room&, bool, std::uint32_t, std::string_view text) {
  std::string_view line = trim(text);
  while (line.starts_with('/')) line.remove_prefix(1);
  line = trim(line);
  if (line.empty()) {
    return {"管理员命令 1/3：/time 白天|正午|夜晚|午夜|<刻>|+<刻> · /weather 晴|雨|雷|雪|自动 · /give <物品> [数量] · "
            "/clear · /help [页]"};
  }
  const std::string word = ascii_lower(split_words(line).front());
  return {fill("不认识的命令「{}」，可以敲 /help 看看。", {word})};
}

bool is_muted(const std::vector<std::string>& mutes, std::string_view name) {
  const std::string key = ascii_lower(trim(name));
  if (key.empty()) return false;
  return std::find(mutes.begin(), mutes.end(), key) != mutes.end();
}

}  // namespace brelk
