// Runs the frame decoder's fuzz property over every file of the committed seed corpus,
// so the corpus is a regression test in every build, without clang or libFuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../fuzz/net_fuzz_check.h"

namespace brelk {
namespace {

std::filesystem::path corpus_dir() {
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz" / "corpus";
}

TEST(NetFuzzCorpus, EverySeedKeepsTheDecoderProperties) {
  const auto dir = corpus_dir();
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::uint8_t> data(raw.begin(), raw.end());
    const char* broken = fuzz::check_decode_frame(data.data(), data.size());
    EXPECT_EQ(broken, nullptr) << entry.path().filename() << ": " << (broken ? broken : "");
    ++files;
  }
  EXPECT_GT(files, 40);
}

// Every prefix of the whole sample stream keeps the properties too: a stream cut
// anywhere waits for more bytes instead of misreading.
TEST(NetFuzzCorpus, EveryPrefixOfTheSampleStream) {
  std::ifstream in(corpus_dir() / "stream-all", std::ios::binary);
  const std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(raw.empty());
  const std::vector<std::uint8_t> data(raw.begin(), raw.end());
  for (std::size_t n = 0; n <= data.size(); ++n) {
    const char* broken = fuzz::check_decode_frame(data.data(), n);
    ASSERT_EQ(broken, nullptr) << "prefix of " << n << " bytes: " << broken;
  }
}

}  // namespace
}  // namespace brelk
