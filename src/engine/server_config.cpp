// Writing the configuration file: the template and the `banned=` line kept current while
// the server runs. Reading it is the program's start-up business.

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>
#include <system_error>

#include "base/text.h"
#include "engine/server.h"
#include "platform/durable_file.h"

namespace brelk {

namespace {

namespace fs = std::filesystem;

std::string errno_text(int error) { return std::system_category().message(error); }

// Closes a C stream when it goes out of scope.
struct FileCloser {
  // unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
  // fclose.
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// The English words of the permission bits, in bit order, as the template writes them.
constexpr std::array<std::pair<Perms, std::string_view>, 5> kPermWords{{
    {kPermBuild, "build"},
    {kPermCraft, "craft"},
    {kPermChat, "chat"},
    {kPermSleep, "sleep"},
    {kPermAdmin, "admin"},
}};

// The empty and full sets get a single word each. Other sets list their words in table order, so
// build plus chat gives "build,chat".
std::string template_perms(Perms perms) {
  if (perms == kPermsNone) return "无";
  if (perms == kPermsAll) return "全部";
  std::string text;
  for (const auto& [bit, word] : kPermWords) {
    if ((perms & bit) == 0) continue;
    if (!text.empty()) text += ',';
    text += word;
  }
  return text;
}

// A value as one line of the file: a line break inside it would start a new key.
std::string one_line(std::string_view value) {
  // Each line break becomes one space, so the length stays the same and "\r\n" turns into two
  // spaces.
  std::string out(value);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// An empty list gives an empty value, so the line is still written, as a bare "banned=".
std::string banned_value(const std::vector<std::string>& banned) {
  std::string value;
  for (std::size_t i = 0; i < banned.size(); ++i) {
    if (i != 0) value += ',';
    value += one_line(banned[i]);
  }
  return value;
}

// The key of a configuration line for the rewrite: the trimmed text before its first
// "=", or the whole trimmed line.
std::string_view line_key(std::string_view line) {
  // " banned = a,b" gives "banned", while "# banned=a" gives "# banned", so a commented-out line
  // does not count as the key.
  const std::size_t equals = line.find('=');
  return trim(equals == std::string_view::npos ? line : line.substr(0, equals));
}

}  // namespace

// The template carries the room password in plain text, hence the owner-only access.
std::expected<void, std::string> replace_file_privately(const fs::path& path, std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return replace_file(path, std::span<const std::uint8_t>(bytes, text.size()), NewFileAccess::OwnerOnly);
}

std::expected<std::string, std::string> read_text_file(const fs::path& path) {
  // Binary mode hands over the bytes untranslated, so the rewrite sees any "\r" itself.
  FileHandle file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(errno_text(errno));
  std::string content;
  std::array<char, 16384> buffer;
  for (;;) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
    content.append(buffer.data(), got);
    // A short read means end of file or an error, and ferror below tells them apart. A file of
    // exactly 16384 bytes takes a second read, which returns 0.
    if (got < buffer.size()) break;
  }
  if (std::ferror(file.get())) return std::unexpected(errno_text(errno));
  if (!is_utf8(content)) return std::unexpected(std::string("内容不是 UTF-8 文本"));
  return content;
}

std::string config_template(const ServerConfig& config) {
  std::string text;
  const auto line = [&](std::string_view content) {
    text += content;
    text += '\n';
  };
  line("# BRELK 专用服务器配置。改完要重启；运行中可以用命令改密码、权限、人数。");
  line("# 端口默认 25566，故意比游戏内置房主的 25565 错开，一台机器能同时开两个。");
  line(fill("port={}", {to_text(static_cast<unsigned>(config.port))}));
  line(fill("room={}", {one_line(config.room)}));
  line(fill("host={}", {one_line(config.host)}));
  line(fill("password={}", {one_line(config.password)}));
  line("# 留空 = 谁都能进（还是会给每人排一个字母位）");
  line(fill("capacity={}", {to_text(config.capacity)}));
  line("# 位置数，最多 26（a~z）。排满了后来的人会被挡在门外。");
  line(fill("perms={}", {template_perms(config.perms)}));
  line("# 默认待遇：全部 / 无 / 任意组合 build,craft,chat,sleep（也能写中文：挖放,说话）");
  line(fill("seed={}", {to_text(config.seed)}));
  line(fill("world={}", {one_line(config.world)}));
  // Without a save path the key appears only inside a comment line, so the file shows the option
  // without setting it.
  if (config.save) {
    line(fill("save={}", {one_line(config.save->string())}));
  } else {
    line("# save=（留空 = 不存盘，每次按种子重开一个世界）");
  }
  line(fill("view_radius={}", {to_text(config.view_radius)}));
  line(fill("autosave={}", {to_text(config.autosave)}));
  line(fill("discovery={}", {config.discovery ? "1" : "0"}));
  line("# 1 = 在 4445 上应答广播，游戏里的「找房间」能看到这台；0 = 只能手输地址");
  line(fill("banned={}", {banned_value(config.banned)}));
  line("# 黑名单：逗号分隔的字母位或名字。控制台 ban / unban 会自动改这一行。");
  return text;
}

// Both outcomes carry a message: what was written, or why nothing was. The list comes from
// app.config.banned, so a ban or unban must be applied there before this call.
std::expected<std::string, std::string> write_banned_line(const ServerApp& app) {
  if (!app.room.config_path) {
    return std::unexpected(std::string("这次开服没读配置文件，封禁只在本次运行有效。"));
  }
  const fs::path& path = *app.room.config_path;
  const std::string path_text = path.string();
  const std::string new_line = "banned=" + banned_value(app.config.banned);

  std::error_code error;
  (void)fs::status(path, error);
  if (error) {
    // The template already includes the current banned line, so a new file needs no rewrite pass.
    if (auto written = replace_file_privately(path, config_template(app.config)); !written) {
      return std::unexpected(fill("写 {} 失败：{}", {path_text, written.error()}));
    }
    return fill("已写 {}（新文件，黑名单在里面）", {path_text});
  }

  const auto content = read_text_file(path);
  // Returning here leaves the existing file untouched, since nothing has been written yet.
  if (!content) return std::unexpected(fill("读不开 {}：{}", {path_text, content.error()}));

  std::string text;
  text.reserve(content->size() + new_line.size() + 1);
  bool replaced = false;
  // The line views point into `content`, which must stay alive and unchanged until the loop ends.
  std::string_view rest = *content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // A last line without "\n" makes `end` npos, and substr then takes all that remains.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Lines ending in "\r\n" come out ending in "\n". Removing the "\r" also keeps it out of the
    // key comparison.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line_key(line) == "banned") {
      // The first banned line is replaced where it stands and later ones are dropped. With c
      // banned, "banned=a", "port=1", "banned=b" becomes "banned=c", "port=1".
      if (replaced) continue;
      replaced = true;
      text += new_line;
    } else {
      text += line;
    }
    text += '\n';
  }
  // Every copied line was given its "\n", so the appended key starts on its own line even if the
  // file lacked a final line break.
  if (!replaced) {
    text += new_line;
    text += '\n';
  }

  // The whole new text is built in memory first, so the file is replaced in a single call.
  if (auto written = replace_file_privately(path, text); !written) {
    return std::unexpected(fill("写 {} 失败：{}", {path_text, written.error()}));
  }
  return fill("已记到 {}", {path_text});
}

}  // namespace brelk
