/*
 * Reads whole files and writes them with differing guarantees, straight on POSIX descriptors.
 * write_file_synced overwrites in place and flushes; replace_file fills a temporary file, flushes
 * it, renames it over the target and then flushes the directory, an order its crash guarantee
 * rests on. write_own_file instead checks what is already at the name and rewrites it through the
 * same descriptor. Reads and writes go on after a signal or a short transfer, and errors come back
 * as values holding the system's text.
 */
#include "platform/durable_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brelk {
namespace {

std::string system_error_text(int error) { return std::strerror(error); }

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  std::vector<std::uint8_t> bytes;
  constexpr std::size_t kPiece = 1 << 16;
  for (;;) {
    // The buffer grows by one piece before each read and is cut back to what arrived, so the size
    // need not be known beforehand. With full reads, a file of 70000 bytes takes 65536, then 4464,
    // then 0, which ends the loop.
    const std::size_t at = bytes.size();
    bytes.resize(at + kPiece);
    const ::ssize_t n = ::read(fd, bytes.data() + at, kPiece);
    if (n < 0) {
      if (errno == EINTR) {
        bytes.resize(at);
        continue;
      }
      // Saved first, because close may change errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(system_error_text(error));
    }
    bytes.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  ::close(fd);
  return bytes;
}

std::expected<void, std::string> write_file_synced(const std::filesystem::path& path,
                                                   std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ::ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(system_error_text(error));
    }
    // write may take fewer bytes than asked; the next round goes on from there.
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_error_text(error));
  }
  // close can still report a write error, so its result decides too.
  if (::close(fd) != 0) return std::unexpected(system_error_text(errno));
  return {};
}

namespace {

// Opens `path` read-only with `extra_flags` and flushes it to disk.
std::expected<void, std::string> open_and_sync(const std::filesystem::path& path, int extra_flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(system_error_text(error));
  }
  ::close(fd);
  return {};
}

}  // namespace

std::expected<void, std::string> sync_file(const std::filesystem::path& path) {
  return open_and_sync(path, 0);
}

std::expected<void, std::string> sync_directory(const std::filesystem::path& directory) {
  // The parent of a bare file name is an empty path, which open would reject; it means the working
  // directory. O_DIRECTORY makes the open fail on anything but a directory.
  return open_and_sync(directory.empty() ? std::filesystem::path(".") : directory, O_DIRECTORY);
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                              NewFileAccess access) {
  // The temporary file sits beside the target because rename cannot cross file systems. += appends
  // to the name without a separator: "saves/a.dat" gives "saves/a.dat.tmp".
  std::filesystem::path temporary = path.parent_path();
  temporary /= path.has_filename() ? path.filename() : std::filesystem::path("file");
  temporary += ".tmp";
  const auto give_up = [&](int error) -> std::expected<void, std::string> {
    ::unlink(temporary.c_str());
    return std::unexpected(system_error_text(error));
  };

  // The mode is set before any byte goes in, so a password is never readable by others,
  // not even for a moment, and a rewritten file keeps the mode its owner gave it.
  struct stat existing {};
  // A stat that fails for whatever reason counts as no existing file, and the mode then follows
  // `access`.
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        access == NewFileAccess::OwnerOnly ? 0600 : 0644);
  if (fd < 0) return std::unexpected(system_error_text(errno));
  // For failures while fd is open. The error is passed by value, so the close and unlink that
  // follow cannot change it.
  const auto fail = [&](int error) {
    ::close(fd);
    return give_up(error);
  };
  // 07777 keeps the permission bits and drops the file type that st_mode also carries.
  if (exists && ::fchmod(fd, existing.st_mode & 07777) != 0) return fail(errno);
  // The mode given to open counts only when the file is created, and the umask reduces it. Setting
  // it again gives exactly 0600, even on a temporary file left by an earlier run.
  if (!exists && access == NewFileAccess::OwnerOnly && ::fchmod(fd, 0600) != 0) return fail(errno);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ::ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // On the disk before the rename, so that a power cut leaves the old file or the new
  // one, never an empty one.
  if (::fsync(fd) != 0) return fail(errno);
  // From here on the descriptor is gone, so failures use give_up, which does not close it a second
  // time.
  if (::close(fd) != 0) return give_up(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return give_up(errno);
  return sync_directory(path.parent_path());
}

