// The server and the protocol client the loopback benchmarks share: the real run loop in
// this process on a free 127.0.0.1 port, and a client made of the engine's own encoder and
// decoder over a real socket.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "engine/net.h"
#include "engine/server.h"
#include "engine/serverapp.h"
#include "platform/tcp.h"

namespace brelk::bench {

// The configuration every loopback benchmark starts from: the defaults, without LAN
// discovery and without a save file.
inline ServerConfig loopback_config() {
  ServerConfig config = default_config();
  config.discovery = false;
  config.save.reset();
  return config;
}

// A running server on 127.0.0.1 (any free port) for the length of one benchmark. Its
// console output goes to /dev/null while it runs, so it stays out of the figures.
class LoopbackServer {
 public:
  // Opens the world of `config` and lets `prepare` change the app on this thread before
  // the loop starts on its own thread; aborts when the world or the port cannot be had.
  explicit LoopbackServer(const ServerConfig& config = loopback_config(),
                          const std::function<void(ServerApp&)>& prepare = {}) {
    auto app = open_or_create_world(config);
    if (!app) std::abort();
    app_ = std::make_unique<ServerApp>(std::move(*app));
    if (prepare) prepare(*app_);
    auto listener = TcpListener::bind(0, ListenOn::Loopback);
    if (!listener) std::abort();
    listener_ = std::move(*listener);
    port_ = listener_.local_port();
    std::cout.flush();
    std::fflush(stdout);
    saved_stdout_ = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
    thread_ = std::thread([this] { run_server(*app_, listener_, channel_.receiver, stop_); });
  }
  // Stops the loop, waits for it and gives standard output back.
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Stops the loop and waits for it (once); the app may then be read on this thread.
  void stop() {
    if (!thread_.joinable()) return;
    stop_.request();
    thread_.join();
    std::fflush(stdout);
    ::dup2(saved_stdout_, 1);
    ::close(saved_stdout_);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // The app; only to be read once stop() has returned.
  [[nodiscard]] const ServerApp& app() const { return *app_; }

 private:
  std::unique_ptr<ServerApp> app_;
  TcpListener listener_;
  std::uint16_t port_ = 0;
  ConsoleChannel channel_ = open_console_channel();
  StopFlag stop_;
  int saved_stdout_ = -1;
  std::thread thread_;
};

// A protocol client over a blocking loopback socket. It counts the bytes it receives.
class Client {
 public:
  // Connects to 127.0.0.1:port; aborts when the connection is refused.
  explicit Client(std::uint16_t port) {
    auto socket = TcpSocket::connect("127.0.0.1", port);
    if (!socket) std::abort();
    socket_ = std::move(*socket);
  }

  // Writes all of `bytes`; aborts when the connection failed.
  void send(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const IoResult result = socket_.write(bytes);
      if (result.status == IoStatus::Interrupted) continue;
      if (result.status != IoStatus::Done) std::abort();
      bytes = bytes.subspan(result.bytes);
    }
  }

  // The next message, waiting as long as it takes; aborts when the connection ends or the
  // bytes do not decode.
  Message next() {
    while (true) {
      if (std::optional<Message> message = decoded()) return std::move(*message);
      if (failed_ || !read_some()) std::abort();
    }
  }

  template <typename T>
  T wait_for() {
    while (true) {
      Message message = next();
      if (T* value = std::get_if<T>(&message)) return *value;
    }
  }

  // Hands every message that arrives within `timeout` (of one read at most) to `take`;
  // false once the connection ended or its bytes stopped decoding.
  template <typename Take>
  bool poll(std::chrono::milliseconds timeout, Take&& take) {
    while (std::optional<Message> message = decoded()) take(*message);
    if (failed_) return false;
    socket_.set_read_timeout(static_cast<std::uint32_t>(std::max<std::int64_t>(timeout.count(), 1)));
    const bool open = read_some();
    socket_.set_read_timeout(0);
    while (std::optional<Message> message = decoded()) take(*message);
    return open && !failed_;
  }

  // Preamble and Hello in one write, then waits for Welcome.
  msg::Welcome join(std::string_view name = "bench") {
    Bytes bytes{'Q', 'V', static_cast<std::uint8_t>(kProtocolVersion), 0};
    append_frame(bytes, msg::Hello{.name = std::string(name), .password = ""}, kProtocolVersion);
    send(bytes);
    return wait_for<msg::Welcome>();
  }

  // Every byte received so far.
  [[nodiscard]] std::uint64_t bytes_received() const { return bytes_received_; }

 private:
  // The next complete message in the buffer, if any.
  std::optional<Message> decoded() {
    if (failed_) return std::nullopt;
    auto message = decode_frame(buffer_);
    if (!message) {
      failed_ = true;
      return std::nullopt;
    }
    return std::move(*message);
  }

  // One read into the buffer; a timeout counts as open. False when the connection ended.
  bool read_some() {
    const IoResult result = socket_.read(chunk_);
    if (result.status == IoStatus::Interrupted || result.status == IoStatus::WouldBlock) return true;
    if (result.status != IoStatus::Done || result.bytes == 0) return false;
    bytes_received_ += result.bytes;
    buffer_.compact();
    buffer_.append(std::span<const std::uint8_t>(chunk_.data(), result.bytes));
    return true;
  }

  TcpSocket socket_;
  RecvBuffer buffer_;
  std::array<std::uint8_t, 65536> chunk_{};
  std::uint64_t bytes_received_ = 0;
  bool failed_ = false;
};

}  // namespace brelk::bench
