#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/serverapp.h"

namespace brelk {

// Runs one console line (already trimmed) against the room and returns its reply lines,
// in order; an empty line answers nothing. The stop words set the room's stop request.
[[nodiscard]] std::vector<std::string> console_command(ServerApp& app, std::string_view line);

}  // namespace brelk
