/*
 * Runs the server binary as a child with piped standard streams and gives tests a small TCP client
 * to reach it. A start picks a port, builds arguments and environment, forks, and leaves two
 * reader threads collecting output and error text. Those threads share the byte buffers and end
 * flags with the test under one mutex and wake it through one condition variable; they do not use
 * the exit code or the input descriptor. Waits that retry fix a steady-clock deadline first, so
 * repeated attempts do not extend the time allowed.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <utility>

extern char** environ;

namespace brelk::testing {

namespace {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int connect_loopback(std::uint16_t port, std::optional<int> receive_buffer = std::nullopt) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return -1;
  // Set before the connection opens, so the window the peer is offered is small too.
  if (receive_buffer) ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof *receive_buffer);
  const sockaddr_in address = loopback_address(port);
  if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(descriptor);
    return -1;
  }
  // Without this, the kernel may hold back a small write until earlier data is acknowledged, which
  // would blur the timing a test sees.
  const int on = 1;
  ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return descriptor;
}

// Milliseconds left until `deadline`, never negative.
int millis_left(std::chrono::steady_clock::time_point deadline) {
  // The cast drops fractions, so less than one millisecond left counts as 0 and callers treat the
  // deadline as passed.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// True when nothing is bound to `port` on any interface: a probe binds all of them, as
// the server does, and lets the port go again.
bool port_is_free(std::uint16_t port) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // SO_REUSEADDR is not set, so the bind fails on a port that is in use on even one interface.
  const bool bound = ::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(descriptor);
  return bound;
}

// A port the system picks from its range for outgoing connections.
std::uint16_t ephemeral_port() {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return 0;
  // Binding port 0 lets the kernel choose; getsockname then tells which one it chose. When a step
  // fails the answer is 0.
  sockaddr_in address = loopback_address(0);
  std::uint16_t port = 0;
  if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    socklen_t length = sizeof address;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0) port = ntohs(address.sin_port);
  }
  ::close(descriptor);
  return port;
}

}  // namespace

std::uint16_t free_loopback_port() {
  // Ports below the range the system hands to outgoing connections, when that range leaves
  // room below it; each process starts at its own random place in them.
  static std::mutex mutex;
  // Mixing in the process id keeps parallel test processes apart even if the random device gives
  // them equal values. The generator is shared by the threads of this process, hence the lock.
  static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  const std::lock_guard lock(mutex);
  unsigned lowest_ephemeral = 0;
  // If the range cannot be read, the value stays 0 and the ephemeral fallback below is used.
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> lowest_ephemeral;
  constexpr unsigned kLowest = 10000;
  // A range starting at 32768 gives a span of 22768, so candidates run from 10000 to 32767. The
  // upper bound of 65536 keeps the largest candidate at 65535, which still fits the 16-bit port.
  if (lowest_ephemeral > kLowest + 1000 && lowest_ephemeral <= 65536) {
    const unsigned span = lowest_ephemeral - kLowest;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto port = static_cast<std::uint16_t>(kLowest + random() % span);
      if (port_is_free(port)) return port;
    }
  }
  return ephemeral_port();
}

// ---- TempDir ----

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in place, so it needs a writable string and the final
  // name is read back from it.
  std::string pattern = (std::filesystem::temp_directory_path() / "brelk-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The path is empty when the directory could not be made, and then there is nothing to remove.
  if (path_.empty()) return;
  std::error_code ignored;
  // The overload with an error code reports a failed removal there instead of throwing out of a
  // destructor.
  std::filesystem::remove_all(path_, ignored);
}

// ---- ServerProcess ----

std::unique_ptr<ServerProcess> ServerProcess::start(ServerOptions options) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<ServerProcess> server(new ServerProcess());
  if (options.directory) {
    server->directory_ = *options.directory;
  } else {
    // Only a directory made here is owned and removed with the object; one passed in by the test
    // stays, so a later server can be started on the same files.
    server->own_directory_ = std::make_unique<TempDir>();
    server->directory_ = server->own_directory_->path();
  }

  std::vector<std::string> arguments{BRELK_SERVER_BINARY, "--no-discovery"};
  if (options.with_port) {
    server->port_ = free_loopback_port();
    arguments.push_back("--port");
    arguments.push_back(std::to_string(server->port_));
  }
  for (std::string& argument : options.arguments) arguments.push_back(std::move(argument));

  // Everything the child needs is built before the fork: after it only async-signal-safe
  // calls may run.
  std::vector<char*> argv;
  // These pointers refer to the strings inside `arguments`, which must not be changed or resized
  // from here to the exec.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    if (variable.starts_with("HOSTNAME=") || variable.starts_with("COMPUTERNAME=")) continue;
    envp.push_back(*entry);
  }
  envp.push_back(nullptr);
  const std::string directory = server->directory_.string();

  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the pipes' original descriptors out of the server; the copies dup2 makes
  // on 0, 1 and 2 lose the flag and stay open. If the server kept the write end of its own input,
  // closing ours would never give it an end of file.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed: " << std::strerror(errno);
    return nullptr;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    // A failed chdir or exec ends the child with 127, so start() still answers an object and the
    // failure shows up through wait_exit. _exit skips the exit handlers and stdio buffers copied
    // from the test process.
    if (::chdir(directory.c_str()) != 0) ::_exit(127);
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent has closed the child's ends by now. If it kept the write ends of output and error,
  // the readers would never see the end of those streams.
  server->pid_ = pid;
  server->stdin_descriptor_ = in_pipe[1];
  server->out_.descriptor = out_pipe[0];
  server->err_.descriptor = err_pipe[0];
  ServerProcess* raw = server.get();
  // The readers start last, once their descriptors are set. The raw pointer stays valid because
  // the object cannot be copied or moved and its destructor joins both threads. Draining both
  // pipes all the time keeps the server from blocking on a full one.
  server->out_.reader = std::thread([raw] { raw->pump(raw->out_); });
  server->err_.reader = std::thread([raw] { raw->pump(raw->err_); });
  return server;
}

ServerProcess::~ServerProcess() {
  close_stdin();
  // A stored exit code means the child was already reaped, and its process id may belong to
  // another process by now, so it must not be signalled.
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The order matters: the child is ended first so that its pipes close and the readers can
  // finish, and a descriptor is closed only after the thread reading it has been joined.
  for (Stream* stream : {&out_, &err_}) {
    if (stream->reader.joinable()) stream->reader.join();
    if (stream->descriptor >= 0) ::close(stream->descriptor);
  }
}

void ServerProcess::pump(Stream& stream) {
  char buffer[4096];
  while (true) {
    // The read may block for long, so it happens before the lock is taken; otherwise a waiting
    // test could not look at the buffer.
    const ssize_t got = ::read(stream.descriptor, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    const std::lock_guard lock(mutex_);
    // End of file and a read error both end the stream. The flag is set under the lock, so a
    // waiter cannot miss it between its check and its wait.
    if (got <= 0) {
      stream.ended = true;
      changed_.notify_all();
      return;
    }
    stream.bytes.append(buffer, static_cast<std::size_t>(got));
    changed_.notify_all();
  }
}

bool ServerProcess::write_stdin(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stdin_descriptor_ < 0) return false;
    const ssize_t sent = ::write(stdin_descriptor_, bytes.data(), bytes.size());
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A pipe may accept only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void ServerProcess::close_stdin() {
  // Storing -1 makes a second call do nothing and lets write_stdin answer false.
  if (stdin_descriptor_ >= 0) ::close(std::exchange(stdin_descriptor_, -1));
}

std::optional<std::string> ServerProcess::read_line(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const std::size_t newline = out_.bytes.find('\n', out_.line_start);
    if (newline != std::string::npos) {
      std::string line = out_.bytes.substr(out_.line_start, newline - out_.line_start);
      // Only the position moves; the bytes stay for stdout_text(). With "ab\ncd" buffered, the
      // first call answers "ab" and sets the position to 3, and the next waits until "cd" gets its
      // line feed.
      out_.line_start = newline + 1;
      return line;
    }
    // Checked after the search, so complete lines that are already buffered can still be read once
    // the stream has ended. A last line without a line feed is not answered.
    if (out_.ended) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

bool ServerProcess::wait_for_line(std::string_view line, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Lines that do not match are consumed too, so a test must wait for lines in the order they
    // are printed.
    const auto next = read_line(left);
    if (!next) return false;
    if (*next == line) return true;
  }
}

bool ServerProcess::wait_listening(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const int descriptor = connect_loopback(port_);
    if (descriptor >= 0) {
      ::close(descriptor);
      return true;
    }
    // A server that has exited will never listen, so this gives up at once instead of using the
    // whole timeout. The connection is tried first, so even a zero timeout gets one attempt.
    if (millis_left(deadline) == 0 || wait_exit(std::chrono::milliseconds{0})) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
  }
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so the code is kept and later calls answer it again.
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A child killed by SIGKILL, signal 9, is reported as 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    // A result of 0 means the child still runs; an interrupted call is tried again, while other
    // errors end the wait.
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (millis_left(deadline) == 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds{5});
  }
}

std::string ServerProcess::text_of(Stream& stream) {
  std::unique_lock lock(mutex_);
  if (exit_code_) {
    // The process is gone; its pipes close at once unless a grandchild holds them.
    changed_.wait_for(lock, kPatience, [&] { return stream.ended; });
  }
  return stream.bytes;
}

std::string ServerProcess::stdout_text() { return text_of(out_); }
std::string ServerProcess::stderr_text() { return text_of(err_); }

FinishedRun run_to_exit(std::vector<std::string> arguments, std::chrono::milliseconds timeout) {
  ServerOptions options;
  options.arguments = std::move(arguments);
  options.with_port = false;
  auto server = ServerProcess::start(std::move(options));
  FinishedRun run;
  if (!server) return run;
  // Closed before waiting, so a server that reads its input meets the end of it.
  server->close_stdin();
  const auto code = server->wait_exit(timeout);
  // Leaving here destroys `server`, which kills the child; the exit code in the answer stays -1.
  if (!code) {
    ADD_FAILURE() << "the server did not exit within the time allowed";
    return run;
  }
  run.exit_code = *code;
  // Read after the exit is known, which makes text_of wait for the readers to finish.
  run.out = server->stdout_text();
  run.err = server->stderr_text();
  return run;
}

// ---- LoopbackClient ----

std::optional<LoopbackClient> LoopbackClient::connect(std::uint16_t port, std::optional<int> receive_buffer) {
  const int descriptor = connect_loopback(port, receive_buffer);
  if (descriptor < 0) return std::nullopt;
  return LoopbackClient(descriptor);
}

LoopbackClient::LoopbackClient(LoopbackClient&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), closed_(other.closed_) {}

LoopbackClient& LoopbackClient::operator=(LoopbackClient&& other) noexcept {
  // Without this check, moving a client onto itself would close its own connection.
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
    closed_ = other.closed_;
  }
  return *this;
}

LoopbackClient::~LoopbackClient() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

void LoopbackClient::shut_down_sending() { ::shutdown(descriptor_, SHUT_WR); }

bool LoopbackClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the whole test process.
    const ssize_t sent = ::send(descriptor_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string LoopbackClient::receive(std::size_t max_bytes, std::chrono::milliseconds timeout) {
  pollfd waiting{descriptor_, POLLIN, 0};
  const int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
  // A timeout leaves closed() as it was, which is how a caller tells silence from the end of the
  // connection.
  if (ready <= 0) return {};
  std::string bytes(max_bytes, '\0');
  const ssize_t got = ::recv(descriptor_, bytes.data(), bytes.size(), 0);
  // A receive error, such as a reset, also counts as closed.
  if (got <= 0) {
    closed_ = true;
    return {};
  }
  bytes.resize(static_cast<std::size_t>(got));
  return bytes;
}

std::string LoopbackClient::receive_exactly(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string bytes;
  while (bytes.size() < count && !closed_) {
    const int left = millis_left(deadline);
    if (left == 0) break;
    // Asks only for what is lacking, so later bytes stay in the socket: with a count of 10 and 4
    // received, the next call takes at most 6.
    bytes += receive(count - bytes.size(), std::chrono::milliseconds{left});
  }
  return bytes;
}

}  // namespace brelk::testing
