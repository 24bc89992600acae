#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "platform/descriptor.h"

namespace brelk {

// An IPv4 address in network order: a.b.c.d is {a, b, c, d}.
using Ipv4Address = std::array<std::uint8_t, 4>;

// An IPv4 address and a port.
struct Ipv4Endpoint {
  Ipv4Address address{};
  std::uint16_t port = 0;

  friend bool operator==(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};

inline constexpr Ipv4Address kAnyAddress{0, 0, 0, 0};
inline constexpr Ipv4Address kLoopbackAddress{127, 0, 0, 1};
inline constexpr Ipv4Address kBroadcastAddress{255, 255, 255, 255};

// The dotted decimal text of an address ("192.168.1.20").
[[nodiscard]] std::string address_text(const Ipv4Address& address);

// Why a datagram could not be received: nothing is waiting (the socket is non-blocking),
// or the socket reported another error.
enum class UdpError { WouldBlock, Failed };

// One received datagram: its length in the caller's buffer and where it came from.
struct UdpReceived {
  std::size_t length = 0;
  Ipv4Endpoint from;
};

// An IPv4 UDP socket. The socket is closed when its owner ends; moving hands it over.
class UdpSocket {
 public:
  // A socket bound to `local` (port 0 lets the system choose). On failure returns the
  // system's error text and opens nothing.
  [[nodiscard]] static std::expected<UdpSocket, std::string> bind(Ipv4Endpoint local);

  // Allows sending to a broadcast address. False when the system refuses.
  bool enable_broadcast();

  // Makes receive and send return at once instead of waiting. False when the system refuses.
  bool make_nonblocking();

  // Fixes the peer of the socket. On a UDP socket this only picks the route and the local
  // address; no packet leaves. False when no route exists.
  bool connect(Ipv4Endpoint peer);

  // The address and port the socket is bound to, or nullopt when the system cannot tell.
  [[nodiscard]] std::optional<Ipv4Endpoint> local_endpoint() const;

  // Receives one datagram into `buffer` (a longer datagram is cut to the buffer). An
  // interrupted receive is retried; WouldBlock when nothing is waiting.
  [[nodiscard]] std::expected<UdpReceived, UdpError> receive(std::span<std::uint8_t> buffer);

  // Sends `bytes` as one datagram to `to`. False when the system refuses; nothing is retried.
  bool send_to(std::span<const std::uint8_t> bytes, Ipv4Endpoint to);

  // The descriptor, for a Poller. Ownership stays here.
  [[nodiscard]] int descriptor() const { return handle_.get(); }

 private:
  explicit UdpSocket(int handle) : handle_(handle) {}
  Descriptor handle_;
};

}  // namespace brelk
