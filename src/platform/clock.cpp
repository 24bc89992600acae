/*
 * Reads the steady and the wall clock, puts the calling thread to sleep, and turns wall-clock
 * seconds into calendar fields and text. Calendar moments travel as UtcDateTime, filled either by
 * the C library or by the integer arithmetic here, and utc_stamp renders both alike. The functions
 * share no state.
 */
#include "platform/clock.h"

#include <ctime>
#include <thread>

#include "base/number.h"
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
  // gmtime_r returns null when the year does not fit its field; the result is then the default
  // 1970-01-01 00:00:00.
  if (gmtime_r(&now, &parts) == nullptr) return UtcDateTime{};
  return UtcDateTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count cast to unsigned would wrap to a huge number.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

UtcDateTime utc_of_unix_seconds(std::uint64_t seconds) {
  // Days to a civil date in the era arithmetic of the proleptic Gregorian calendar
  // (eras of 400 years, years starting in March). Every u64 of seconds is under 2^47
  // days, so the 64-bit arithmetic never overflows.
  const std::uint64_t days = seconds / 86400;
  const std::uint64_t of_day = seconds % 86400;
  const std::uint64_t shifted = days + 719468;  // days since 0000-03-01
  const std::uint64_t era = shifted / 146097;
  const std::uint64_t day_of_era = shifted % 146097;
  // Taking out the leap days first lets 365 divide evenly. Day 11016 after the epoch has
  // day_of_era 146096, the last of its era: (146096 - 100 + 4 - 1) / 365 = 399, while without the
  // last term it would be 400.
  const std::uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::uint64_t month_index = (5 * day_of_year + 2) / 153;  // 0 = March
  // From March on, five months take 153 days. Day 11016 has day_of_year 365, so month_index is
  // 1827 / 153 = 11 and the day is 365 - 337 + 1 = 29: 2000-02-29.
  const std::uint64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const std::uint64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  const std::uint64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return UtcDateTime{clamp_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                     static_cast<int>(of_day / 3600), static_cast<int>(of_day / 60 % 60),
                     static_cast<int>(of_day % 60)};
}

std::string utc_stamp(const UtcDateTime& time) {
  const auto padded = [](int value, std::size_t width) {
    std::string text = to_text(value < 0 ? 0 : value);
    // The width is a minimum: 7 becomes "07" at width 2, and a longer number is kept whole.
    if (text.size() < width) text.insert(0, width - text.size(), '0');
    return text;
  };
  return fill("{}-{}-{} {}:{}:{}", {padded(time.year, 4), padded(time.month, 2), padded(time.day, 2),
                                    padded(time.hour, 2), padded(time.minute, 2), padded(time.second, 2)});
}

}  // namespace brelk
