/*
 * Hands out standard input one line at a time from a buffer refilled in blocks. Bytes after a line
 * wait in pending_ for the next call, and the end of input is remembered, so nothing is read after
 * it.
 */
#include "platform/console.h"

#include <cerrno>

#include <unistd.h>

namespace brelk {

namespace {
constexpr std::size_t kConsoleReadChunk = 4096;
}  // namespace

void set_console_utf8() {}

ConsoleRead ConsoleInput::read_line(std::string& line) {
  line.clear();
  while (true) {
    const std::size_t newline = pending_.find('\n', offset_);
    if (newline != std::string::npos) {
      line.assign(pending_, offset_, newline + 1 - offset_);
      offset_ = newline + 1;
      return ConsoleRead::Line;
    }
    if (at_end_) {
      if (offset_ == pending_.size()) return ConsoleRead::End;
      // A last line without a newline still counts: "a\nb" gives "a\n", then "b", then End.
      line.assign(pending_, offset_);
      offset_ = pending_.size();
      return ConsoleRead::Line;
    }
    // Only the part already handed out is dropped; an unfinished line stays and the next block is
    // joined to it.
    pending_.erase(0, offset_);
    offset_ = 0;
    char chunk[kConsoleReadChunk];
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ConsoleRead::Failed;
    }
    if (got == 0) {
      at_end_ = true;
      continue;
    }
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace brelk
