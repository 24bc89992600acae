#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/net.h"
#include "platform/tcp.h"
#include "support/server_process.h"

namespace brelk::testing {

// A game client for tests: the engine's own encoder and decoder over a real loopback TCP
// socket. Every message it reads is also kept in `seen`, in order, so a test can look back.
class TestClient {
 public:
  // Connects to 127.0.0.1:port; nullopt when the connection is refused.
  [[nodiscard]] static std::optional<TestClient> connect(std::uint16_t port, std::uint32_t version = kProtocolVersion);

  // The protocol version frames are encoded for (and announced by send_preamble).
  [[nodiscard]] std::uint32_t version() const { return version_; }

  // Sends bytes as they are; false once the connection failed.
  bool send_raw(std::span<const std::uint8_t> bytes);
  bool send_raw(std::string_view bytes);
  // The four preamble bytes "QV" and `version` (little-endian u16).
  bool send_preamble(std::uint16_t version);
  bool send_preamble() { return send_preamble(static_cast<std::uint16_t>(version_)); }
  // One frame of `message` encoded for version().
  bool send(const Message& message);
  // The frame bytes of `message` for version(), for tests that batch or split frames.
  [[nodiscard]] Bytes frame(const Message& message) const;

  // The next message within `timeout`; nullopt on timeout, when the server closed the
  // connection (closed() is then true) or when its bytes do not decode (decode_failed()).
  [[nodiscard]] std::optional<Message> next(std::chrono::milliseconds timeout = kPatience);

  // Reads until a message of variant T arrives (others are kept in `seen` only).
  template <typename T>
  [[nodiscard]] std::optional<T> wait_for(std::chrono::milliseconds timeout = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      std::optional<Message> message = next(left);
      if (!message) return std::nullopt;
      if (T* value = std::get_if<T>(&*message)) return *value;
    }
  }

  // Reads until a Deny arrives and answers its reason; empty when none came.
  [[nodiscard]] std::string wait_deny(std::chrono::milliseconds timeout = kPatience);

  // Every message that arrives until nothing came for `quiet`, or for four times `quiet` in
  // all: a world with moving mobs and items is never quiet for long.
  std::vector<Message> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds{300});

  // Reads (and keeps) messages until the server closes the connection; true when it did
  // within `timeout`.
  [[nodiscard]] bool wait_closed(std::chrono::milliseconds timeout = kPatience);

  // Preamble and Hello, then waits for Welcome; nullopt when something else ended it.
  [[nodiscard]] std::optional<msg::Welcome> join(std::string_view name = "tester", std::string_view password = "");

  // Reads (and forgets) whatever arrives for `duration`, as a client that reads all the
  // time does between its own requests; false once the server closed the connection.
  bool read_for(std::chrono::milliseconds duration);

  // The client's own port, as the server names it in its lines ("127.0.0.1:port"); 0 when
  // the socket cannot tell.
  [[nodiscard]] std::uint16_t local_port() const { return socket_.local_port(); }

  [[nodiscard]] bool closed() const { return closed_; }
  [[nodiscard]] bool decode_failed() const { return decode_failed_; }
  // Closes the socket from this side.
  void close() { socket_.close(); }

  std::vector<Message> seen;

 private:
  TestClient(TcpSocket socket, std::uint32_t version) : socket_(std::move(socket)), version_(version) {}

  TcpSocket socket_;
  std::uint32_t version_ = kProtocolVersion;
  RecvBuffer buffer_;
  bool closed_ = false;
  bool decode_failed_ = false;
};

// Messages of one variant among `messages`, in order.
template <typename T>
[[nodiscard]] std::vector<T> all_of(const std::vector<Message>& messages) {
  std::vector<T> picked;
  for (const Message& message : messages) {
    if (const T* value = std::get_if<T>(&message)) picked.push_back(*value);
  }
  return picked;
}

}  // namespace brelk::testing
