#pragma once

#include <source_location>
#include <string_view>

namespace brelk {

// Prints one report (thread, source location, message) to standard error and ends
// the process at once: no unwinding, no destructors, no save. Used for broken
// invariants only; every failure caused by outside input is an error value instead.
[[noreturn]] void fault(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace brelk

#define BRELK_FAULT(message) ::brelk::fault((message))
