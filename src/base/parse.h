#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brelk {

// Strict decimal parsers shared by the command line, the configuration file and the
// commands. Only ASCII digits after an optional sign; a lone sign, an empty text, any
// other character (white space included) and a value out of the type's range give nullopt.

// Digits with an optional leading "+".
[[nodiscard]] std::optional<std::uint64_t> parse_u64(std::string_view text);

// Digits with an optional leading "+" or "-".
[[nodiscard]] std::optional<std::int64_t> parse_i64(std::string_view text);

// parse_i64 limited to the signed 32-bit range.
[[nodiscard]] std::optional<std::int32_t> parse_i32(std::string_view text);

}  // namespace brelk
