#include "bin_server/console_reader.h"

#include "base/text.h"

namespace brelk {

void read_console_lines(ConsoleSender& sender, const ConsoleLineSource& source) {
  std::string line;
  while (true) {
    if (source(line) != ConsoleRead::Line) return;
    // Standard input is bytes here; a line that is not UTF-8 counts as a failed read.
    if (!is_utf8(line)) return;
    const std::string_view command = trim(line);
    if (command.empty()) continue;
    if (!sender.send(std::string(command))) return;
  }
}

void console_reader(ConsoleSender sender) {
  ConsoleInput input;
  read_console_lines(sender, [&input](std::string& line) { return input.read_line(line); });
}

}  // namespace brelk
