/*
 * Wraps IPv4 TCP sockets so that callers branch on a status instead of errno. TcpListener binds
 * and listens, then accept hands out TcpSocket objects that are already non-blocking, whereas
 * TcpSocket::connect yields a blocking one. Both classes hold a Descriptor that owns the handle,
 * and their operations on it treat a closed one as a failure or an unknown value. init_sockets
 * changes process-wide settings and belongs before any socket work.
 */
#include "platform/tcp.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "base/text.h"
#include "platform/poller.h"

namespace brelk {

namespace {

constexpr int kListenBacklog = 128;

// Both names for "try again" are tested because the standard lets them differ. An expired read
// timeout also arrives as EAGAIN, so it is reported as WouldBlock. An interruption drops its error
// number, since a retry is the whole answer to it.
IoResult result_of_error(int error) {
  if (error == EAGAIN || error == EWOULDBLOCK) return {IoStatus::WouldBlock, 0, error};
  if (error == EINTR) return {IoStatus::Interrupted, 0, 0};
  return {IoStatus::Failed, 0, error};
}

// Asks the system on each call, so an address available earlier can become nullopt once the
// connection is gone.
std::optional<sockaddr_in> peer_of(int descriptor) {
  if (descriptor < 0) return std::nullopt;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  if (address.sin_family != AF_INET) return std::nullopt;
  return address;
}

// The local port a descriptor is bound to; 0 when closed or when the system cannot tell.
std::uint16_t bound_port(int descriptor) {
  if (descriptor < 0) return 0;
  // The structure starts zeroed and length tells the system how much it may fill; the port comes
  // back in network order and is swapped on return.
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

std::string dotted(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return "0.0.0.0";
  return text;
}

}  // namespace

void init_sockets() {
  // Affects the whole process, including writes to pipes, which then fail with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
}

// Takes the number as an argument, so errno is read before anything in here can overwrite it.
std::string system_error_text(int error) {
  char buffer[256] = {};
  // The GNU strerror_r may return a static text instead of filling the buffer.
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : fill("错误 {}", {to_text(error)});
}

// ---- TcpSocket ----

std::expected<TcpSocket, std::string> TcpSocket::connect(const std::string& ipv4, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // inet_pton accepts dotted text only, so host names are refused, not resolved. It leaves errno
  // alone on malformed text, hence the fixed EINVAL.
  if (::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr) != 1) return std::unexpected(system_error_text(EINVAL));
  // Ownership starts here, so each early return below closes the descriptor. The error text is
  // built before that close can change errno.
  TcpSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.is_open()) return std::unexpected(system_error_text(errno));
  while (::connect(socket.descriptor_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return std::unexpected(system_error_text(errno));
  }
  // Turns off the delay that gathers small writes into larger packets. The result is ignored
  // because the connection works without it.
  const int on = 1;
  ::setsockopt(socket.descriptor_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return socket;
}

IoResult TcpSocket::read(std::span<std::uint8_t> buffer) {
  // A closed socket is answered without a system call, using the error the system itself gives for
  // a bad descriptor.
  if (!descriptor_.valid()) return {IoStatus::Failed, 0, EBADF};
  const ssize_t got = ::recv(descriptor_.get(), buffer.data(), buffer.size(), 0);
  if (got < 0) return result_of_error(errno);
  // Zero bytes mean the end of the stream only if there was room to read; an empty buffer gives
  // Done with 0 instead.
  if (got == 0 && !buffer.empty()) return {IoStatus::Closed, 0, 0};
  return {IoStatus::Done, static_cast<std::size_t>(got), 0};
}

IoResult TcpSocket::write(std::span<const std::uint8_t> bytes) {
  if (!descriptor_.valid()) return {IoStatus::Failed, 0, EBADF};
  // The flag suppresses the broken-pipe signal for this call even if init_sockets has not run.
  const ssize_t sent = ::send(descriptor_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (sent < 0) return result_of_error(errno);
  // May be less than bytes.size(); the caller keeps the rest and sends it later.
  return {IoStatus::Done, static_cast<std::size_t>(sent), 0};
}

bool TcpSocket::set_read_timeout(std::uint32_t milliseconds) {
  if (!descriptor_.valid()) return false;
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(milliseconds / 1000);
  // The microsecond part must stay below one million: 1500 ms becomes 1 s and 500000 us. For 0
  // both parts are zero, which the system takes as no timeout.
  timeout.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  return ::setsockopt(descriptor_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

std::optional<std::string> TcpSocket::peer_text() const {
  const auto peer = peer_of(descriptor_.get());
  if (!peer) return std::nullopt;
  // The port is stored in network order and must be swapped before printing.
  return dotted(peer->sin_addr) + ":" + to_text(static_cast<unsigned>(ntohs(peer->sin_port)));
}

std::optional<std::string> TcpSocket::peer_address() const {
  const auto peer = peer_of(descriptor_.get());
  if (!peer) return std::nullopt;
  return dotted(peer->sin_addr);
}

std::uint16_t TcpSocket::local_port() const { return bound_port(descriptor_.get()); }

void TcpSocket::close() {
  descriptor_.reset();
}

// ---- TcpListener ----

std::expected<TcpListener, std::string> TcpListener::bind(std::uint16_t port, ListenOn where) {
  TcpListener listener;
  // Held by the listener from the start, so a failure in any later step closes it on return.
  listener.descriptor_ = Descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.descriptor_.valid()) return std::unexpected(system_error_text(errno));
  // Lets a restarted server bind while old connections linger in TIME_WAIT; a port on
  // which another socket listens still refuses the bind.
  const int on = 1;
  ::setsockopt(listener.descriptor_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // The INADDR constants are in host order, so they need the same swap as the port.
  address.sin_addr.s_addr = htonl(where == ListenOn::Loopback ? INADDR_LOOPBACK : INADDR_ANY);
  if (::bind(listener.descriptor_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(system_error_text(errno));
  }
  // From here the system completes incoming connections by itself and queues them until accept
  // takes them.
  if (::listen(listener.descriptor_.get(), kListenBacklog) != 0) return std::unexpected(system_error_text(errno));
  return listener;
}

// The full qualification is needed because the member function hides the free function of the same
// name.
bool TcpListener::set_nonblocking() { return descriptor_.valid() && ::brelk::set_nonblocking(descriptor_.get()); }

std::expected<TcpSocket, IoStatus> TcpListener::accept() {
  if (!descriptor_.valid()) return std::unexpected(IoStatus::Failed);
  // The flags apply to the new socket alone; whether this call blocks depends on set_nonblocking.
  // The peer's address is not requested, since peer_of can fetch it later.
  const int descriptor = ::accept4(descriptor_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (descriptor < 0) {
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return std::unexpected(IoStatus::WouldBlock);
    // A connection that was reset while waiting, or a signal: the next call may succeed.
    if (error == EINTR || error == ECONNABORTED) return std::unexpected(IoStatus::Interrupted);
    // Running out of descriptors also lands here, so Failed does not prove that the listener
    // itself is broken.
    return std::unexpected(IoStatus::Failed);
  }
  // Takes ownership before the option is set, so the descriptor is closed if the caller drops the
  // result.
  TcpSocket socket(descriptor);
  const int on = 1;
  ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return socket;
}

// After binding port 0 this asks the system which port it chose.
std::uint16_t TcpListener::local_port() const { return bound_port(descriptor_.get()); }

void TcpListener::close() {
  descriptor_.reset();
}

}  // namespace brelk
