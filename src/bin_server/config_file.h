#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/serverapp.h"

namespace brelk {

// What the configuration file gave: the settings and the start-up notes to print.
struct LoadedConfig {
  ServerConfig config;
  std::vector<std::string> notes;
};

// Reads the configuration file at `path` over the defaults (saving to "world.qvsv" unless
// the file says otherwise). A missing file gives the defaults; when it is the default
// "server.cfg" or `make_config` is set, the commented template is written there first (an
// existing file is never overwritten). Lines that are not understood become notes; an
// unreadable file or a value that does not parse gives the fatal message instead.
[[nodiscard]] std::expected<LoadedConfig, std::string> load_config(std::string_view path, bool make_config);

// The settings in the text of a configuration file, over the defaults, as load_config
// reads them: a file without a save line saves to "world.qvsv". Lines that are not
// understood become notes, and the last note says the file named `path_text` was read; a
// value that does not parse gives the fatal message (naming the key only for a password).
[[nodiscard]] std::expected<LoadedConfig, std::string> parse_config_text(std::string_view text,
                                                                         std::string_view path_text);

// `text` trimmed, then without one pair of enclosing quotes (both ' or both ") when it has
// at least two characters; the inner text is not trimmed again.
[[nodiscard]] std::string unquote_value(std::string_view text);

}  // namespace brelk
