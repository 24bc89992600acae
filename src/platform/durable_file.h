#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace brelk {

// The whole content of the file at `path`. Err holds the system's error text.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_file_bytes(const std::filesystem::path& path);

// Creates or truncates `path`, writes all of `bytes`, and flushes them to the disk (fsync)
// before closing. Err holds the system's error text; the file may then be partly written.
[[nodiscard]] std::expected<void, std::string> write_file_synced(const std::filesystem::path& path,
                                                                 std::span<const std::uint8_t> bytes);

// Flushes what was written to the file at `path` (through any handle, now closed) to the
// disk. Err holds the system's error text.
[[nodiscard]] std::expected<void, std::string> sync_file(const std::filesystem::path& path);

// Flushes the directory entry changes of `directory` (a rename into it) to the disk.
// Err holds the system's error text.
[[nodiscard]] std::expected<void, std::string> sync_directory(const std::filesystem::path& directory);

}  // namespace brelk
