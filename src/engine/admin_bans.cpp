// Kicks and bans from the chat and the console, and the ban list shown to admins.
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

namespace brelk {

namespace {

constexpr std::uint32_t kMaxBanMinutes = 525600;  // a year
constexpr std::uint32_t kTicksPerMinute = 1200;

// A ban name must come back from the `banned=` line as itself, so neither the separators
// of that line and of the entry text nor a control byte may be in it.
bool is_writable_name(std::string_view name) {
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '|' || c == ',' || c == ';' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// The words from `first` on, joined by single spaces.
std::string join_words(const std::vector<std::string_view>& words, std::size_t first) {
  std::string joined;
  for (std::size_t i = first; i < words.size(); ++i) {
    if (!joined.empty()) joined += ' ';
    joined += words[i];
  }
  return joined;
}

// "{} 分钟" for a timed ban, "永久" for a permanent one.
std::string span_text(std::optional<std::uint32_t> minutes) {
  return minutes ? fill("{} 分钟", {to_text(*minutes)}) : std::string("永久");
}

// "：{reason}", or nothing for an empty reason.
std::string reason_clause(std::string_view reason) {
  return reason.empty() ? std::string() : fill("：{}", {reason});
}

// The peer address of the live player with that name (ASCII case ignored), or nothing.
std::optional<std::string> online_address(const Room& room, std::string_view name) {
  const std::optional<std::uint32_t> id = id_of_name(room, name);
  if (!id) return std::nullopt;
  const Player* player = find_player(room, *id);
  if (player == nullptr) return std::nullopt;
  return player->address;
}

}  // namespace

std::vector<std::string> admin_kick(Room& room, std::string_view args) {
  const std::vector<std::string_view> words = split_words(args);
  if (words.empty()) return {"用法：kick <字母>，例如 kick b"};
  const std::string_view word = words.front();
  if (equals_ascii_nocase(word, room.host_name)) return {"踢不了房主自己。"};
  if (kick_by_name(room, word, "房主在控制台里请你出去") == 0) return {fill("「{}」这一位不在屋里。", {word})};
  room.undo.reset();
  return {fill("把「{}」请出去了。", {word})};
}

std::vector<std::string> admin_ban(Room& room, std::string_view args) {
  const std::vector<std::string_view> words = split_words(args);
  if (words.empty()) return {"用法：ban <字母或名字> [分钟] [理由]，例如 ban b 30 刷屏"};
  const std::string_view name = words.front();
  if (!is_writable_name(name)) return {"名字里不能有「|」或「,」，那是配置文件的分隔符。"};

  // A second word that reads as an unsigned 32-bit number is the minutes (0: for ever);
  // anything else starts the reason.
  std::optional<std::uint32_t> minutes;
  std::size_t reason_from = 1;
  if (words.size() > 1) {
    if (const std::optional<std::uint64_t> value = parse_u64(words[1]); value && *value <= 0xFFFFFFFFull) {
      if (*value > kMaxBanMinutes) {
        return {fill("封太久了：最多 {} 分钟，永久就直接写 ban {}。", {to_text(kMaxBanMinutes), name})};
      }
      if (*value != 0) minutes = static_cast<std::uint32_t>(*value);
      reason_from = 2;
    }
  }
  // The reason as it is stored (separators become spaces, at most 60 characters), so that
  // the replies and the kick message say what the ban list will show.
  const std::string reason = clean_ban_reason(join_words(words, reason_from));
  if (equals_ascii_nocase(name, room.host_name)) return {"封不了房主自己。"};

  const std::uint32_t ticks = minutes ? saturating_mul(*minutes, kTicksPerMinute) : std::uint32_t{0};
  const std::string key = ascii_lower(name);
  const std::optional<BanEntry> before = find_ban(room.bans, key);
  const std::optional<std::string> address = online_address(room, name);

  if (!before) {
    if (!add_ban(room.bans, key, reason, minutes.has_value(), ticks, address.value_or(""))) {
      return {fill("「{}」早就在黑名单里了。", {name})};
    }
    std::string message = ban_notice_plain();
    if (minutes) message += fill("（{} 分钟）", {to_text(*minutes)});
    message += reason_clause(reason);
    const std::size_t kicked = kick_by_name(room, key, message);
    std::string reply = fill("封了「{}」，{}", {name, span_text(minutes)});
    if (!reason.empty()) reply += fill("，理由：{}", {reason});
    reply += kicked > 0 ? "；并把他请出了房间。" : "；他再进来会被挡在门外。";
    room.undo = UndoBan{key, std::nullopt};
    return {reply};
  }

  // Already banned: the entry changes in its place; an offline player keeps the address
  // the entry had.
  BanEntry changed = *before;
  changed.reason = reason;
  changed.ticks_left = minutes ? std::optional<std::uint32_t>(ticks) : std::nullopt;
  if (address) changed.address = ascii_lower(*address);
  if (!room.bans.replace(changed)) {
    // Only an address that cannot be stored gets here; the ban stays as it was.
    return {fill("「{}」早就在黑名单里了。", {name})};
  }
  std::string reply = fill("「{}」的封禁改成了{}", {name, span_text(minutes)});
  if (!reason.empty()) reply += fill("，理由：{}", {reason});
  const std::string message = fill("你被这台服务器封了（{}）{}", {span_text(minutes), reason_clause(reason)});
  reply += kick_by_name(room, key, message) > 0 ? "；并把他请出了房间。" : "。";
  room.undo = UndoBan{key, before};
  return {reply};
}

std::vector<std::string> admin_unban(Room& room, std::string_view args) {
  const std::vector<std::string_view> words = split_words(args);
  if (words.empty()) return {"用法：unban <字母或名字>"};
  const std::string_view word = words.front();
  std::optional<BanEntry> before = find_ban(room.bans, word);
  if (!remove_ban(room.bans, word)) return {fill("「{}」本来就不在黑名单里。", {word})};
  room.undo = UndoBan{ascii_lower(word), std::move(before)};
  return {fill("给「{}」解封了，下一次握手就放行。", {word})};
}

std::vector<std::string> ban_list_lines(const BanList& bans) {
  if (bans.empty()) return {"黑名单是空的。"};
  std::vector<std::string> lines;
  lines.reserve(bans.size() + 1);
  lines.push_back(fill("黑名单上 {} 位：", {to_text(static_cast<std::uint64_t>(bans.size()))}));
  for (const BanEntry& entry : bans) {
    std::string line = fill("· {}：{}", {entry.name, ban_time_left_text(entry.ticks_left)});
    if (!entry.reason.empty()) line += fill("，理由：{}", {entry.reason});
    if (entry.address) line += fill("，地址：{}", {*entry.address});
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace brelk
