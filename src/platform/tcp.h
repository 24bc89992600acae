#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "platform/descriptor.h"

namespace brelk {

// Prepares the process for sockets. Here it makes writes to a closed peer fail with
// an error instead of the broken-pipe signal ending the process, and raises the soft limit
// of open descriptors to the hard limit; call once at start.
void init_sockets();

// The system's text for an error number (errno), for messages to the operator.
[[nodiscard]] std::string system_error_text(int error);

// How one read, write or accept ended.
enum class IoStatus : std::uint8_t {
  Done,         // bytes moved (or a socket accepted)
  WouldBlock,   // nothing possible now on a non-blocking socket
  Interrupted,  // a signal cut the call short; try again
  Closed,       // the peer closed its end (reads only)
  Failed,       // any other error; the socket is done for
};

// The outcome of one read or write: its status and, when Done, the byte count.
struct IoResult {
  IoStatus status = IoStatus::Done;
  std::size_t bytes = 0;  // bytes moved when Done
  int error = 0;          // errno when Failed or WouldBlock
};

// A connected TCP socket. Owns its descriptor and closes it when it ends; move-only.
class TcpSocket {
 public:
  // A closed socket, or one that takes ownership of an open descriptor.
  TcpSocket() = default;
  explicit TcpSocket(int descriptor) : descriptor_(descriptor) {}

  // Connects to `ipv4` (dotted form) at `port`, blocking until it succeeds or fails.
  // The result blocks on reads and writes; the error is the system's text.
  [[nodiscard]] static std::expected<TcpSocket, std::string> connect(const std::string& ipv4,
                                                                     std::uint16_t port);

  // True while the socket holds a descriptor.
  [[nodiscard]] bool is_open() const { return descriptor_.valid(); }

  // Reads up to `buffer.size()` bytes. Closed when the peer has shut its side.
  [[nodiscard]] IoResult read(std::span<std::uint8_t> buffer);

  // Writes up to `bytes.size()` bytes (possibly fewer); never raises a signal.
  [[nodiscard]] IoResult write(std::span<const std::uint8_t> bytes);

  // Makes reads give up after `milliseconds` with WouldBlock (0: wait forever).
  // False when the system refused.
  bool set_read_timeout(std::uint32_t milliseconds);

  // The remote end as "a.b.c.d:port", or nullopt when the socket cannot tell.
  [[nodiscard]] std::optional<std::string> peer_text() const;

  // The remote IPv4 address in dotted form, or nullopt when unknown.
  [[nodiscard]] std::optional<std::string> peer_address() const;

  // This end's port; 0 when closed or unknown.
  [[nodiscard]] std::uint16_t local_port() const;

  // Closes the descriptor now; later calls see a closed socket. Idempotent.
  void close();

  // The descriptor, for a Poller; -1 when closed. Ownership stays here.
  [[nodiscard]] int descriptor() const { return descriptor_.get(); }

 private:
  Descriptor descriptor_;
};

// Which interfaces a listener accepts on.
enum class ListenOn : std::uint8_t {
  AllInterfaces,  // 0.0.0.0: the game port of a normal run
  Loopback,       // 127.0.0.1 only: the self-check and tests
};

// A listening TCP socket with a backlog of 128. Owns its descriptor; move-only.
class TcpListener {
 public:
  TcpListener() = default;

  // Binds and listens on `port` (0: any free port). Address reuse is on so a restart
  // is not held up by old connections, yet a port another listener holds still fails.
  // The error is the system's text.
  [[nodiscard]] static std::expected<TcpListener, std::string> bind(std::uint16_t port,
                                                                    ListenOn where = ListenOn::AllInterfaces);

  // Switches accept to non-blocking; false when the system refused.
  bool set_nonblocking();

  // Takes one pending connection, made non-blocking with TCP_NODELAY. Without a
  // pending connection on a non-blocking listener, the error is WouldBlock.
  [[nodiscard]] std::expected<TcpSocket, IoStatus> accept();

  // The port actually bound (useful after binding port 0); 0 when closed.
  [[nodiscard]] std::uint16_t local_port() const;

  // True while the listener holds a descriptor.
  [[nodiscard]] bool is_open() const { return descriptor_.valid(); }

  // Closes the listener now. Idempotent.
  void close();

  // The descriptor, for a Poller; -1 when closed. Ownership stays here.
  [[nodiscard]] int descriptor() const { return descriptor_.get(); }

 private:
  Descriptor descriptor_;
};

}  // namespace brelk
