// A player's admin history and the CSV export of the admin records.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/number.h"
#include "base/parse.h"
#include "base/text.h"
#include "engine/admin.h"
#include "platform/clock.h"
#include "platform/durable_file.h"

namespace brelk {

namespace {

constexpr std::uint64_t kSecondsPerMinute = 60;
constexpr std::uint64_t kSecondsPerHour = 3600;
constexpr std::uint64_t kSecondsPerDay = 86400;
constexpr std::size_t kMaxHistoryLines = 10;

constexpr std::string_view kDefaultAuditName = "brelk-audit.csv";
// The byte-order mark and the header row: every export begins with them, and a file that
// does not is never overwritten.
constexpr std::string_view kAuditHead = "\xEF\xBB\xBF时间,操作\n";
// Where a record line's time stamp ends: its first double space must start this far in.
constexpr std::size_t kMinStampBytes = 10;

// The window set by the text after "@": "today"/"今天", or a number above 0 followed by
// "d", "h" or "m". Nothing for anything else.
std::optional<std::uint64_t> parse_window(std::string_view text, std::uint64_t now) {
  const std::string word = ascii_lower(text);
  if (word == "today" || word == "今天") return std::max<std::uint64_t>(now % kSecondsPerDay, 1);
  if (word.size() < 2) return std::nullopt;
  std::uint64_t unit = 0;
  switch (word.back()) {
    case 'd': unit = kSecondsPerDay; break;
    case 'h': unit = kSecondsPerHour; break;
    case 'm': unit = kSecondsPerMinute; break;
    default: return std::nullopt;
  }
  const std::optional<std::uint64_t> count = parse_u64(std::string_view(word).substr(0, word.size() - 1));
  if (!count || *count == 0) return std::nullopt;
  return saturating_mul(*count, unit);
}

// "{} 天", "{} 小时" or "{} 分钟", the largest unit that divides the window.
std::string window_text(std::uint64_t seconds) {
  if (seconds % kSecondsPerDay == 0) return fill("{} 天", {to_text(seconds / kSecondsPerDay)});
  if (seconds % kSecondsPerHour == 0) return fill("{} 小时", {to_text(seconds / kSecondsPerHour)});
  return fill("{} 分钟", {to_text(std::max<std::uint64_t>(seconds / kSecondsPerMinute, 1))});
}

// The kinds history counts, tested in this order on each line; the first match wins and
// a line matching none is other.
struct HistoryKind {
  std::array<std::string_view, 2> marks;  // the line contains one of them; empty marks never match
};
constexpr std::array<HistoryKind, 4> kHistoryKinds{{
    {{"封", ""}},          // bans
    {{"禁言", "解禁"}},    // mutes
    {{"权限", ""}},        // permissions
    {{"踢", ""}},          // kicks
}};

std::size_t kind_of(std::string_view line) {
  for (std::size_t i = 0; i < kHistoryKinds.size(); ++i) {
    for (const std::string_view mark : kHistoryKinds[i].marks) {
      if (!mark.empty() && line.find(mark) != std::string_view::npos) return i;
    }
  }
  return kHistoryKinds.size();
}

std::string audit_failure_text(const OwnFileError& error) {
  switch (error.failure) {
    case OwnFileFailure::SymbolicLink: return "那是一个符号链接，不跟过去写";
    case OwnFileFailure::NotRegular: return "那不是普通文件";
    case OwnFileFailure::Foreign: return "那里已经有别的文件，不覆盖";
    case OwnFileFailure::System: return error.system_text;
  }
  return error.system_text;
}

// Why `name` cannot be an export file name, or nothing when it can: only a bare file name
// in the working directory, since the name may come from a remote player.
std::optional<std::string> audit_name_refusal(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return "只能写当前目录里的文件名，不能带目录";
  if (name == "." || name == "..") return "那不是文件名";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return "文件名里有控制字符";
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> history_matches(const std::deque<std::string>& log, const std::deque<std::uint64_t>& times,
                                         std::uint64_t now, std::optional<std::uint64_t> window,
                                         std::string_view name) {
  std::vector<std::string> matches;
  for (std::size_t i = log.size(); i-- > 0 && matches.size() < kMaxHistoryLines;) {
    if (window) {
      // A line without a time counts as written at the epoch.
      const std::uint64_t written = i < times.size() ? times[i] : 0;
      const std::uint64_t age = now > written ? now - written : 0;
      if (age > *window) continue;
    }
    if (ascii_lower(log[i]).find(name) != std::string::npos) matches.push_back(log[i]);
  }
  return matches;
}

std::vector<std::string> admin_history(Room& room, std::string_view args) {
  const std::vector<std::string_view> words = split_words(args);
  if (words.empty()) return {"用法：history <字母或名字> [@1h/@1d/@今天]（只看不改，也不会记进记录）"};
  const std::string_view name = words.front();
  const std::uint64_t now = unix_seconds_now();
  std::optional<std::uint64_t> window;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i].size() < 2 || words[i].front() != '@') continue;
    if (const std::optional<std::uint64_t> parsed = parse_window(words[i].substr(1), now)) window = parsed;
  }

