/*
 * Speaks the game protocol to a server over a real socket, for tests that need whole messages.
 * Sending encodes a message and writes it completely; receiving collects bytes in one buffer and
 * decodes a message at a time, and the other waits are built on that one receiving step. It
 * records decoded messages in `seen` and keeps two flags, for a closed connection and for bytes
 * that do not decode. A join must send the preamble before the hello.
 */
#include "support/test_client.h"

#include <algorithm>
#include <array>
#include <utility>

namespace brelk::testing {

std::optional<TestClient> TestClient::connect(std::uint16_t port, std::uint32_t version) {
  auto socket = TcpSocket::connect("127.0.0.1", port);
  if (!socket) return std::nullopt;
  return TestClient(std::move(*socket), version);
}

bool TestClient::read_for(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // A quiet spell is not a failure; only a closed connection ends the reading early. The minimum
    // of 1 ms keeps the last call from getting a zero timeout.
    if (!next(std::max(left, std::chrono::milliseconds(1))) && closed_) return false;
    // Dropping the record keeps a long read from growing it, and also discards messages recorded
    // before this call.
    seen.clear();
  }
  return true;
}

bool TestClient::send_raw(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const IoResult result = socket_.write(bytes);
    if (result.status == IoStatus::Interrupted) continue;
    // A write that takes no bytes counts as failure, since repeating it could loop forever.
    if (result.status != IoStatus::Done || result.bytes == 0) return false;
    bytes = bytes.subspan(result.bytes);
  }
  return true;
}

bool TestClient::send_raw(std::string_view bytes) {
  return send_raw(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool TestClient::send_preamble(std::uint16_t version) {
  // The version goes out low byte first: 258 is sent as 2, then 1.
  const std::array<std::uint8_t, 4> preamble = {'Q', 'V', static_cast<std::uint8_t>(version & 0xFF),
                                                static_cast<std::uint8_t>(version >> 8)};
  return send_raw(preamble);
}

Bytes TestClient::frame(const Message& message) const { return encode_message(message, version_).value_or(Bytes{}); }

bool TestClient::send(const Message& message) { return send_raw(frame(message)); }

std::optional<Message> TestClient::next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<std::uint8_t, 65536> chunk{};
  while (true) {
    // Decoding comes before reading because one read can bring several frames; those left in the
    // buffer are answered without touching the socket, even after it closed.
    auto decoded = decode_frame(buffer_);
    if (!decoded) {
      decode_failed_ = true;
      return std::nullopt;
    }
    if (decoded->has_value()) {
      // Copied into the record first, because the next line moves the message out.
      seen.push_back(**decoded);
      return std::move(**decoded);
    }
    if (closed_) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    socket_.set_read_timeout(static_cast<std::uint32_t>(std::max<std::int64_t>(left.count(), 1)));
    const IoResult result = socket_.read(chunk);
    // A read that timed out goes back to the deadline check above, which decides whether to stop.
    if (result.status == IoStatus::Interrupted || result.status == IoStatus::WouldBlock) continue;
    if (result.status != IoStatus::Done || result.bytes == 0) {
      closed_ = true;
      // Goes round once more instead of returning, so the closed check is reached only after
      // another decode.
      continue;
    }
    buffer_.compact();
    buffer_.append(std::span<const std::uint8_t>(chunk.data(), result.bytes));
  }
}

std::string TestClient::wait_deny(std::chrono::milliseconds timeout) {
  const auto deny = wait_for<msg::Deny>(timeout);
  // No Deny in time and a Deny with an empty reason both give an empty string.
  return deny ? deny->reason : std::string();
}

std::vector<Message> TestClient::drain(std::chrono::milliseconds quiet) {
  std::vector<Message> messages;
  // Stops at the first gap of `quiet`, or after about four of them if messages keep coming: with
  // 50 ms, no new wait starts after 200 ms.
  const auto deadline = std::chrono::steady_clock::now() + 4 * quiet;
  while (std::chrono::steady_clock::now() < deadline) {
    auto message = next(quiet);
    if (!message) break;
    messages.push_back(std::move(*message));
  }
  return messages;
}

bool TestClient::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    (void)next(left);
    // Undecodable bytes stay at the front of the buffer, so further calls could not get as far as
    // noticing the close.
    if (decode_failed_) return false;
  }
  return true;
}

std::optional<msg::Welcome> TestClient::join(std::string_view name, std::string_view password) {
  if (!send_preamble()) return std::nullopt;
  if (!send(msg::Hello{.name = std::string(name), .password = std::string(password)})) return std::nullopt;
  // Other messages that come before the Welcome are passed over here but remain in `seen`. The
  // timeout applies to each message, not to the whole join.
  while (auto message = next()) {
    if (auto* welcome = std::get_if<msg::Welcome>(&*message)) return *welcome;
    if (std::holds_alternative<msg::Kick>(*message) || std::holds_alternative<msg::Deny>(*message)) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace brelk::testing
