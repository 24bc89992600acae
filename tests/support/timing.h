#pragma once

#include <chrono>

namespace brelk::testing {

// The bound of a test that a slow algorithm would miss by far, one second in an optimised
// build. The sanitizer build is unoptimised and instrumented, some thirty times slower
// throughout, so it gets thirty (a quadratic algorithm there takes minutes).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::chrono::seconds kQuickBound{30};
#else
inline constexpr std::chrono::seconds kQuickBound{1};
#endif

}  // namespace brelk::testing
