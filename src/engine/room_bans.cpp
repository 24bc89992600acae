#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/parse.h"
#include "base/text.h"
#include "engine/room.h"

namespace brelk {

namespace {

constexpr std::size_t kMaxReasonChars = 60;

// The separators of the configuration's `banned` list and of the entry text itself.
bool is_separator(char c) { return c == '|' || c == ',' || c == ';'; }

// True when `text` can be stored as a name or address: it must read back from the
// `banned=` line exactly, so no separator and no control byte may appear in it.
bool is_plain_field(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_separator(c) || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// The first `max_chars` characters of UTF-8 `text`.
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < max_chars && at < text.size(); ++n) {
    (void)next_code_point(text, &at);
  }
  return text.substr(0, at);
}

std::string normal_key(std::string_view text) { return ascii_lower(trim(text)); }

// The `ticks` field: an unsigned 32-bit decimal with an optional "+"; anything else,
// and 0, is a permanent ban.
std::optional<std::uint32_t> parse_ticks(std::string_view field) {
  const auto value = parse_u64(trim(field));
  if (!value || *value == 0 || *value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

std::string clean_ban_reason(std::string_view reason) {
  std::string replaced(reason);
  for (char& c : replaced) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_separator(c) || byte < 0x20 || byte == 0x7F) c = ' ';
  }
  // Trimmed again after the cut: a cut that ends on white space would otherwise store a
  // reason that the reader, which trims, does not give back.
  return std::string(trim(first_chars(trim(replaced), kMaxReasonChars)));
}

std::string format_ban_entry(const BanEntry& entry) {
  const std::string ticks = entry.ticks_left ? to_text(*entry.ticks_left) : std::string();
  if (entry.address) return fill("{}|{}|{}|{}", {entry.name, entry.reason, ticks, *entry.address});
  if (!entry.reason.empty()) {
    if (entry.ticks_left) return fill("{}|{}|{}", {entry.name, entry.reason, ticks});
    return fill("{}|{}", {entry.name, entry.reason});
  }
  if (entry.ticks_left) return fill("{}||{}", {entry.name, ticks});
  return entry.name;
}

std::optional<BanEntry> parse_ban_entry(std::string_view text) {
  // At most four fields; whatever follows a fourth "|" is ignored.
  std::string_view fields[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t bar = text.find('|');
    fields[i] = text.substr(0, bar);
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
  }
  BanEntry entry;
  entry.name = normal_key(fields[0]);
  if (entry.name.empty() || !is_plain_field(entry.name)) return std::nullopt;
  entry.reason = clean_ban_reason(fields[1]);
  entry.ticks_left = parse_ticks(fields[2]);
  std::string address = normal_key(fields[3]);
  if (!is_plain_field(address)) return std::nullopt;
  if (!address.empty()) entry.address = std::move(address);
  return entry;
}

bool is_banned(const std::vector<BanEntry>& bans, std::string_view name) {
  return find_ban(bans, name).has_value();
}

std::optional<BanEntry> find_ban(const std::vector<BanEntry>& bans, std::string_view name) {
  const std::string key = normal_key(name);
  if (key.empty()) return std::nullopt;
  for (const BanEntry& entry : bans) {
    if (entry.name == key) return entry;
  }
  return std::nullopt;
}

std::optional<BanEntry> find_ban_by_address(const std::vector<BanEntry>& bans,
                                            std::string_view address) {
  const std::string key = normal_key(address);
  if (key.empty()) return std::nullopt;
  for (const BanEntry& entry : bans) {
    if (entry.address && *entry.address == key) return entry;
  }
  return std::nullopt;
}

bool add_ban(std::vector<BanEntry>& bans, std::string_view name, std::string_view reason,
             bool timed, std::uint32_t ticks, std::string_view address) {
  BanEntry entry;
  entry.name = normal_key(name);
  std::string address_key = normal_key(address);
  if (entry.name.empty() || !is_plain_field(entry.name) || !is_plain_field(address_key)) {
    return false;
  }
  if (is_banned(bans, entry.name)) return false;
  entry.reason = clean_ban_reason(reason);
  if (timed && ticks != 0) entry.ticks_left = ticks;
  if (!address_key.empty()) entry.address = std::move(address_key);
  bans.push_back(std::move(entry));
  return true;
}

bool remove_ban(std::vector<BanEntry>& bans, std::string_view name) {
  const std::string key = normal_key(name);
  if (key.empty()) return false;
  const auto removed = std::erase_if(bans, [&](const BanEntry& entry) { return entry.name == key; });
  return removed > 0;
}

std::string ban_time_left_text(std::optional<std::uint32_t> ticks) {
  if (!ticks) return "永久";
  if (*ticks == 0) return "马上到期";
  const std::uint64_t minutes = (static_cast<std::uint64_t>(*ticks) + 1199) / 1200;
  return fill("还剩 {} 分钟", {to_text(minutes)});
}

std::string ban_notice(const BanEntry& entry) {
  std::string text = ban_notice_plain();
  if (entry.ticks_left) text += fill("（{}）", {ban_time_left_text(entry.ticks_left)});
  if (!entry.reason.empty()) text += fill("：{}", {entry.reason});
  return text;
}

std::string ban_notice_plain() { return "你被这台服务器封了"; }

}  // namespace brelk
