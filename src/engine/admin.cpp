// The admin command interpreter: the line's word and arguments, the one word table the chat
// and the console both read, the help pages, the admin records, and the clear and snowball
// commands whose bodies are small enough to live here.
#include "engine/admin.h"

#include <algorithm>
#include <array>
#include <deque>
#include <optional>

#include "base/parse.h"
#include "base/text.h"

namespace brelk {

namespace {

// Who runs a command: a player (with its player id) or the console.
struct Issuer {
  // False means the console issued the command; player_id then names nobody and must not be used
  // as a target.
  bool from_player = false;
  std::uint32_t player_id = 0;
};

using AdminBody = std::vector<std::string> (*)(Room& room, const Issuer& issuer, std::string_view args);

// One command of the word table. Every alias is compared with the ASCII lower-cased word;
// unused alias places stay empty and match nothing.
struct AdminCommand {
  std::array<std::string_view, 3> words;
  AdminBody body;
  bool recorded;       // the reply lines become admin records
  // What console_reach reports for this row's aliases; run_admin_command itself does not look at
  // it.
  ConsoleReach console;
};

constexpr std::string_view kHelpPage1 =
    "管理员命令 1/3：/time 白天|正午|夜晚|午夜|<刻>|+<刻> · /weather 晴|雨|雷|雪|自动 · /give <物品> [数量] · /clear · "
    "/help [页]";
constexpr std::string_view kHelpPage2 =
    "管理员命令 2/3：/tp <x y z|~ ~ ~|玩家> · /kick <玩家> · /ban <玩家> [分钟] [理由] · /unban <玩家>（`~` 相对自己）";
constexpr std::string_view kHelpPage3 =
    "管理员命令 3/3：/banlist 看黑名单 · /mute <玩家> 禁言 · /unmute <玩家> 解禁（禁言只在本次开服有效） · /history <玩家> "
    "[@今天] 查他的管理记录 · /snowball on|off 开关打雪仗 · /panel 打开房主面板";
// Page n is element n - 1. help_command takes its upper limit from the size of this array, but the
// "/3" in the page texts is written by hand, so a new page means editing those texts too.
constexpr std::array<std::string_view, 3> kHelpPages{kHelpPage1, kHelpPage2, kHelpPage3};

std::vector<std::string> one_line(std::string text) {
  std::vector<std::string> lines;
  lines.push_back(std::move(text));
  return lines;
}

// The reply of a body that answers one text, success or refusal alike.
std::vector<std::string> reply_of(const std::expected<std::string, std::string>& result) {
  // Both sides are strings, so success and refusal look the same from here on; a body that must
  // act only on success has to test the result before calling this.
  return one_line(result ? *result : result.error());
}

// The first word of the arguments; empty when there is none.
std::string_view first_word(std::string_view args) {
  const std::vector<std::string_view> words = split_words(args);
  return words.empty() ? std::string_view{} : words.front();
}

std::vector<std::string> help_command(Room&, const Issuer&, std::string_view args) {
  args = trim(args);
  if (args.empty()) return one_line(std::string(kHelpPage1));
  const std::string pages = to_text(kHelpPages.size());
  const std::optional<std::uint64_t> page = parse_u64(args);
  if (!page) return one_line(fill("「{}」不是页码，写 /help 或 /help 1~{}。", {args, pages}));
  // Zero has to be refused here because the index below subtracts one from an unsigned number.
  // With three pages, 1 to 3 pass: "2" shows element 1, while "0" and "4" get the range text.
  if (*page == 0 || *page > kHelpPages.size()) return one_line(fill("只有 {} 页，从 1 开始。", {pages}));
  return one_line(std::string(kHelpPages[*page - 1]));
}

std::vector<std::string> time_command(Room& room, const Issuer&, std::string_view args) {
  // The world is changed first and broadcast second, so the message carries the new time. A
  // refused argument sends nothing to the clients and only the error text comes back.
  const auto result = set_time_command(room, args);
  if (result) broadcast(room, msg::Time{.time = room.world.time});
  return reply_of(result);
}

std::vector<std::string> weather_command(Room& room, const Issuer&, std::string_view args) {
  const auto result = set_weather_command(room, args);
  if (result) broadcast_weather(room);
  return reply_of(result);
}

std::vector<std::string> give_command(Room& room, const Issuer& issuer, std::string_view args) {
  return admin_give(room, issuer.from_player, issuer.player_id, args);
}

std::vector<std::string> tp_command(Room& room, const Issuer& issuer, std::string_view args) {
  return admin_tp(room, issuer.from_player, issuer.player_id, args);
}

// Empties all 51 slots of a player (the issuer without an argument) and tells it.
std::vector<std::string> clear_command(Room& room, const Issuer& issuer, std::string_view args) {
  // For the console this is just a starting value: the branches below either replace it with the
  // named player's id or return the usage line.
  std::uint32_t target = issuer.player_id;
  // Only the first word counts, so "clear a b" clears a and ignores b. A given name wins over the
  // issuer, which lets a player clear someone else.
  if (const std::string_view word = first_word(args); !word.empty()) {
    const std::optional<std::uint32_t> found = id_of_name(room, word);
    if (!found) return one_line(fill("「{}」这一位不在屋里。", {word}));
    target = *found;
  } else if (!issuer.from_player) {
    return one_line("用法：clear [字母]");
  }
  Player* player = find_player(room, target);
  if (player == nullptr) return one_line("那条连接已经不在了。");
  // Counts items, not slots: one slot of 64 and one of 3 give 67. Zero picks the "already empty"
  // reply.
  std::uint64_t dropped = 0;
  for (Stack& slot : player->inventory.s) {
    dropped += slot.count;
    slot = Stack{};
  }
  // The name is copied out before the room is handed to other calls, so the reply no longer
  // depends on the player pointer.
  const std::string name = player->name;
  send_inventory(room, target);
  std::string reply = dropped == 0 ? fill("{} 的背包本来就是空的。", {name})
                                   : fill("清空了 {} 的背包，扔掉 {} 件东西。", {name, to_text(dropped)});
  // The issuer reads the reply from the returned lines, so the target gets a chat line only when
  // it is somebody else. Player 3 clearing itself gets one text; the console clearing player 3
  // also sends that player the chat.
  if (!issuer.from_player || target != issuer.player_id) {
    send_to(room, target, msg::Chat{.from = 0, .text = reply});
  }
  return one_line(std::move(reply));
}

// Turns the snowball switch over, on or off; the previous value becomes the undo record.
std::vector<std::string> snowball_command(Room& room, const Issuer&, std::string_view args) {
  const std::string word = ascii_lower(trim(args));
  // Without an argument the command toggles, so this default is the opposite of the current state;
  // the words below overwrite it.
  bool on = !room.world.snowball_switch;
  if (word == "on" || word == "开" || word == "开开") {
    on = true;
  } else if (word == "off" || word == "关" || word == "关掉") {
    on = false;
  } else if (!word.empty()) {
    // Returns before the undo record is touched, so a mistyped word leaves the earlier undo step
    // in place.
    return one_line(fill("「{}」看不懂，写 /snowball on 或 off。", {word}));
  }
  // Must come before the assignment, otherwise the record would hold the new value and undoing
  // would change nothing. It is written even when the switch keeps its value, so "on" while
  // already on still replaces the previous undo record.
  room.undo = UndoSnowball{.previous = room.world.snowball_switch};
  room.world.snowball_switch = on;
  return one_line(on ? "打雪仗开了：雪球会推人，还会把人糊慢 6 秒。" : "打雪仗关了：雪球只留一团白雾，不推人也不减速。");
}

// The one word table of the interpreter; the console's forwarding reads it too.
const std::array<AdminCommand, 17> kAdminCommands{{
    {{"help", "?", "帮助"}, help_command, false, ConsoleReach::None},
    {{"time", "时间"}, time_command, false, ConsoleReach::Forward},
    {{"weather", "天气"}, weather_command, false, ConsoleReach::Forward},
    {{"give", "给"}, give_command, false, ConsoleReach::Forward},
    {{"tp", "传送"}, tp_command, false, ConsoleReach::Forward},
    {{"clear", "清空"}, clear_command, false, ConsoleReach::Forward},
    {{"kick", "踢"}, [](Room& room, const Issuer&, std::string_view args) { return admin_kick(room, args); }, true,
     ConsoleReach::None},
    {{"ban", "封"}, [](Room& room, const Issuer&, std::string_view args) { return admin_ban(room, args); }, true,
     ConsoleReach::ForwardSyncBans},
    {{"unban", "解封"}, [](Room& room, const Issuer&, std::string_view args) { return admin_unban(room, args); },
     true, ConsoleReach::ForwardSyncBans},
    {{"banlist", "黑名单"}, [](Room& room, const Issuer&, std::string_view) { return ban_list_lines(room.bans); },
     false, ConsoleReach::None},
    {{"history", "历史"}, [](Room& room, const Issuer&, std::string_view args) { return admin_history(room, args); },
     false, ConsoleReach::None},
    {{"mute", "禁言"}, [](Room& room, const Issuer&, std::string_view args) { return admin_mute(room, args); }, true,
     ConsoleReach::None},
    {{"unmute", "解禁"}, [](Room& room, const Issuer&, std::string_view args) { return admin_unmute(room, args); },
     true, ConsoleReach::None},
    {{"perm", "权限"}, [](Room& room, const Issuer&, std::string_view args) { return admin_perm(room, args); }, true,
     ConsoleReach::None},
    {{"snowball", "雪仗"}, snowball_command, true, ConsoleReach::None},
    {{"undo", "撤销"}, [](Room& room, const Issuer&, std::string_view) { return undo_last(room); }, true,
     ConsoleReach::None},
    {{"audit", "审计", "导出"}, [](Room& room, const Issuer&, std::string_view args) { return admin_audit(room, args); },
     false, ConsoleReach::None},
}};

// The row whose aliases hold `word` (already lower-cased), or null.
const AdminCommand* find_command(std::string_view word) {
  for (const AdminCommand& command : kAdminCommands) {
    // The test for an empty word is needed because rows with fewer than three aliases hold empty
    // strings, which an empty word would match. Rows are tried in table order, so an alias listed
    // twice would always resolve to the earlier row.
    if (!word.empty() && std::ranges::find(command.words, word) != command.words.end()) return &command;
  }
  return nullptr;
}

// Drops from the front, where the oldest entries are, until at most kAdminLogLimit remain; shorter
// lists are left alone.
template <typename T>
void keep_newest(std::deque<T>& list) {
  while (list.size() > kAdminLogLimit) list.pop_front();
}

}  // namespace

// An unknown word and a known command closed to the console both give None, so the caller cannot
// tell them apart. The word is compared as it stands and must already be lower-cased: "BAN" finds
// nothing.
ConsoleReach console_reach(std::string_view word) {
  const AdminCommand* command = find_command(word);
  return command == nullptr ? ConsoleReach::None : command->console;
}

void append_admin_record(Room& room, std::string_view line, std::uint64_t unix_seconds) {
  std::string record = fill("{}  {}", {utc_stamp(utc_of_unix_seconds(unix_seconds)), line});
  // The log and its times are parallel lists: entry i of one belongs to entry i of the other. Push
  // to both and trim both with the same limit, or records and times drift apart.
  room.admin_log.push_back(record);
  room.admin_log_times.push_back(unix_seconds);
  keep_newest(room.admin_log);
  keep_newest(room.admin_log_times);
  // Moved only now because the log above needed its own copy. The queue is trimmed separately, so
  // if it is not emptied in time its oldest records are dropped while newer ones stay.
  room.admin_log_queue.push_back(std::move(record));
  keep_newest(room.admin_log_queue);
}

std::vector<std::string> run_admin_command(Room& room, bool from_player, std::uint32_t player_id,
                                           std::string_view text, const UnixClock& clock) {
  std::string_view line = trim(text);
  while (line.starts_with('/')) line.remove_prefix(1);
  // Trimmed a second time because blanks may follow the slashes: "  // time 5" becomes "time 5". A
  // line of slashes alone ends up empty and gets the first help page.
  line = trim(line);
  if (line.empty()) return one_line(std::string(kHelpPage1));

  // Only the command word is lower-cased; the arguments reach the body as typed, and each body
  // normalises what it needs.
  const auto [word_text, args] = split_first_word(line);
  const std::string word = ascii_lower(word_text);
  const AdminCommand* command = find_command(word);
  if (command == nullptr) return one_line(fill("不认识的命令「{}」，可以敲 /help 看看。", {word}));

  std::vector<std::string> lines = command->body(room, Issuer{from_player, player_id}, args);
  if (command->recorded) {
    // Each reply line becomes a record of its own, refusals included, since the body's result
    // carries no success flag. The clock is read once per line, so the lines of one reply may get
    // different times.
    for (const std::string& reply : lines) append_admin_record(room, reply, clock());
  }
  return lines;
}

bool is_muted(const std::vector<std::string>& mutes, std::string_view name) {
  // The name is trimmed and lower-cased but the list entries are compared as stored, so they must
  // already be in that form: " Bob " matches "bob", never a stored "Bob". A blank name is never
  // muted.
  const std::string key = ascii_lower(trim(name));
  if (key.empty()) return false;
  return std::find(mutes.begin(), mutes.end(), key) != mutes.end();
}

}  // namespace brelk
