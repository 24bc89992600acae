/*
 * Moves whole files to and from strings for tests, and builds a save in which the same inventory
 * waits for whichever seat letter a test looks up.
 */
#include "support/files.h"

#include <fstream>
#include <sstream>
#include <string>

#include "engine/server.h"

namespace brelk::testing {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  // An empty file inserts nothing and sets the failbit on `buffer`; str() still answers an empty
  // string.
  buffer << in.rdbuf();
  return buffer.str();
}

void write_all(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool write_seat_save(const std::filesystem::path& path, const Inventory& inventory, std::uint64_t seed, Vec3 spawn) {
  SaveContents contents;
  contents.name = "测试世界";
  contents.seed = seed;
  contents.spawn = spawn;
  contents.loot = {1, 2};
  contents.next_entity_id = 100;
  // The key is the letter's character code: 'a' goes under 97 and 'z' under 122, 26 records in
  // all.
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    contents.players.push_back(SavedPlayerRecord{.key = static_cast<std::uint32_t>(letter), .name = std::string(1, letter),
                                                 .inventory = inventory});
  }
  return static_cast<bool>(write_save_files(path, contents, {}));
}

}  // namespace brelk::testing
