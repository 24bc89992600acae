#pragma once

#include <functional>
#include <string>

#include "engine/server.h"
#include "platform/console.h"

namespace brelk {

// Gives the next input line (terminator included) in `line`, as ConsoleInput does.
using ConsoleLineSource = std::function<ConsoleRead(std::string& line)>;

// The console reader thread's body: reads standard input line by line and sends each
// non-empty line, trimmed of Unicode white space, over `sender`. Ends silently at the
// end of input, at a read error, at a line that is not UTF-8, or once the receiving
// end is gone; the lines before that have been sent.
void console_reader(ConsoleSender sender);

// console_reader with the lines taken from `source` instead of standard input.
void read_console_lines(ConsoleSender& sender, const ConsoleLineSource& source);

}  // namespace brelk
