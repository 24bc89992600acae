#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelk {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool is_utf8(std::string_view bytes);

// A copy of `bytes` with every ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// True for the code points Unicode calls White_Space (the ideographic space U+3000 included).
[[nodiscard]] bool is_unicode_space(char32_t code_point);

// `text` without leading and trailing Unicode white space. `text` must be UTF-8.
[[nodiscard]] std::string_view trim(std::string_view text);

// The words of `text` split at runs of Unicode white space; no empty words.
[[nodiscard]] std::vector<std::string_view> split_words(std::string_view text);

// A command line cut at its first Unicode white-space character: `word` is what comes
// before it (all of `text` when there is none) and `rest` what follows it, trimmed.
struct FirstWord {
  std::string_view word;
  std::string_view rest;
};
[[nodiscard]] FirstWord split_first_word(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a character
// boundary. `text` must be UTF-8; the result is then UTF-8 too.
[[nodiscard]] std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

// Number of code points in UTF-8 `text`.
[[nodiscard]] std::size_t char_count(std::string_view text);

// `text` with A-Z mapped to a-z; every other byte unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);

// Compares two texts ignoring ASCII case only.
[[nodiscard]] bool equals_ascii_nocase(std::string_view a, std::string_view b);

// Decodes the code point that starts at `bytes[*at]` and advances `*at` past it.
// Returns nullopt (and advances by one byte) on an ill-formed sequence.
[[nodiscard]] std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t* at);

// Appends the UTF-8 form of `code_point` to `out`.
void append_utf8(std::string& out, char32_t code_point);

// The system's text filler: each "{}" in `pattern` is replaced, in order, by the next
// argument; placeholders beyond the arguments stay as they are, extra arguments are ignored.
[[nodiscard]] std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args);

// Decimal text of an integer, for use with fill().
[[nodiscard]] std::string to_text(std::int64_t value);
[[nodiscard]] std::string to_text(std::uint64_t value);
inline std::string to_text(int value) { return to_text(static_cast<std::int64_t>(value)); }
inline std::string to_text(unsigned value) { return to_text(static_cast<std::uint64_t>(value)); }
inline std::string to_text(long long value) { return to_text(static_cast<std::int64_t>(value)); }
inline std::string to_text(unsigned long long value) { return to_text(static_cast<std::uint64_t>(value)); }

}  // namespace brelk
