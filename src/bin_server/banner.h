#pragma once

#include <string>
#include <vector>

#include "engine/serverapp.h"

namespace brelk {

// The start-up banner for the running `app`, every line ended by a line break: the room,
// how to reach it at each of `addresses` (best first), the password rule (the password
// itself is never shown), seats, default permissions, the world and the commands; then,
// when discovery is on, the discovery hint line.
[[nodiscard]] std::string banner_text(const ServerApp& app, const std::vector<std::string>& addresses);

// Prints banner_text with this machine's addresses to standard output at once.
void print_banner(const ServerApp& app);

}  // namespace brelk