namespace {

OwnFileError own_file_system_error(int error) { return {OwnFileFailure::System, system_error_text(error)}; }

// Writes all of `bytes` from the start of the open file and cuts it there.
std::expected<void, OwnFileError> rewrite_open_file(int fd, std::span<const std::uint8_t> bytes) {
  // The old content is lost from this point, so the caller must have finished its checks.
  if (::ftruncate(fd, 0) != 0) return std::unexpected(own_file_system_error(errno));
  std::size_t written = 0;
  while (written < bytes.size()) {
    // The explicit offset makes the write independent of the file position.
    const ::ssize_t n = ::pwrite(fd, bytes.data() + written, bytes.size() - written, static_cast<::off_t>(written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(own_file_system_error(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// True when the open regular file of `size` bytes may be replaced: it is empty or starts
// with `signature`.
std::expected<bool, OwnFileError> replaceable(int fd, ::off_t size, std::span<const std::uint8_t> signature) {
  if (size == 0) return true;
  // A file shorter than the signature cannot begin with it.
  if (static_cast<std::uint64_t>(size) < signature.size()) return false;
  std::vector<std::uint8_t> head(signature.size());
  std::size_t got = 0;
  while (got < head.size()) {
    const ::ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<::off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(own_file_system_error(errno));
    }
    // The file became shorter after its size was taken, so the signature is not all there.
    if (n == 0) return false;
    got += static_cast<std::size_t>(n);
  }
  // A signature of no bytes matches any file.
  return std::equal(head.begin(), head.end(), signature.begin());
}

}  // namespace

std::expected<void, OwnFileError> write_own_file(std::string_view name, std::span<const std::uint8_t> bytes,
                                                 std::size_t signature_size) {
  // Without a slash the name stays in the working directory. A NUL byte would end the C string
  // early and open a different name.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::unexpected(own_file_system_error(EINVAL));
  }
  // The open below leaves out O_TRUNC on purpose: a file that fails the checks must keep its
  // content.
  const std::string path(name);
  // Read access for the signature check; O_NONBLOCK so that opening a pipe never waits.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int error = errno;
    // ELOOP is how O_NOFOLLOW reports a symbolic link at the name. A directory opened for writing
    // gives EISDIR, and some special files, such as sockets, give ENXIO.
    if (error == ELOOP) return std::unexpected(OwnFileError{OwnFileFailure::SymbolicLink, {}});
    if (error == EISDIR || error == ENXIO) return std::unexpected(OwnFileError{OwnFileFailure::NotRegular, {}});
    return std::unexpected(own_file_system_error(error));
  }
  // Every path after the open returns through here, so fd is closed once. An earlier error wins
  // over one from close.
  const auto finish = [fd](std::expected<void, OwnFileError> result) -> std::expected<void, OwnFileError> {
    if (::close(fd) != 0 && result) return std::unexpected(own_file_system_error(errno));
    return result;
  };
  struct ::stat status {};
  // Asking the descriptor rather than the name checks the very file that will be written, even if
  // the name is given to another file meanwhile.
  if (::fstat(fd, &status) != 0) return finish(std::unexpected(own_file_system_error(errno)));
  if (!S_ISREG(status.st_mode)) return finish(std::unexpected(OwnFileError{OwnFileFailure::NotRegular, {}}));
  // first() requires a count within the span, so the signature is limited to the length of
  // `bytes`.
  const auto may_replace = replaceable(fd, status.st_size, bytes.first(std::min(signature_size, bytes.size())));
  if (!may_replace) return finish(std::unexpected(may_replace.error()));
  if (!*may_replace) return finish(std::unexpected(OwnFileError{OwnFileFailure::Foreign, {}}));
  return finish(rewrite_open_file(fd, bytes));
}

}  // namespace brelk
