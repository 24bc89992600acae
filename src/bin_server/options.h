#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/serverapp.h"

namespace brelk {

// "「{name}」的值看不懂：{value}", for command-line options and configuration keys alike.
[[nodiscard]] std::string bad_value_message(std::string_view name, std::string_view value);

// bad_value_message for a password over kMaxPasswordBytes: in place of the value, which is
// a secret, it says that the value is too long and what the limit is.
[[nodiscard]] std::string password_too_long_message(std::string_view name);

// Applies one option, with its value when it has one, to `config`. Name and value are
// taken as written. On failure returns the operator's error text; `config` is unchanged.
[[nodiscard]] std::expected<void, std::string> parse_option(ServerConfig& config, std::string_view name,
                                                            std::optional<std::string_view> value);

// Applies the command line, left to right, to `config` (later options win). Stops at
// the first error and returns its text; options before it have been applied.
[[nodiscard]] std::expected<void, std::string> apply_arguments(ServerConfig& config,
                                                               const std::vector<std::string>& arguments);

// True when one of `arguments` equals `word` exactly, wherever it stands.
[[nodiscard]] bool has_argument(const std::vector<std::string>& arguments, std::string_view word);

// The configuration file of this run: the argument after the first "--config", else
// "server.cfg" (also when "--config" is the last argument).
[[nodiscard]] std::string config_path_of(const std::vector<std::string>& arguments);

// The error text for the first argument that is not UTF-8 (shown with U+FFFD in place
// of the bad bytes), or nullopt when every argument is UTF-8.
[[nodiscard]] std::optional<std::string> check_arguments_text(const std::vector<std::string>& arguments);

// The usage text, every line ended by a line break.
[[nodiscard]] std::string usage_text();

}  // namespace brelk
