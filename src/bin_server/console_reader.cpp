#include "bin_server/console_reader.h"

#include <cstdio>

#include "base/text.h"

namespace brelk {

void read_console_lines(ConsoleSender& sender, const ConsoleLineSource& source, const ConsoleReply& reply) {
  std::string line;
  while (true) {
    if (source(line) != ConsoleRead::Line) return;
    // Standard input is bytes here; a line that is not UTF-8 is answered and skipped.
    if (!is_utf8(line)) {
      reply(kNotUtf8Line);
      continue;
    }
    const std::string_view command = trim(line);
    if (command.empty()) continue;
    if (!sender.send(std::string(command))) return;
  }
}

void console_reader(ConsoleSender sender) {
  ConsoleInput input;
  read_console_lines(
      sender, [&input](std::string& line) { return input.read_line(line); },
      [](std::string_view line) {
        // One write for the text and its line break: the loop thread prints too.
        const std::string text = std::string(line) + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
      });
}

}  // namespace brelk
