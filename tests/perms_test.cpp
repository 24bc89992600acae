/*
 * Checks the conversion between permission bits and text in both directions. Build is 1, craft 2,
 * chat 4, sleep 8 and admin 16, so the word for everything means 15 and leaves admin out.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/room.h"

namespace brelk {
namespace {

TEST(Perms, Text) {
  EXPECT_EQ(perms_text(15), "全部");
  EXPECT_EQ(perms_text(31), "挖放·合成·说话·睡觉·管理");
  EXPECT_EQ(perms_text(16), "管理");
  EXPECT_EQ(perms_text(5), "挖放·说话");
  EXPECT_EQ(perms_text(0), "什么都不能干");
  // Unknown bits add no word, and the phrase for no rights belongs to zero alone.
  EXPECT_EQ(perms_text(32), "");
  EXPECT_EQ(perms_text(32 | 2), "合成");
}

TEST(Perms, Parse) {
  // Words apply from left to right: in "build none chat", none clears the 1 and chat then gives 4.
  // One unknown word refuses the whole text.
  const struct {
    const char* text;
    std::optional<Perms> expected;
  } cases[] = {
      {"  ALL  ", 15},          {"\u3000全部\u3000", 15}, {"None", 0},        {"无", 0},
      {"build chat", 5},        {"build,,chat", 5},       {"build none chat", 4},
      {"all|admin", 31},        {"build\tchat", std::nullopt},                {"", std::nullopt},
      {"   ", std::nullopt},    {"Build", 1},             {"挖放;管理", 17}, {"fly", std::nullopt},
      {"build,fly", std::nullopt}, {",;|", 0},            {"buil", std::nullopt}, {"BUILD", 1},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    EXPECT_EQ(parse_perms(test.text), test.expected);
  }
}

// Surrounding blanks are not trimmed here, and a word for a set is no single permission.
TEST(Perms, NameIsWholeWord) {
  EXPECT_EQ(parse_perm_name("ADMIN"), kPermAdmin);
  EXPECT_EQ(parse_perm_name("睡觉"), kPermSleep);
  EXPECT_EQ(parse_perm_name(" build"), std::nullopt);
  EXPECT_EQ(parse_perm_name("all"), std::nullopt);
}

}  // namespace
}  // namespace brelk
