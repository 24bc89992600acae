#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/chunk.h"
#include "engine/net.h"

namespace brelk::testing {

// The whole content of the file at `path`, byte for byte; empty when it cannot be read.
[[nodiscard]] std::string read_all(const std::filesystem::path& path);

// Replaces the file at `path` with `text`, byte for byte (creating it when it is absent).
void write_all(const std::filesystem::path& path, std::string_view text);

// Writes a save file of world "测试世界" from `seed` with its spawn point at `spawn` (loot
// words 1 and 2, next entity id 100, no edits) in which every seat letter a..z carries
// `inventory`; false when it cannot be written.
[[nodiscard]] bool write_seat_save(const std::filesystem::path& path, const Inventory& inventory, std::uint64_t seed = 7,
                                   Vec3 spawn = {8.5F, 80.0F, 8.5F});

}  // namespace brelk::testing
