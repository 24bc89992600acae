/*
 * Turns the configuration file into a ServerConfig plus notes for the operator. load_config deals
 * with the file itself, writing a template when a missing one calls for it, and hands existing
 * content to parse_config_text. That walks the lines and passes each key and value to apply_key,
 * whose result decides between going on, adding a note and giving up. Settings start from
 * default_config and are overwritten line by line, so a repeated key keeps its last good value.
 */
#include "bin_server/config_file.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/parse.h"
#include "base/text.h"
#include "bin_server/options.h"
#include "engine/room.h"
#include "engine/server.h"

namespace brelk {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultConfigName = "server.cfg";
constexpr std::string_view kDefaultSaveName = "world.qvsv";
constexpr std::uint64_t kMaxCapacity = 26;

// The `banned` value: entries separated by "," or ";"; a piece without "|" is a list of
// names separated by white space. Entries that do not parse are dropped.
std::vector<std::string> parse_banned_value(std::string_view value) {
  std::vector<std::string> banned;
  const auto add = [&](std::string_view text) {
    // Entries are stored in the form format_ban_entry gives, not as they were typed.
    if (const auto entry = parse_ban_entry(text)) banned.push_back(format_ban_entry(*entry));
  };
  std::size_t start = 0;
  // The comparison includes value.size(), so an empty value or one ending in a separator gets a
  // last pass with an empty piece, which is skipped. After that pass start is size + 1 and the
  // loop ends.
  while (start <= value.size()) {
    std::size_t end = value.find_first_of(",;", start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view piece = trim(value.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    if (piece.find('|') != std::string_view::npos) {
      add(piece);
    } else {
      for (const std::string_view name : split_words(piece)) add(name);
    }
  }
  return banned;
}

// Unknown costs only a note and the line is skipped; BadValue makes the whole load fail.
enum class Applied { Done, Unknown, BadValue };

// Applies one known key's value to `config`. `value` is trimmed.
Applied apply_key(ServerConfig& config, std::string_view key, std::string_view value, bool& save_seen) {
  if (key == "port") {
    const auto port = parse_u64(value);
    // The range is checked on the 64-bit number, before the cast to 16 bits could wrap it: 65537
    // would otherwise become port 1.
    if (!port || *port == 0 || *port > 65535) return Applied::BadValue;
    config.port = static_cast<std::uint16_t>(*port);
  } else if (key == "room") {
    config.room = unquote_value(value);
  } else if (key == "host") {
    config.host = unquote_value(value);
  } else if (key == "password") {
    std::string password = unquote_value(value);
    // The length is measured after unquoting, so enclosing quotes do not count towards the limit.
    if (password.size() > kMaxPasswordBytes) return Applied::BadValue;
    config.password = std::move(password);
  } else if (key == "capacity") {
    const auto capacity = parse_u64(value);
    if (!capacity) return Applied::BadValue;
    // A number out of range is pulled in rather than refused: 0 becomes 1 and 40 becomes 26. Only
    // text that is not a number is a bad value.
    config.capacity = std::clamp<std::uint64_t>(*capacity, 1, kMaxCapacity);
  } else if (key == "perms" || key == "default_perms") {
    const auto perms = parse_perms(value);
    if (!perms) return Applied::BadValue;
    config.perms = *perms;
  } else if (key == "seed") {
    const auto seed = parse_u64(value);
    if (!seed) return Applied::BadValue;
    config.seed = *seed;
  } else if (key == "world") {
    config.world = unquote_value(value);
  } else if (key == "save") {
    // An empty value switches saving off; a quoted empty value is an (empty) path.
    save_seen = true;
    // This tests the raw value, before unquoting, which is what tells an empty value from a quoted
    // empty one.
    if (value.empty()) {
      config.save.reset();
    } else {
      config.save = fs::path(unquote_value(value));
    }
  } else if (key == "view_radius") {
    const auto radius = parse_i32(value);
    if (!radius) return Applied::BadValue;
    config.view_radius = *radius;
  } else if (key == "autosave") {
    const auto autosave = parse_u64(value);
    if (!autosave) return Applied::BadValue;
    config.autosave = *autosave;
  } else if (key == "discovery") {
    // Anything except "0" and "off" in any letter case switches discovery on, an empty value
    // included.
    config.discovery = !(value == "0" || equals_ascii_nocase(value, "off"));
  } else if (key == "banned") {
    // A later line replaces the whole list; it does not add to it.
    config.banned = parse_banned_value(value);
  } else {
    return Applied::Unknown;
  }
  return Applied::Done;
}

}  // namespace

std::string unquote_value(std::string_view text) {
  text = trim(text);
  // The size check keeps a lone quote character from counting as both the opening and the closing
  // one.
  if (text.size() >= 2 && text.front() == text.back() && (text.front() == '"' || text.front() == '\'')) {
    text = text.substr(1, text.size() - 2);
  }
  return std::string(text);
}

std::expected<LoadedConfig, std::string> load_config(std::string_view path_text, bool make_config) {
  const fs::path path{std::string(path_text)};
  LoadedConfig loaded{default_config(), {}};
  // This is set before the template is made, so the template is built from the same save path that
  // the returned defaults carry.
  loaded.config.save = fs::path(kDefaultSaveName);

  std::error_code missing;
  (void)fs::status(path, missing);
  if (missing) {
    if (make_config || path == fs::path(kDefaultConfigName)) {
      // A failed write is only noted, and the server still starts with the defaults.
      if (auto written = replace_file_privately(path, config_template(loaded.config)); written) {
        loaded.notes.push_back(fill("已写好 {} 模板，下次开服前可以直接改它", {kDefaultConfigName}));
      } else {
        loaded.notes.push_back(fill("写 {} 模板没成功（不影响开服）：{}", {kDefaultConfigName, written.error()}));
      }
    }
    return loaded;
  }

  const auto content = read_text_file(path);
  if (!content) return std::unexpected(fill("读不开 {}：{}", {path_text, content.error()}));
  return parse_config_text(*content, path_text);
}

std::expected<LoadedConfig, std::string> parse_config_text(std::string_view text, std::string_view path_text) {
  LoadedConfig parsed{default_config(), {}};
  bool save_seen = false;
  std::uint64_t line_number = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view raw = rest.substr(0, end);
    // A last line without a line break leaves rest empty, which ends the loop after that line.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Blank and comment lines are counted too, so the number in a note matches what an editor
    // shows.
    ++line_number;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    // Only the first "=" separates, so a value may contain more: "room=a=b" sets the room to
    // "a=b".
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      parsed.notes.push_back(fill("第 {} 行不是 key= 形式，已跳过：{}", {to_text(line_number), line}));
      continue;
    }
    const std::string_view raw_key = line.substr(0, equals);
    const std::string_view key = trim(raw_key);
    const std::string_view value = trim(line.substr(equals + 1));
    switch (apply_key(parsed.config, key, value, save_seen)) {
      case Applied::Done: break;
      case Applied::Unknown:
        parsed.notes.push_back(fill("不认识的配置项「{}」，已跳过", {key}));
        break;
      case Applied::BadValue:
        // The password is a secret, and its only bad value is one that is too long.
        return std::unexpected(key == "password" ? password_too_long_message(raw_key) : bad_value_message(raw_key, value));
    }
  }
  // The flag is needed because an empty save line also leaves the path unset; without it this
  // default would switch saving back on.
  if (!save_seen) parsed.config.save = fs::path(kDefaultSaveName);
  parsed.notes.push_back(fill("已读配置：{}", {path_text}));
  return parsed;
}

}  // namespace brelk
