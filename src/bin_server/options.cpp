/*
 * Reads the command line and applies it over a ServerConfig that already holds the defaults or the
 * file's settings, so an argument beats the file. apply_arguments walks the words, decides whether
 * each option takes one or two of them, and leaves the meaning to parse_option. Words that steer
 * start-up, such as --help and --config, are looked up separately with has_argument and
 * config_path_of, and apply_arguments merely steps over them. Errors travel back as finished
 * messages for the operator.
 */
#include "bin_server/options.h"

#include <algorithm>
#include <limits>

#include "base/parse.h"
#include "base/text.h"
#include "engine/room.h"

namespace brelk {

namespace {

constexpr std::uint64_t kMaxCapacity = 26;

std::string unknown_argument_message(std::string_view argument) {
  // The argument may be the very one refused for not being UTF-8, so it is repaired before it
  // enters the message.
  return fill("{} 是个什么参数？输入 --help 看用法", {lossy_utf8(argument)});
}

// These options take one word. An option that needs no value must be listed here as well as in
// parse_option, or apply_arguments would swallow the word after it: "--no-save --port 5000" would
// lose "--port".
bool is_flag_option(std::string_view name) {
  return name == "--no-save" || name == "--discovery" || name == "--no-discovery";
}

}  // namespace

std::string bad_value_message(std::string_view name, std::string_view value) {
  return fill("「{}」的值看不懂：{}", {name, value});
}

std::string password_too_long_message(std::string_view name) {
  // The limit takes the place of the value in the message, so the password is not echoed.
  return bad_value_message(name, fill("太长了，最多 {} 字节", {to_text(kMaxPasswordBytes)}));
}

// Works in two steps: first the options that can do without a value, then those that require one.
// On an error config keeps its previous settings.
std::expected<void, std::string> parse_option(ServerConfig& config, std::string_view name,
                                              std::optional<std::string_view> value) {
  enum class Kind { Port, Room, Host, Password, Capacity, Perms, Seed, World, Save, NoSave, Radius, Discovery, NoDiscovery };
  struct Known {
    std::string_view name;
    Kind kind;
  };
  static constexpr Known kKnown[] = {
      {"--port", Kind::Port},         {"--room", Kind::Room},
      {"--host", Kind::Host},         {"--password", Kind::Password},
      {"--max", Kind::Capacity},      {"--capacity", Kind::Capacity},
      {"--perms", Kind::Perms},       {"--default-perms", Kind::Perms},
      {"--seed", Kind::Seed},         {"--world", Kind::World},
      {"--save", Kind::Save},         {"--no-save", Kind::NoSave},
      {"--radius", Kind::Radius},     {"--discovery", Kind::Discovery},
      {"--no-discovery", Kind::NoDiscovery},
  };
  // Several names may share one kind, as --max and --capacity do, so the switches below deal with
  // kinds and not with spellings.
  const Known* known = nullptr;
  for (const Known& candidate : kKnown) {
    if (candidate.name == name) known = &candidate;
  }
  if (known == nullptr) return std::unexpected(fill("不认识的选项「{}」", {name}));

  switch (known->kind) {
    case Kind::NoSave: config.save.reset(); return {};
    case Kind::Discovery: config.discovery = true; return {};
    case Kind::NoDiscovery: config.discovery = false; return {};
    case Kind::Password:
      // A missing value is legal here and removes a password that the configuration file may have
      // set. That is why this kind is handled before the general check for a value.
      if (!value) {
        config.password.clear();
        return {};
      }
      // A password longer than the wire carries would lock everybody out.
      if (value->size() > kMaxPasswordBytes) return std::unexpected(password_too_long_message(name));
      config.password = std::string(*value);
      return {};
    default: break;
  }

  // From here on text can be used without further checks.
  if (!value) return std::unexpected(fill("{} 后面要跟一个值", {name}));
  const std::string_view text = *value;
  const auto bad_value = [&] { return std::unexpected(bad_value_message(name, text)); };
  switch (known->kind) {
    case Kind::Port: {
      const auto port = parse_u64(text);
      // Zero and anything above 65535 are refused before the narrowing cast.
      if (!port || *port == 0 || *port > std::numeric_limits<std::uint16_t>::max()) return bad_value();
      config.port = static_cast<std::uint16_t>(*port);
      return {};
    }
    case Kind::Capacity: {
      const auto capacity = parse_u64(text);
      if (!capacity) return bad_value();
      // A number out of range is clamped, not refused: 0 gives 1 and 99 gives 26.
      config.capacity = std::clamp<std::uint64_t>(*capacity, 1, kMaxCapacity);
      return {};
    }
    case Kind::Perms: {
      const auto perms = parse_perms(text);
      if (!perms) return bad_value();
      config.perms = *perms;
      return {};
    }
    case Kind::Seed: {
      const auto seed = parse_u64(text);
      if (!seed) return bad_value();
      config.seed = *seed;
      return {};
    }
    case Kind::Radius: {
      const auto radius = parse_i32(text);
      if (!radius) return bad_value();
      config.view_radius = *radius;
      return {};
    }
    case Kind::Room: config.room = std::string(text); return {};
    case Kind::Host: config.host = std::string(text); return {};
    case Kind::World: config.world = std::string(text); return {};
    case Kind::Save: config.save = std::filesystem::path(std::string(text)); return {};
    default: break;
  }
  return std::unexpected(fill("不认识的选项「{}」", {name}));
}

// Options take effect in order, so the last of a repeated option wins. The first error stops the
// walk, and options before it have already changed config.
std::expected<void, std::string> apply_arguments(ServerConfig& config, const std::vector<std::string>& arguments) {
  std::size_t at = 0;
  while (at < arguments.size()) {
    const std::string& argument = arguments[at];
    if (!is_utf8(argument)) return std::unexpected(unknown_argument_message(argument));
    if (argument == "-h" || argument == "--help" || argument == "--selfcheck" || argument == "--make-config") {
      at += 1;
      continue;
    }
    if (argument == "--config") {
      // This skips the path too. With --config as the last word, at ends one past the size, which
      // the loop condition accepts as the end.
      at += 2;
      continue;
    }
    if (!argument.starts_with("--")) return std::unexpected(unknown_argument_message(argument));
    if (is_flag_option(argument)) {
      if (auto applied = parse_option(config, argument, std::nullopt); !applied) return applied;
      at += 1;
      continue;
    }
    // The next word is the value whatever it looks like, even if it starts with "--". It stays
    // unset only when the option is the last word, and parse_option decides whether that is
    // allowed.
    std::optional<std::string_view> value;
    if (at + 1 < arguments.size()) {
      if (!is_utf8(arguments[at + 1])) return std::unexpected(unknown_argument_message(arguments[at + 1]));
      value = arguments[at + 1];
    }
    if (auto applied = parse_option(config, argument, value); !applied) return applied;
    at += 2;
  }
  return {};
}

bool has_argument(const std::vector<std::string>& arguments, std::string_view word) {
  for (const std::string& argument : arguments) {
    // Whole words are compared at every position, so a word that serves as another option's value
    // matches too.
    if (argument == word) return true;
  }
  return false;
}

std::string config_path_of(const std::vector<std::string>& arguments) {
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    // The first --config decides, and one without a path after it falls back to the default name.
    if (arguments[at] == "--config") return at + 1 < arguments.size() ? arguments[at + 1] : "server.cfg";
  }
  return "server.cfg";
}

