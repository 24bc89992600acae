#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brelk::testing {

// How long a test waits for something that should happen: a start, a line, an exit. It only
// costs time when the thing never comes, so it is generous enough for a sanitizer build on
// a machine busy with every other test at once.
inline constexpr std::chrono::milliseconds kPatience{60000};

// A TCP port that is free on every interface at the moment of the call. It is taken from
// below the system's range for outgoing connections when there is room, so the many client
// sockets of parallel tests cannot take it before the server binds it.
[[nodiscard]] std::uint16_t free_loopback_port();

// A fresh empty directory under the system's temporary directory, removed with its
// contents when the object ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ServerOptions {
  std::vector<std::string> arguments;  // the test's own arguments, after the ones below
  bool with_port = true;               // put "--port <free port>" in front
  std::optional<std::filesystem::path> directory;  // working directory; default a fresh TempDir
};

// The real brelk-server running as a child process in its own working directory, with
// pipes on its three standard streams. "--no-discovery" always comes first, and the
// environment carries no HOSTNAME or COMPUTERNAME. Killed when the object ends.
class ServerProcess {
 public:
  // Starts the server; fails the calling test (and returns null) when it cannot.
  [[nodiscard]] static std::unique_ptr<ServerProcess> start(ServerOptions options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::filesystem::path& directory() const { return directory_; }
  // The server's process id, for looking at it from outside (its memory, its descriptors).
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Writes raw bytes to the server's standard input; false once that pipe is closed.
  bool write_stdin(std::string_view bytes);
  // Writes `line` and a line feed.
  bool send_line(std::string_view line) { return write_stdin(std::string(line) + "\n"); }
  // Closes the server's standard input (end of console input).
  void close_stdin();

  // The next complete line of standard output (without its line feed), or nullopt
  // when none arrived within `timeout` or the stream ended.
  [[nodiscard]] std::optional<std::string> read_line(std::chrono::milliseconds timeout = kPatience);
  // Reads lines until one equals `line`; false on timeout or end of stream.
  [[nodiscard]] bool wait_for_line(std::string_view line, std::chrono::milliseconds timeout = kPatience);

  // True once a TCP connection to the game port succeeds (within `timeout`).
  [[nodiscard]] bool wait_listening(std::chrono::milliseconds timeout = kPatience);

  // The exit code once the process has ended within `timeout` (128 + signal number
  // when a signal ended it), nullopt while it still runs.
  [[nodiscard]] std::optional<int> wait_exit(std::chrono::milliseconds timeout = kPatience);

  // Everything read from standard output and standard error so far. After wait_exit
  // succeeded these wait for the streams to close first, so they are complete.
  [[nodiscard]] std::string stdout_text();
  [[nodiscard]] std::string stderr_text();

 private:
  struct Stream {
    int descriptor = -1;
    std::string bytes;
    std::size_t line_start = 0;  // where read_line goes on
    bool ended = false;
    std::thread reader;
  };

  ServerProcess() = default;
  void pump(Stream& stream);
  std::string text_of(Stream& stream);

  std::unique_ptr<TempDir> own_directory_;
  std::filesystem::path directory_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  int stdin_descriptor_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  Stream out_;
  Stream err_;
};

// Runs the server with `arguments` (no port, no stdin) until it exits, for the cases
// that end at once: usage, bad arguments. "--no-discovery" is put in front.
struct FinishedRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};
[[nodiscard]] FinishedRun run_to_exit(std::vector<std::string> arguments, std::chrono::milliseconds timeout = kPatience);

// A plain blocking TCP client on 127.0.0.1 for talking to a test server.
class LoopbackClient {
 public:
  // Connects to 127.0.0.1:port; nullopt when the connection is refused. With
  // `receive_buffer`, the socket's receive buffer is asked to be about that many bytes, so
  // that a client that never reads stops the server's writes at once.
  [[nodiscard]] static std::optional<LoopbackClient> connect(std::uint16_t port,
                                                             std::optional<int> receive_buffer = std::nullopt);
  LoopbackClient(LoopbackClient&& other) noexcept;
  LoopbackClient& operator=(LoopbackClient&& other) noexcept;
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;
  ~LoopbackClient();

  // Sends every byte; false when the connection failed.
  bool send(std::string_view bytes);
  // Ends the sending side: the server reads the end of the stream, and may still write.
  void shut_down_sending();
  // Whatever arrives within `timeout`, at most `max_bytes`; empty on timeout.
  // Sets closed() when the server closed its side.
  [[nodiscard]] std::string receive(std::size_t max_bytes = 65536, std::chrono::milliseconds timeout = std::chrono::milliseconds{2000});
  // Reads until exactly `count` bytes arrived or `timeout` passed; fewer on failure.
  [[nodiscard]] std::string receive_exactly(std::size_t count, std::chrono::milliseconds timeout = kPatience);
  [[nodiscard]] bool closed() const { return closed_; }

 private:
  explicit LoopbackClient(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
  bool closed_ = false;
};

}  // namespace brelk::testing
