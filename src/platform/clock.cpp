#include "platform/clock.h"

#include <ctime>
#include <thread>

#include "base/text.h"

namespace brelk {

MonotonicTime monotonic_now() { return std::chrono::steady_clock::now(); }

void sleep_for(std::chrono::nanoseconds duration) {
  if (duration > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(duration);
}

void sleep_ms(std::uint32_t milliseconds) { sleep_for(std::chrono::milliseconds(milliseconds)); }

UtcDateTime utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  if (gmtime_r(&now, &parts) == nullptr) return UtcDateTime{};
  return UtcDateTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

std::uint64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string utc_stamp(const UtcDateTime& time) {
  const auto padded = [](int value, std::size_t width) {
    std::string text = to_text(value < 0 ? 0 : value);
    if (text.size() < width) text.insert(0, width - text.size(), '0');
    return text;
  };
  return fill("{}-{}-{} {}:{}:{}", {padded(time.year, 4), padded(time.month, 2), padded(time.day, 2),
                                    padded(time.hour, 2), padded(time.minute, 2), padded(time.second, 2)});
}

}  // namespace brelk
