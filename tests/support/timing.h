#pragma once

#include <chrono>

namespace brelk::testing {

// The bound of a test that a slow algorithm would miss by far: four seconds in an optimised
// build, where the work takes a few hundred milliseconds on a quiet machine and a quadratic
// algorithm more than ten seconds, so a machine busy with every other test in parallel does
// not fail it. The sanitizer build is unoptimised and instrumented, some thirty times slower
// throughout, so it gets sixty (a quadratic algorithm there takes minutes).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::chrono::seconds kQuickBound{60};
#else
inline constexpr std::chrono::seconds kQuickBound{4};
#endif

}  // namespace brelk::testing