// Gives the message for the first argument that is not UTF-8, or nullopt when all of them are.
// server_main calls it before it takes the configuration path from the arguments.
std::optional<std::string> check_arguments_text(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (!is_utf8(argument)) return unknown_argument_message(argument);
  }
  return std::nullopt;
}

std::string usage_text() {
  static constexpr std::string_view kUsage =
      "BRELK 专用服务器\n"
      "\n"
      "  brelk-server [选项]\n"
      "\n"
      "  --port N          端口（默认 {}；游戏内置房主用 {}，同一台机器两个都能开）\n"
      "  --room 名字       房间名（朋友在列表里看到的那个）\n"
      "  --password 密码   房间密码；不写 = 谁都能进\n"
      "  --max N           a~z 里用几个字母当位置（1~26），排满就满员\n"
      "  --perms 值        默认待遇：全部 / 无 / 挖放,合成,说话,睡觉[,管理]（英文 build,craft,chat,sleep,admin 也行）\n"
      "  --seed N          世界种子\n"
      "  --world 名字      世界名\n"
      "  --save 路径       存档文件（默认当前目录的 {}）\n"
      "  --no-save         不存盘\n"
      "  --radius N        给每位客人推多远区块\n"
      "  --no-discovery    不在 4445 上应答广播，只能手输地址进\n"
      "  --config 路径     读这份配置（默认找当前目录的 {}，没有就写一份模板）\n"
      "  --selfcheck       自己连自己一遍，验密码、排位、名额\n"
      "\n"
      "开起来以后控制台直接输命令就管用（不用重启）：\n"
      "  help / ip / list / slots / perm 字母 值 / password [新密码] / max N /\n"
      "  kick 字母 / ban 字母或名字 [分钟] [理由] / unban 字母或名字 /\n"
      "  banlist / mute 字母或名字 / unmute 字母或名字 / say 话 /\n"
      "  time 夜晚 / weather 雷 / give 字母 物品 [数量] /\n"
      "  tp 字母 x y z（或 ~ ~ ~、字母 名字） / clear 字母 /\n"
      "  save / stats / stop\n";
  // The values fill the holes strictly in order: default port, the game's own host port, save
  // file, configuration file. Moving a line with a hole means moving its value here. They are
  // plain copies, so a changed default, such as the name in config_path_of, has to be changed here
  // too.
  return fill(kUsage, {"25566", "25565", "world.qvsv", "server.cfg"});
}

}  // namespace brelk
