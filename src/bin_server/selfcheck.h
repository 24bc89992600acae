#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "engine/room.h"
#include "engine/serverapp.h"
#include "platform/tcp.h"

namespace brelk {

// ===========================================================================
// The self-check client: one loopback join and how the server answered it
// ===========================================================================

namespace join_outcome {
// The server let the client in: the seat name from Welcome and its permission bits with
// only build, craft, chat and sleep kept.
struct In {
  std::string name;
  Perms perms = 0;
  friend bool operator==(const In&, const In&) = default;
};
// The server answered the join with Kick or Deny; the reason text.
struct Refused {
  std::string reason;
  friend bool operator==(const Refused&, const Refused&) = default;
};
// The join came to no answer; what went wrong.
struct Failed {
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace join_outcome

using JoinOutcome = std::variant<join_outcome::In, join_outcome::Refused, join_outcome::Failed>;

// The one-line diagnostic form: In { name: "a", perms: Perms(7) }, Refused("…"), Failed("…").
[[nodiscard]] std::string debug_text(const JoinOutcome& outcome);

// How long the client waits for each read before it gives up on the server.
inline constexpr std::uint32_t kSelfcheckReadTimeoutMs = 5000;

// Joins the server on 127.0.0.1:`port` at protocol version 6 with `name` and `password`
// and returns how the first answer decided it. Only an In outcome comes with the open
// connection (the caller closes it); for every other outcome the socket is closed and the
// returned one is closed too. Never retries and never fails otherwise: each network or
// protocol problem is a Failed outcome with its text.
[[nodiscard]] std::pair<JoinOutcome, TcpSocket> selfcheck_join(std::uint16_t port, std::string_view password,
                                                               std::string_view name);

// ===========================================================================
// The self-check
// ===========================================================================

// Runs the whole self-check on a loopback room of its own (no discovery, no save, no
// log file, nothing written in the working directory), printing one line per check on
// standard output. Returns 0 when every check passed, else 1.
[[nodiscard]] int run_selfcheck();

// The self-check's room: "自检房" with its password, three seats, seed 4242, build, craft
// and chat by default, listening on a port the system picks, no save, no autosave, no
// discovery.
[[nodiscard]] ServerConfig selfcheck_config();

// run_selfcheck on another room configuration (the listener stays on loopback at a port
// the system picks); tests use it to show that a wrong room fails the check.
[[nodiscard]] int run_selfcheck_with(const ServerConfig& config);

}  // namespace brelk
