#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "bin_server/console_reader.h"
#include "engine/server.h"

namespace brelk {
namespace {

// Hands out `lines` one per read, then `last` for every read after them.
ConsoleLineSource script(std::vector<std::string> lines, ConsoleRead last = ConsoleRead::End) {
  return [lines = std::move(lines), last, next = std::size_t{0}](std::string& line) mutable {
    line.clear();
    if (next == lines.size()) return last;
    line = lines[next++];
    return ConsoleRead::Line;
  };
}

// For the readers that must never answer.
void no_reply(std::string_view line) { ADD_FAILURE() << "unexpected answer: " << line; }

std::vector<std::string> drain(ConsoleReceiver& receiver) {
  std::vector<std::string> lines;
  while (auto line = receiver.try_receive()) lines.push_back(*line);
  return lines;
}

TEST(ConsoleReader, SendsTrimmedLinesAndSkipsEmptyOnes) {
  ConsoleChannel channel = open_console_channel();
  read_console_lines(channel.sender, script({"   \n", "  list  \n", "stop\r\n", "\u3000say 你好\u3000\n", "\n",
                                             "\t\r\n", "last line without break"}),
                     no_reply);
  EXPECT_EQ(drain(channel.receiver),
            (std::vector<std::string>{"list", "stop", "say 你好", "last line without break"}));
}

// A stray byte costs its line only: the operator is told, and `stop` still arrives.
TEST(ConsoleReader, AnswersALineThatIsNotUtf8AndGoesOn) {
  ConsoleChannel channel = open_console_channel();
  std::vector<std::string> replies;
  read_console_lines(channel.sender, script({"list\n", "ki\xFF" "ck\n", "\xC3\n", "stop\n"}),
                     [&replies](std::string_view line) { replies.emplace_back(line); });
  EXPECT_EQ(drain(channel.receiver), (std::vector<std::string>{"list", "stop"}));
  EXPECT_EQ(replies, (std::vector<std::string>(2, "这一行不是 UTF-8 文本，没有执行")));
}

TEST(ConsoleReader, StopsAtAReadError) {
  ConsoleChannel channel = open_console_channel();
  read_console_lines(channel.sender, script({"a\n"}, ConsoleRead::Failed), no_reply);
  EXPECT_EQ(drain(channel.receiver), (std::vector<std::string>{"a"}));
}

TEST(ConsoleReader, StopsOnceTheReceiverIsGone) {
  ConsoleChannel channel = open_console_channel();
  { ConsoleReceiver gone = std::move(channel.receiver); }
  int reads = 0;
  read_console_lines(channel.sender, [&reads](std::string& line) {
    ++reads;
    line = "stats\n";
    return ConsoleRead::Line;  // endless input: only the failed send can end the reader
  }, no_reply);
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace brelk
