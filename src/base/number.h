#pragma once

#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <utility>

namespace brelk {

// The one conversion from a float to an integer type: truncates toward zero,
// NaN becomes 0 and values beyond the target's range saturate at its limits.
template <std::integral To, std::floating_point From>
[[nodiscard]] constexpr To saturate_cast(From value) {
  if (std::isnan(value)) return 0;
  constexpr auto low = static_cast<From>(std::numeric_limits<To>::min());
  constexpr auto high = static_cast<From>(std::numeric_limits<To>::max());
  if (value <= low) return std::numeric_limits<To>::min();
  if (value >= high) return std::numeric_limits<To>::max();
  return static_cast<To>(value);
}

// Integer to integer, clamped into the target's range.
template <std::integral To, std::integral From>
[[nodiscard]] constexpr To clamp_cast(From value) {
  if (std::cmp_less(value, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  if (std::cmp_greater(value, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(value);
}

// floor(value) as an integer, saturating like saturate_cast.
template <std::integral To, std::floating_point From>
[[nodiscard]] inline To floor_to(From value) {
  return saturate_cast<To>(std::floor(value));
}

// round(value), halves away from zero, as an integer, saturating like saturate_cast.
template <std::integral To, std::floating_point From>
[[nodiscard]] inline To round_to(From value) {
  return saturate_cast<To>(std::round(value));
}

// True unless the float is an infinity or a NaN (the exponent bits are not all ones).
[[nodiscard]] constexpr bool is_finite_f32(float value) {
  return (std::bit_cast<std::uint32_t>(value) << 1) <= 0xFEFFFFFFu;
}

// a + b for unsigned integers, stopping at the type's largest value instead of wrapping.
template <std::unsigned_integral T>
[[nodiscard]] constexpr T saturating_add(T a, T b) {
  return b > std::numeric_limits<T>::max() - a ? std::numeric_limits<T>::max() : static_cast<T>(a + b);
}

// a × b for unsigned integers, stopping at the type's largest value instead of wrapping.
template <std::unsigned_integral T>
[[nodiscard]] constexpr T saturating_mul(T a, T b) {
  return a != 0 && b > std::numeric_limits<T>::max() / a ? std::numeric_limits<T>::max() : static_cast<T>(a * b);
}

}  // namespace brelk
