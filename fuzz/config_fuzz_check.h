#pragma once

// The property the configuration file's parser must keep on any text, shared by the
// libFuzzer target and the corpus regression test (which runs it with the normal compiler).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "bin_server/config_file.h"
#include "engine/server.h"

namespace brelk::fuzz {

// Parses `data` as a configuration file. Returns nullptr when every property held, else
// the first one broken: a parsed configuration of UTF-8 text keeps its ranges (port above 0, 1 to 26
// seats), its last note names the file, and the template written from it (as the server
// writes one for a configuration file that has gone missing) parses again without a fatal
// message to the same numbers, switches and ban list.
inline const char* check_config_text(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_config_text(text, "server.cfg");
  // The file reader refuses a file that is not UTF-8, so only UTF-8 text goes further.
  if (!parsed || !is_utf8(text)) return nullptr;
  const ServerConfig& config = parsed->config;
  if (config.port == 0) return "a parsed port is 0";
  if (config.capacity < 1 || config.capacity > 26) return "a parsed capacity is outside 1..26";
  if (parsed->notes.empty() || parsed->notes.back() != "已读配置：server.cfg") return "the last note does not name the file";
  const auto again = parse_config_text(config_template(config), "server.cfg");
  if (!again) return "the template of a parsed configuration does not parse";
  const ServerConfig& other = again->config;
  if (other.port != config.port || other.capacity != config.capacity || other.perms != config.perms ||
      other.seed != config.seed || other.view_radius != config.view_radius || other.autosave != config.autosave ||
      other.discovery != config.discovery) {
    return "the template of a parsed configuration parses to other settings";
  }
  if (other.banned != config.banned) return "the template of a parsed configuration parses to another ban list";
  return nullptr;
}

}  // namespace brelk::fuzz
