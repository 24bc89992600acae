#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace brelk {

// A point of the monotonic clock: never jumps with the wall clock, used for the tick
// schedule and time budgets.
using MonotonicTime = std::chrono::steady_clock::time_point;

// The monotonic clock now.
[[nodiscard]] MonotonicTime monotonic_now();

// Blocks the calling thread for at least `duration` (nothing for zero or less).
void sleep_for(std::chrono::nanoseconds duration);

// Blocks the calling thread for at least `milliseconds`.
void sleep_ms(std::uint32_t milliseconds);

// A moment of the UTC calendar, to the second.
struct UtcDateTime {
  int year = 1970;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..60
};

// The wall clock now, in UTC.
[[nodiscard]] UtcDateTime utc_now();

// Whole seconds of Unix time on the wall clock now; 0 when the clock reads a time before
// the Unix epoch.
[[nodiscard]] std::uint64_t unix_seconds_now();

// The UTC calendar moment (proleptic Gregorian) of `seconds` of Unix time. Total: every
// u64 gives a date (years beyond 9999 included; the year saturates at the largest int).
[[nodiscard]] UtcDateTime utc_of_unix_seconds(std::uint64_t seconds);

// "YYYY-MM-DD HH:MM:SS" with zero padding; the first ten bytes are the date.
[[nodiscard]] std::string utc_stamp(const UtcDateTime& time);

}  // namespace brelk
