// Runs the file readers' fuzz properties over every file of their committed seed corpora
// (the files the server writes, hand-written ones and the regression cases of past
// findings), so the corpora are regression tests in every build, without clang or libFuzzer.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include "../fuzz/config_fuzz_check.h"
#include "../fuzz/save_fuzz_check.h"
#include "support/files.h"

namespace brelk {
namespace {

using Check = const char* (*)(const std::uint8_t* data, std::size_t size);

struct Corpus {
  const char* directory;  // under fuzz/
  Check check;
  int at_least;           // files the generator writes there
};

void PrintTo(const Corpus& corpus, std::ostream* out) { *out << corpus.directory; }

class FileFuzzCorpus : public ::testing::TestWithParam<Corpus> {};

TEST_P(FileFuzzCorpus, EveryFileKeepsTheReaderProperties) {
  const Corpus& corpus = GetParam();
  const auto dir = std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz" / corpus.directory;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = testing::read_all(entry.path());
    const char* broken = corpus.check(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(broken, nullptr) << entry.path().filename() << ": " << (broken ? broken : "");
    ++files;
  }
  EXPECT_GE(files, corpus.at_least);
}

INSTANTIATE_TEST_SUITE_P(Readers, FileFuzzCorpus,
                         ::testing::Values(Corpus{"corpus-save", fuzz::check_save, 4},
                                           Corpus{"corpus-records", fuzz::check_records, 4},
                                           Corpus{"corpus-config", fuzz::check_config_text, 6}),
                         [](const ::testing::TestParamInfo<Corpus>& info) {
                           std::string name = info.param.directory;
                           return name.substr(name.find('-') + 1);
                         });

// The seed save files are accepted as they are: a file the server wrote opens.
TEST(FileFuzzCorpus, TheServersSaveFilesAreAccepted) {
  const auto dir = std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz" / "corpus-save";
  for (const char* name : {"empty-world", "empty-world-v1", "new-world", "played-world"}) {
    const std::string bytes = testing::read_all(dir / name);
    const auto decoded = decode_save(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(decoded) << name << ": " << save_error_debug(decoded.error());
    if (std::string_view(name) != "played-world") continue;
    // The played world reaches every list of the file.
    EXPECT_FALSE(decoded->edits.empty());
    EXPECT_FALSE(decoded->entities.empty());
    EXPECT_EQ(decoded->players.size(), 3u);
    EXPECT_EQ(decoded->homes.size(), 3u);
  }
}

}  // namespace
}  // namespace brelk
