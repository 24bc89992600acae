#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brelk {

// Switches the console's output to UTF-8. Terminals here already take UTF-8 bytes,
// so this does nothing; it marks the place where other systems need the switch.
void set_console_utf8();

// How reading one console line ended.
enum class ConsoleRead : std::uint8_t {
  Line,    // `line` holds one line, its terminator included (none on a last line without one)
  End,     // end of input: no bytes
  Failed,  // the read failed
};

// Standard input, line by line. Here standard input is always bytes, whether a
// terminal, a file or a pipe. Used by one thread only.
class ConsoleInput {
 public:
  // Empties `line` and reads the next line into it.
  [[nodiscard]] ConsoleRead read_line(std::string& line);

 private:
  std::string pending_;     // bytes read past the last line handed out
  std::size_t offset_ = 0;  // start of the unread part of pending_
  bool at_end_ = false;
};

}  // namespace brelk
