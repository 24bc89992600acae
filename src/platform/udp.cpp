/*
 * Sends and receives IPv4 datagrams through one owned descriptor. A socket comes into being
 * through bind; broadcast, non-blocking mode and a fixed peer are then switched on as needed.
 * Endpoints pass through two helpers that convert to and from the system's form, so callers see
 * ports in host order and addresses as plain bytes. Receiving and sending repeat the call after a
 * signal and report other failures to the caller.
 */
#include "platform/udp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace brelk {
namespace {

// Only the port is swapped. The address bytes are already in network order, and an htonl on them
// would reverse a.b.c.d.
sockaddr_in to_sockaddr(Ipv4Endpoint endpoint) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(endpoint.port);
  std::memcpy(&out.sin_addr.s_addr, endpoint.address.data(), 4);
  return out;
}

// The exact inverse of to_sockaddr, so an endpoint survives the round trip unchanged.
Ipv4Endpoint from_sockaddr(const sockaddr_in& in) {
  Ipv4Endpoint out;
  std::memcpy(out.address.data(), &in.sin_addr.s_addr, 4);
  out.port = ntohs(in.sin_port);
  return out;
}

}  // namespace

std::string address_text(const Ipv4Address& address) {
  std::string out;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i != 0) out += '.';
    out += std::to_string(address[i]);
  }
  return out;
}

std::expected<UdpSocket, std::string> UdpSocket::bind(Ipv4Endpoint local) {
  UdpSocket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // The text is made before the return destroys the socket, whose close could change errno.
  if (!socket.handle_.valid()) return std::unexpected(std::string(std::strerror(errno)));
  const sockaddr_in address = to_sockaddr(local);
  if (::bind(socket.handle_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return socket;
}


// Until this succeeds, the system refuses a send_to aimed at a broadcast address.
bool UdpSocket::enable_broadcast() {
  const int on = 1;
  return ::setsockopt(handle_.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
}

bool UdpSocket::make_nonblocking() {
  return set_nonblocking(handle_.get());
}

// Afterwards the socket also receives datagrams from this peer alone.
bool UdpSocket::connect(Ipv4Endpoint peer) {
  const sockaddr_in address = to_sockaddr(peer);
  return ::connect(handle_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::optional<Ipv4Endpoint> UdpSocket::local_endpoint() const {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  if (::getsockname(handle_.get(), reinterpret_cast<sockaddr*>(&storage), &size) != 0) return std::nullopt;
  if (storage.ss_family != AF_INET) return std::nullopt;
  sockaddr_in in{};
  std::memcpy(&in, &storage, sizeof in);
  return from_sockaddr(in);
}

std::expected<UdpReceived, UdpError> UdpSocket::receive(std::span<std::uint8_t> buffer) {
  for (;;) {
    // Set up afresh on each pass, because recvfrom overwrites size with the length of the sender's
    // address.
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    const ssize_t got = ::recvfrom(handle_.get(), buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&storage), &size);
    // Zero is a success: an empty datagram is valid and, unlike on TCP, does not mean the peer has
    // closed.
    if (got >= 0) {
      UdpReceived out;
      out.length = static_cast<std::size_t>(got);
      // For another address family `from` keeps its zero address and port.
      if (storage.ss_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, &storage, sizeof in);
        out.from = from_sockaddr(in);
      }
      return out;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(UdpError::WouldBlock);
    return std::unexpected(UdpError::Failed);
  }
}

bool UdpSocket::send_to(std::span<const std::uint8_t> bytes, Ipv4Endpoint to) {
  const sockaddr_in address = to_sockaddr(to);
  for (;;) {
    const ssize_t sent = ::sendto(handle_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // A datagram goes out whole or not at all, so a differing count is treated as failure.
    if (sent >= 0) return static_cast<std::size_t>(sent) == bytes.size();
    // An interrupted send is repeated. Other errors return false, including a full send buffer on
    // a non-blocking socket.
    if (errno != EINTR) return false;
  }
}

}  // namespace brelk
