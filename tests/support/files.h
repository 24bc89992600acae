#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brelk::testing {

// The whole content of the file at `path`, byte for byte; empty when it cannot be read.
[[nodiscard]] std::string read_all(const std::filesystem::path& path);

// Replaces the file at `path` with `text`, byte for byte (creating it when it is absent).
void write_all(const std::filesystem::path& path, std::string_view text);

}  // namespace brelk::testing
