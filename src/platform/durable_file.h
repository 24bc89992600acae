#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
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

// Who may read a file that replace_file creates (an existing file keeps its own mode).
enum class NewFileAccess : std::uint8_t {
  Shared,     // rw-r--r--, less what the umask takes away: saves
  OwnerOnly,  // rw------- whatever the umask: files that hold a password
};

// Replaces the whole file at `path` with `bytes` so that a crash or a power cut leaves the
// old file or the new one, never a mix: the bytes go to "{path}.tmp", which has its final
// mode before the first byte is written, are flushed to the disk, the temporary file is
// renamed over `path` and the directory is flushed. The one routine for every file the
// server rewrites. Err holds the system's text; the temporary file is then removed and
// `path` is untouched, except when only the final directory flush failed (the new file is
// in place but its rename may not survive a power cut).
[[nodiscard]] std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                                            std::span<const std::uint8_t> bytes,
                                                            NewFileAccess access);

// Why write_own_file refused or failed.
enum class OwnFileFailure {
  SymbolicLink,  // the name is a symbolic link, which is never followed
  NotRegular,    // the name is a directory, a pipe or another special file
  Foreign,       // a file of other content is there and is left alone
  System,        // the system refused (a bad name included); the text says why
};
struct OwnFileError {
  OwnFileFailure failure = OwnFileFailure::System;
  std::string system_text;  // the system's error text for System, else empty
};

// Writes `bytes` as the whole content of the file `name` in the working directory: a new
// file, an empty one, or one whose content begins with the first `signature_size` bytes of
// `bytes` (an earlier file of the same kind). `name` must be a bare file name: a name with
// "/" or a NUL byte, "." and ".." fail as System. A symbolic link at the name is never
// followed and nothing but a regular file is written, so the write can neither reach
// outside the directory nor block on a pipe; any other file there is left unchanged.
// Not flushed to the disk. On a failure after the check the file may be partly written.
[[nodiscard]] std::expected<void, OwnFileError> write_own_file(std::string_view name,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::size_t signature_size);

}  // namespace brelk
