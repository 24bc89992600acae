/*
 * Text helpers built around one strict UTF-8 decoder, next_code_point. Validation and lossy repair
 * call it directly, while trimming and word splitting also reach it through space_at, so they
 * agree on where a character ends. cut_utf8 and char_count look only at continuation bits and so
 * depend on their input being UTF-8 already. The views that trim, split_first_word, split_words
 * and cut_utf8 return point into the caller's text and must not outlive it.
 */
#include "base/text.h"

#include <charconv>

namespace brelk {

// The caller must make sure that *at is below bytes.size(), because the lead byte is read
// unchecked. *at moves one byte at once and over the whole sequence only on success, so a loop
// over the text advances even on bad input.
std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t* at) {
  const std::size_t start = *at;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(start);
  *at = start + 1;
  if (lead < 0x80) return lead;
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // Leads C0 and C1 could only start overlong forms, and F5 and above only values past U+10FFFF.
  // They end in the failure branch together with stray continuation bytes 80 to BF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (start + length > bytes.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(start + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E4 BD A0 starts as 0x4, becomes 0x13D and ends as
    // 0x4F60.
    value = (value << 6) | (next & 0x3F);
  }
  // The bit patterns alone let bad values through: E0 80 80 decodes to 0, below the minimum 0x800,
  // ED A0 80 to the surrogate D800, and F4 90 80 80 to 0x110000.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  *at = start + length;
  return value;
}

bool is_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (!next_code_point(bytes, &at)) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t start = at;
    if (next_code_point(bytes, &at)) {
      out.append(bytes.substr(start, at - start));
    } else {
      // A failed decode has consumed one byte, so each rejected byte gets its own U+FFFD: a text
      // cut short after E4 BD yields two. The result can therefore outgrow the reserved size.
      append_utf8(out, 0xFFFD);
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Byte length of the white space code point at `at`, or 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t at) {
  std::size_t next = at;
  const auto c = next_code_point(text, &next);
  // An ill-formed byte counts as part of a word, not as white space.
  return c && is_unicode_space(*c) ? next - at : 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
  // An ASCII byte other than white space is a whole character, so text that begins and
  // ends with one is already trimmed; most texts do.
  const auto solid_ascii = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 && byte != ' ' && (byte < 0x09 || byte > 0x0D);
  };
  if (!text.empty() && solid_ascii(text.front()) && solid_ascii(text.back())) return text;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t width = space_at(text, begin);
    if (width == 0) break;
    begin += width;
  }
  // end stays just behind the last character that is not white space, so inner gaps survive: for "
  // a b " begin is 1, end moves to 2 and then 4, and the result is "a b". Text of white space only
  // leaves end equal to begin, which gives an empty view.
  std::size_t end = begin;
  std::size_t at = begin;
  while (at < text.size()) {
    const std::size_t width = space_at(text, at);
    if (width == 0) {
      std::size_t next = at;
      (void)next_code_point(text, &next);
      at = next;
      end = at;
    } else {
      at += width;
    }
  }
  return text.substr(begin, end - begin);
}

FirstWord split_first_word(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (const std::size_t width = space_at(text, at); width > 0) {
      // Text that starts with white space gives an empty word, so a caller wanting the first real
      // word trims beforehand.
      return FirstWord{text.substr(0, at), trim(text.substr(at + width))};
    }
    (void)next_code_point(text, &at);
  }
  return FirstWord{text, {}};
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  // npos means that no word is open; runs of white space therefore never produce empty words.
  std::size_t word_start = std::string_view::npos;
  while (at < text.size()) {
    const std::size_t width = space_at(text, at);
    if (width > 0) {
      if (word_start != std::string_view::npos) {
        words.push_back(text.substr(word_start, at - word_start));
        word_start = std::string_view::npos;
      }
      at += width;
    } else {
      if (word_start == std::string_view::npos) word_start = at;
      std::size_t next = at;
      (void)next_code_point(text, &next);
      at = next;
    }
  }
  // The last word has no white space after it to close it.
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte to be dropped, and it exists because the text is longer than
  // max_bytes. While it is a continuation byte the cut would split a character: two three-byte
  // characters cut at 4 step back to 3 and keep one.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The fixed A-Z range keeps the locale out and leaves the bytes of multi-byte characters
    // alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(pattern.size() + 16 * args.size());
  auto next = args.begin();
  std::size_t at = 0;
  while (at < pattern.size()) {
    const std::size_t hole = pattern.find("{}", at);
    if (hole == std::string_view::npos || next == args.end()) {
      out.append(pattern.substr(at));
      break;
    }
    out.append(pattern.substr(at, hole - at));
    // Only the pattern is searched for holes, so a "{}" inside an argument is copied as plain text
    // and never filled.
    out.append(*next++);
    at = hole + 2;
  }
  return out;
}

std::string to_text(std::int64_t value) {
  // The longest results, the lowest signed and the highest unsigned 64-bit value, take 20
  // characters each, so the conversion cannot run out of room and its error code needs no check.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string to_text(std::uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace brelk
