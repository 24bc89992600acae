/*
 * Pins the text, parsing and number helpers to literal inputs and results, mostly at the edges
 * where they refuse, cut or saturate. The tests share no state, so they can run in any order.
 * Loops over tables print the input of a failing row, since the line number alone would not tell
 * which row it was.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "base/number.h"
#include "base/parse.h"
#include "base/text.h"

namespace brelk {
namespace {

TEST(Utf8, ValidationRejectsOverlongsSurrogatesAndTruncation) {
  EXPECT_TRUE(is_utf8("BRELK 服务器"));
  EXPECT_TRUE(is_utf8("\xF0\x9F\x98\x80"));
  // C0 AF and E0 80 AF spell a slash in too many bytes, ED A0 80 is the surrogate U+D800, F4 90 80
  // 80 is U+110000, one past the last code point, and E4 B8 lacks its third byte.
  for (const char* bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "\xFF"}) {
    EXPECT_FALSE(is_utf8(bad)) << bad;
  }
  // The literal is split because a hex escape takes in the hex digits that follow it, and "b" is
  // one. The bad byte becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Text, TrimAndSplitAtUnicodeSpace) {
  EXPECT_EQ(trim("\u3000 give a 石头\t\u3000"), "give a 石头");
  EXPECT_EQ(trim("\u3000\u3000"), "");
  // Solid ASCII at both ends, space at one end only, and control bytes that are no space.
  for (const auto& [text, trimmed] : {std::pair{"a b", "a b"}, {"a\u3000", "a"}, {"ab\t", "ab"}, {"\nab", "ab"},
                                      {"x\u00A0", "x"}, {"\x1F a \x1F", "\x1F a \x1F"}}) {
    EXPECT_EQ(trim(text), trimmed) << text;
  }
  const auto words = split_words("tp\u3000a  1\u00A0~");
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0], "tp");
  EXPECT_EQ(words[1], "a");
  EXPECT_EQ(words[2], "1");
  EXPECT_EQ(words[3], "~");
  EXPECT_TRUE(split_words(" \u3000 ").empty());
  // The first word ends at the first space character; the rest is trimmed.
  const auto [word, rest] = split_first_word("给\u3000 b  石头 2 ");
  EXPECT_EQ(word, "给");
  EXPECT_EQ(rest, "b  石头 2");
  EXPECT_EQ(split_first_word("help").word, "help");
  EXPECT_EQ(split_first_word("help").rest, "");
  EXPECT_EQ(split_first_word("kick\u2029").rest, "");
}

TEST(Text, CutStopsOnCharacterBoundary) {
  EXPECT_EQ(cut_utf8("服务器", 4), "服");  // 3-byte characters: 4 bytes keep one
  EXPECT_EQ(cut_utf8("服务器", 6), "服务");
  EXPECT_EQ(cut_utf8("abc", 10), "abc");
  EXPECT_EQ(cut_utf8("服", 2), "");
}

TEST(Text, FillReplacesPlaceholdersInOrder) {
  EXPECT_EQ(fill("「{}」的值看不懂：{}", {"--port", "x"}), "「--port」的值看不懂：x");
  // With fewer values than placeholders, the leftover placeholder stays in the text as it is.
  EXPECT_EQ(fill("{} {}", {"a"}), "a {}");
  EXPECT_EQ(ascii_lower("AbC服"), "abc服");
  EXPECT_TRUE(equals_ascii_nocase("Alice", "aLICE"));
}

TEST(Parse, StrictDecimalRules) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
  };
  // Both parsers run on each row. "-3" suits only the signed one, 18446744073709551615 is the
  // unsigned maximum, and one more fits neither, so the result is empty rather than wrapped.
  const Case cases[] = {
      {"42", 42, 42u},
      {"+7", 7, 7u},
      {"-3", -3, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1x", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, 18446744073709551615u},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_i64(c.text), c.i64) << c.text;
    EXPECT_EQ(parse_u64(c.text), c.u64) << c.text;
  }
  EXPECT_EQ(parse_i32("2147483648"), std::nullopt);
  EXPECT_EQ(parse_i32("-2147483648"), std::numeric_limits<std::int32_t>::min());
}

TEST(Number, SaturatingFloatConversion) {
  EXPECT_EQ(saturate_cast<int>(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(saturate_cast<std::int16_t>(1e9f), 32767);
  EXPECT_EQ(saturate_cast<std::int16_t>(-1e9f), -32768);
  EXPECT_EQ(saturate_cast<int>(-2.7f), -2);
  // floor_to rounds down, so -2.1 gives -3, while saturate_cast above drops the fraction and turns
  // -2.7 into -2.
  EXPECT_EQ(floor_to<int>(-2.1f), -3);
  EXPECT_EQ(saturate_cast<std::uint8_t>(-5.0), 0);
}

TEST(Number, SaturatingIntegerArithmetic) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(saturating_add<std::uint64_t>(kMax - 1, 5), kMax);
  // The division rounds down, so the quotient plus one overflows when multiplied back and is held
  // at the maximum. The bare quotient on the next line still fits and must come out exact.
  EXPECT_EQ(saturating_mul<std::uint64_t>(kMax / 86400 + 1, 86400), kMax);
  EXPECT_EQ(saturating_mul<std::uint64_t>(kMax / 86400, 86400), kMax / 86400 * 86400);
  EXPECT_EQ(saturating_mul<std::uint32_t>(0, 0xFFFFFFFFu), 0u);
  EXPECT_EQ(saturating_mul<std::uint32_t>(525600, 1200), 630720000u);
}

}  // namespace
}  // namespace brelk
