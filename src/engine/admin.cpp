#include "engine/admin.h"

#include "base/text.h"

namespace brelk {

namespace {

// The stop words: set the stop request, then report the save and the stop.
std::vector<std::string> console_stop(ServerApp& app) {
  app.room.stop_request = true;
  std::vector<std::string> lines;
  // With a save path the first line is the save's own report; the save joins here.
  if (!app.config.save) lines.emplace_back("没开存盘，世界直接丢掉。");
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

}  // namespace brelk
