#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "engine/server.h"
#include "platform/console.h"

namespace brelk {

// Gives the next input line (terminator included) in `line`, as ConsoleInput does.
using ConsoleLineSource = std::function<ConsoleRead(std::string& line)>;

// Shows the operator one line (without its line break) from the reader thread.
using ConsoleReply = std::function<void(std::string_view line)>;

// The answer to a console line that is not UTF-8; the line is not run.
inline constexpr std::string_view kNotUtf8Line = "这一行不是 UTF-8 文本，没有执行";

// The console reader thread's body: reads standard input line by line and sends each
// non-empty line, trimmed of Unicode white space, over `sender`. A line that is not UTF-8
// is not sent: the reader prints kNotUtf8Line on standard output and goes on, so a stray
// byte never leaves the operator without `stop`. Ends silently at the end of input, at a
// read error, or once the receiving end is gone; the lines before that have been sent.
void console_reader(ConsoleSender sender);

// console_reader with the lines taken from `source` instead of standard input and the
// answer to a line that is not UTF-8 given to `reply`.
void read_console_lines(ConsoleSender& sender, const ConsoleLineSource& source, const ConsoleReply& reply);

}  // namespace brelk
