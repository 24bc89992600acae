/*
 * Writes a one-line report to standard error, then exits with status 70.
 */
#include "base/fault.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

namespace brelk {

void fault(std::string_view message, std::source_location where) {
  const auto thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
  // The precision bounds the read, since a string_view need not end in a null.
  std::fprintf(stderr, "内部错误（线程 %zx）%s:%u：%.*s\n", thread, where.file_name(),
               static_cast<unsigned>(where.line()), static_cast<int>(message.size()),
               message.data());
  // _Exit need not flush open streams.
  std::fflush(stderr);
  std::_Exit(70);
}

}  // namespace brelk
