#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fault.h"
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

// True when UTF-8 `text` holds a white-space character: a name with one inside would come
// back from the `banned=` line as several names when it is written without a reason.
bool has_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      if (byte == ' ' || (byte >= 0x09 && byte <= 0x0D)) return true;
      ++at;
      continue;
    }
    const std::optional<char32_t> code_point = next_code_point(text, &at);
    if (code_point && is_unicode_space(*code_point)) return true;
  }
  return false;
}

bool has_ascii_upper(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// A name as it is stored: not empty, lower-cased, without white space, separators or
// control bytes (so trimmed too).
bool is_storable_name(std::string_view name) {
  return !name.empty() && !has_ascii_upper(name) && is_plain_field(name) && !has_space(name);
}

// True when `entry` reads back from its text form, inside the `banned=` line, as itself.
// The reason test is clean_ban_reason leaving it unchanged, without building a copy.
bool storable(const BanEntry& entry) {
  if (!is_storable_name(entry.name)) return false;
  if (entry.address) {
    const std::string& address = *entry.address;
    if (address.empty() || has_ascii_upper(address) || !is_plain_field(address) || trim(address) != address) {
      return false;
    }
  }
  if (entry.ticks_left && *entry.ticks_left == 0) return false;
  return is_plain_field(entry.reason) && trim(entry.reason) == entry.reason &&
         char_count(entry.reason) <= kMaxReasonChars;
}

}  // namespace

BanList::BanList(std::initializer_list<BanEntry> entries) {
  for (const BanEntry& entry : entries) {
    if (!append(entry)) BRELK_FAULT("a ban list built with an entry it cannot hold");
  }
}

const BanEntry* BanList::find_name(std::string_view key) const {
  if (key.empty()) return nullptr;
  const auto found = by_name_.find(std::string(key));
  return found == by_name_.end() ? nullptr : &entries_[position_of(found->second)];
}

const BanEntry* BanList::find_address(std::string_view key) const {
  if (key.empty()) return nullptr;
  const auto found = by_address_.lower_bound({std::string(key), 0});
  if (found == by_address_.end() || found->first != key) return nullptr;
  return &entries_[position_of(found->second)];
}

bool BanList::append(BanEntry entry) {
  if (!storable(entry)) return false;
  const std::uint64_t sequence = next_sequence_;
  if (!by_name_.try_emplace(entry.name, sequence).second) return false;
  ++next_sequence_;
  if (entry.address) by_address_.emplace(*entry.address, sequence);
  sequences_.push_back(sequence);
  entries_.push_back(std::move(entry));
  return true;
}

bool BanList::replace(BanEntry entry) {
  if (!storable(entry)) return false;
  const auto found = by_name_.find(entry.name);
  if (found == by_name_.end()) return false;
  const std::uint64_t sequence = found->second;
  BanEntry& slot = entries_[position_of(sequence)];
  if (slot.address) by_address_.erase({*slot.address, sequence});
  if (entry.address) by_address_.emplace(*entry.address, sequence);
  slot = std::move(entry);
  return true;
}

bool BanList::erase(std::string_view key) {
  if (key.empty()) return false;
  const auto found = by_name_.find(std::string(key));
  if (found == by_name_.end()) return false;
  const std::uint64_t sequence = found->second;
  const std::size_t position = position_of(sequence);
  if (entries_[position].address) by_address_.erase({*entries_[position].address, sequence});
  by_name_.erase(found);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
  sequences_.erase(sequences_.begin() + static_cast<std::ptrdiff_t>(position));
  return true;
}

void BanList::count_down(std::vector<std::string>& released) {
  bool any_released = false;
  for (BanEntry& entry : entries_) {
    if (!entry.ticks_left) continue;
    if (*entry.ticks_left > 0) --*entry.ticks_left;
    any_released = any_released || *entry.ticks_left == 0;
  }
  if (!any_released) return;
  // One pass that keeps the order: the entries that stay move down over the released ones.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    BanEntry& entry = entries_[i];
    if (entry.ticks_left && *entry.ticks_left == 0) {
      by_name_.erase(entry.name);
      if (entry.address) by_address_.erase({*entry.address, sequences_[i]});
      released.push_back(std::move(entry.name));
      continue;
    }
    if (kept != i) {
      entries_[kept] = std::move(entry);
      sequences_[kept] = sequences_[i];
    }
    ++kept;
  }
  entries_.resize(kept);
  sequences_.resize(kept);
}

std::size_t BanList::position_of(std::uint64_t sequence) const {
  const auto at = std::lower_bound(sequences_.begin(), sequences_.end(), sequence);
  if (at == sequences_.end() || *at != sequence) BRELK_FAULT("the ban index names an entry the list lacks");
  return static_cast<std::size_t>(at - sequences_.begin());
}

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
  if (!is_storable_name(entry.name)) return std::nullopt;
  entry.reason = clean_ban_reason(fields[1]);
  entry.ticks_left = parse_ticks(fields[2]);
  std::string address = normal_key(fields[3]);
  if (!is_plain_field(address)) return std::nullopt;
  if (!address.empty()) entry.address = std::move(address);
  return entry;
}

bool is_banned(const BanList& bans, std::string_view name) {
  return bans.find_name(normal_key(name)) != nullptr;
}

std::optional<BanEntry> find_ban(const BanList& bans, std::string_view name) {
  const BanEntry* entry = bans.find_name(normal_key(name));
  if (entry == nullptr) return std::nullopt;
  return *entry;
}

std::optional<BanEntry> find_ban_by_address(const BanList& bans, std::string_view address) {
  const BanEntry* entry = bans.find_address(normal_key(address));
  if (entry == nullptr) return std::nullopt;
  return *entry;
}

bool add_ban(BanList& bans, std::string_view name, std::string_view reason, bool timed,
             std::uint32_t ticks, std::string_view address) {
  BanEntry entry;
  entry.name = normal_key(name);
  entry.reason = clean_ban_reason(reason);
  if (timed && ticks != 0) entry.ticks_left = ticks;
  if (std::string key = normal_key(address); !key.empty()) entry.address = std::move(key);
  return bans.append(std::move(entry));
}

bool remove_ban(BanList& bans, std::string_view name) { return bans.erase(normal_key(name)); }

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
