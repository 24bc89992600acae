/*
 * Turns decimal text into integers, giving nullopt instead of wrapping: the 64-bit readers strip
 * at most one sign and share one digit loop, and the 32-bit reader narrows the signed result.
 */
#include "base/parse.h"

#include <limits>

namespace brelk {

namespace {

// Accumulates the digits of `digits` (no sign); nullopt on anything else or past `limit`.
std::optional<std::uint64_t> parse_digits(std::string_view digits, std::uint64_t limit) {
  // A lone sign also ends here, as stripping it leaves nothing.
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiply so the next value cannot pass the limit or wrap: with limit 127
    // and value 12, digit 7 gives 120 / 10 = 12 and passes, digit 8 gives 11 and is refused.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits(text, std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto magnitude = parse_digits(text, negative ? kMax + 1 : kMax);
  if (!magnitude) return std::nullopt;
  // Negating while unsigned lets a magnitude of 2^63 become the int64 minimum without signed
  // overflow.
  if (negative) return static_cast<std::int64_t>(0 - *magnitude);
  return static_cast<std::int64_t>(*magnitude);
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
  const auto value = parse_i64(text);
  if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
      *value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*value);
}

}  // namespace brelk