  const std::vector<std::string> matches =
      history_matches(room.admin_log, room.admin_log_times, now, window, ascii_lower(name));
  if (matches.empty()) {
    if (window) return {fill("「{}」最近 {} 没有管理记录。", {name, window_text(*window)})};
    return {fill("「{}」没有任何管理记录。", {name})};
  }
  std::array<std::uint64_t, kHistoryKinds.size() + 1> counts{};
  for (const std::string& line : matches) ++counts[kind_of(line)];
  const std::string total = to_text(static_cast<std::uint64_t>(matches.size()));
  std::vector<std::string> lines;
  lines.reserve(matches.size() + 2);
  if (window) {
    lines.push_back(fill("「{}」最近 {} 内的 {} 条管理记录：", {name, window_text(*window), total}));
  } else {
    lines.push_back(fill("「{}」最近 {} 条管理记录：", {name, total}));
  }
  lines.push_back(fill("合计 {} 条：封禁 {} · 禁言 {} · 权限 {} · 踢出 {} · 其他 {}",
                       {total, to_text(counts[0]), to_text(counts[1]), to_text(counts[2]), to_text(counts[3]),
                        to_text(counts[4])}));
  lines.insert(lines.end(), matches.begin(), matches.end());
  return lines;
}

std::string csv_field(std::string_view text) {
  std::string field = "\"";
  for (const char c : text) {
    if (c == '"') field += '"';
    field += c;
  }
  field += '"';
  return field;
}

std::string audit_csv(const std::deque<std::string>& log) {
  std::string csv(kAuditHead);
  for (const std::string& line : log) {
    const std::size_t gap = line.find("  ");
    const bool stamped = gap != std::string::npos && gap >= kMinStampBytes;
    const std::string_view view = line;
    csv += csv_field(stamped ? view.substr(0, gap) : std::string_view());
    csv += ',';
    csv += csv_field(stamped ? view.substr(gap + 2) : view);
    csv += '\n';
  }
  return csv;
}

std::vector<std::string> admin_audit(Room& room, std::string_view args) {
  std::string_view name = trim(args);
  if (name.empty()) name = kDefaultAuditName;
  if (const std::optional<std::string> refusal = audit_name_refusal(name)) {
    return {fill("写不进「{}」：{}", {name, *refusal})};
  }
  const std::string csv = audit_csv(room.admin_log);
  const Bytes bytes(csv.begin(), csv.end());
  const auto written = write_own_file(name, bytes, kAuditHead.size());
  if (!written) return {fill("写不进「{}」：{}", {name, audit_failure_text(written.error())})};
  return {fill("导出了 {} 条管理记录到「{}」（UTF-8 CSV，带表头）。",
               {to_text(static_cast<std::uint64_t>(room.admin_log.size())), name})};
}

}  // namespace brelk
