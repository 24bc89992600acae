// The console's own words, and its forwarding of interpreter commands.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/parse.h"
#include "base/text.h"
#include "engine/admin.h"
#include "engine/server.h"
#include "platform/host.h"

namespace brelk {

namespace {

// A slots line is finished once it grows past this many bytes.
constexpr std::size_t kRosterLineBytes = 60;

using ConsoleBody = std::vector<std::string> (*)(ServerApp& app, std::string_view args);

// One row of the console's word table: up to three spellings and the function that answers them.
// console_command compares against a lower-cased word, so Latin spellings have to be written in
// lower case here.
struct ConsoleWord {
  std::array<std::string_view, 3> words;  // unused places stay empty
  ConsoleBody body;
};

// The page also lists words such as ban, time and give that have no row in kConsoleWords; they
// reach the interpreter through forward. The array size has to follow the number of lines: a size
// too large would leave empty entries, printed as blank lines at the end.
constexpr std::array<std::string_view, 23> kConsoleHelp{
    "命令：",
    "  help                看这一页",
    "  ip                  再打一遍本机地址和端口（朋友填的那个）",
    "  list                在线都有谁、各自什么待遇、还剩几个位",
    "  slots               a~z 名册（* = 有人，. = 空位）",
    "  perm 字母 值        改某一位的权限：全部 / 无 / 挖放,合成,说话,睡觉,管理（也能 +管理 -说话）",
    "  password [新密码]   设密码；不带参数 = 取消密码",
    "  max 人数            改位置数（1~26）",
    "  kick 字母           请某一位出去",
    "  ban 字母或名字 [分钟] [理由]  封掉他（当场请出去，并写进配置文件；不写分钟 = 永久）",
    "  unban 字母或名字    解封",
    "  banlist             看黑名单：谁被封着、还剩多久、为什么",
    "  mute 字母或名字     禁言（只在本次开服有效）",
    "  unmute 字母或名字   解除禁言",
    "  say 话              往房间里广播一句话",
    "  time 时刻           白天 / 正午 / 夜晚 / 午夜 / 6000 / +6000",
    "  weather 天气        晴 / 雨 / 雷 / 雪 / 自动（自动 = 交还给时间轴）",
    "  give 字母 物品 [数量]  给某一位发东西，例如 give b 石头 64",
    "  tp 字母 x y z       把某一位挪到坐标上，例如 tp b 10 64 -5（也认 ~ ~ ~ 和 tp b 阿土）",
    "  clear 字母          清空某一位的背包",
    "  save                立刻存盘",
    "  stats               跑了多久、进出多少、世界多大",
    "  stop                存盘关服",
};

// Joins the whole page into one string, so the reply is a single element with line breaks inside
// it.
std::vector<std::string> help_word(ServerApp&, std::string_view) {
  std::string text;
  for (const std::string_view line : kConsoleHelp) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return {text};
}

// The reply has two elements, the heading and all addresses joined by line breaks; with no local
// address the second one is an empty string.
std::vector<std::string> ip_word(ServerApp& app, std::string_view) {
  const std::string port = to_text(static_cast<unsigned>(app.config.port));
  std::string addresses;
  for (const std::string& address : local_addresses()) {
    if (!addresses.empty()) addresses += '\n';
    addresses += fill("    {}:{}", {address, port});
  }
  return {"客户端要填的地址：", addresses};
}

// Counts the taken flags on each call instead of keeping a counter. Since taken counts a subset of
// the same seats, the subtraction cannot wrap: 3 taken of 26 gives 3/26 and 23 left.
std::string seat_count_line(const Room& room) {
  std::uint64_t taken = 0;
  for (const Seat& seat : room.seats) taken += seat.taken ? 1 : 0;
  const std::uint64_t seats = room.seats.size();
  return fill("位置：{}/{} 已排，还剩 {} 个（a~z 排满就满员）", {to_text(taken), to_text(seats), to_text(seats - taken)});
}

std::vector<std::string> list_word(ServerApp& app, std::string_view) {
  const std::vector<PlayerListEntry> players = player_list(app.room);
  std::vector<std::string> lines;
  if (players.empty()) {
    lines.emplace_back("现在没人（就你一个服在跑）。");
  } else {
    lines.push_back(fill("在线 {} 位：", {to_text(players.size())}));
    for (const PlayerListEntry& entry : players) {
      lines.push_back(fill("    {}  实体 {}  {}", {entry.name, to_text(entry.entity_id), perms_text(entry.perms)}));
    }
  }
  // Added with or without players, so an empty room still shows its size.
  lines.push_back(seat_count_line(app.room));
  return lines;
}

std::vector<std::string> slots_word(ServerApp& app, std::string_view) {
  const std::vector<SeatRosterEntry> roster = slot_roster(app.room);
  std::vector<std::string> lines{fill("位置名册（{} 个字母位）：", {to_text(roster.size())})};
  std::string line;
  for (const SeatRosterEntry& seat : roster) {
    line += fill(" {}{}", {seat.letter, seat.taken ? "*" : "."});
    // With one-byte letters each seat adds 3 bytes: 20 seats make 60, which is not yet over the
    // limit, and the 21st makes 63 and closes the line, so 26 seats print as 21 and 5. The
    // exchange leaves a fresh empty string to go on with.
    if (line.size() > kRosterLineBytes) lines.push_back(std::exchange(line, std::string()));
  }
  if (!line.empty()) lines.push_back(line);
  lines.emplace_back("（* = 坐着人，. = 空位；权限看 list）");
  return lines;
}

std::vector<std::string> perm_word(ServerApp& app, std::string_view args) { return console_perm(app.room, args); }

// Sets or clears the room password. The password itself never appears in a reply.
std::vector<std::string> password_word(ServerApp& app, std::string_view args) {
  Room& room = app.room;
  // No argument means removing the password, and an empty room.password is how having none is
  // stored.
  if (args.empty()) {
    if (room.password.empty()) return {"本来就没设密码。"};
    room.password.clear();
    return {"密码已经取消 —— 现在谁都能进（还是会每人排一个字母位）。"};
  }
  // The limit is in bytes, not characters, and a Chinese character takes three in UTF-8. A refused
  // password leaves the old one in force.
  if (args.size() > kMaxPasswordBytes) {
    return {fill("密码太长了，最多 {} 字节（现在是 {} 字节）。", {to_text(kMaxPasswordBytes), to_text(args.size())})};
  }
  room.password = std::string(args);
  return {"密码设好了（这里不显示）。客户端连的时候要在「密码」那一格填它；已经进来的人不受影响（密码只在进门那一下查）。"};
}

std::vector<std::string> max_word(ServerApp& app, std::string_view args) { return console_max(app, args); }
std::vector<std::string> kick_word(ServerApp& app, std::string_view args) { return console_kick(app, args); }

std::vector<std::string> say_word(ServerApp& app, std::string_view args) {
  if (args.empty()) return {"say 后面要跟话。"};
  host_say(app.room, fill("服务器：{}", {args}));
  return {fill("已经广播：服务器：{}", {args})};
}

std::vector<std::string> save_word(ServerApp& app, std::string_view) {
  const auto saved = save_world(app);
  // Success and failure both carry a text for the operator, so the reply is one line either way.
  return {saved ? *saved : saved.error()};
}

std::vector<std::string> stats_word(ServerApp& app, std::string_view) {
  const Room& room = app.room;
  // Seconds are ticks divided by 20, rounded down: 1234 ticks show as 61 seconds.
  return {fill("跑了 {} 刻（约 {} 秒）· 在线 {} · 累计进来 {} 位 · 被挡 {} 次 · 世界实体 {} · 改动区块 {}",
               {to_text(room.loop_tick_counter), to_text(room.loop_tick_counter / 20), to_text(active_count(room)),
                to_text(room.joined_total), to_text(room.refused_count), to_text(room.world.entities.size()),
                to_text(room.world.edits.size())})};
}

// The stop words: set the stop request, then report the save and the stop.
std::vector<std::string> stop_word(ServerApp& app, std::string_view) {
  // This only raises a flag; the function goes on to save and to build its report.
  app.room.stop_request = true;
  std::vector<std::string> lines;
  // With a save path the world is saved first and the first line is the save's own
  // report, success or failure (a failed save still stops).
  if (app.config.save) {
    const auto saved = save_world(app);
    lines.push_back(saved ? *saved : saved.error());
  } else {
    lines.emplace_back("没开存盘，世界直接丢掉。");
  }
  lines.push_back(fill("关服（{}）", {app.config.room}));
  return lines;
}

// Searched from the top before the interpreter is asked, so a spelling listed here hides an
// interpreter command of the same name.
constexpr std::array<ConsoleWord, 12> kConsoleWords{{
    {{"help", "?", "帮助"}, help_word},
    {{"ip"}, ip_word},
    {{"list", "online"}, list_word},
    {{"slots", "roster"}, slots_word},
    {{"perm", "perms"}, perm_word},
    {{"password", "pass"}, password_word},
    {{"max", "capacity"}, max_word},
    {{"kick"}, kick_word},
    {{"say"}, say_word},
    {{"save"}, save_word},
    {{"stats"}, stats_word},
    {{"stop", "quit", "exit"}, stop_word},
}};

// The ban list as text, in list order; forward uses it both to notice a change and as the new
// configuration value.
std::vector<std::string> ban_texts(const Room& room) {
  std::vector<std::string> texts;
  for (const BanEntry& entry : room.bans) texts.push_back(format_ban_entry(entry));
  return texts;
}

// An interpreter command run from the console; ban and unban then carry a changed ban
// list into the configuration file's `banned=` line.
std::vector<std::string> forward(ServerApp& app, ConsoleReach reach, const std::string& word, std::string_view args) {
  const std::string line = args.empty() ? word : fill("{} {}", {word, args});
  if (reach != ConsoleReach::ForwardSyncBans) return run_admin_command(app.room, false, 0, line);
  // The reply lines do not tell whether the list changed, so it is compared before and after the
  // command. A ban that changes nothing leaves the file unwritten.
  const std::vector<std::string> before = ban_texts(app.room);
  std::vector<std::string> lines = run_admin_command(app.room, false, 0, line);
  std::vector<std::string> after = ban_texts(app.room);
  if (after != before) {
    // The configuration in memory is updated first because write_banned_line is given only app. If
    // the write fails, the new list stays in memory and the error becomes the last reply line.
    app.config.banned = std::move(after);
    const auto written = write_banned_line(app);
    lines.push_back(written ? *written : written.error());
  }
  return lines;
}

}  // namespace

// Answers one console line: the console's own words come first, then the interpreter's, then a
// reply naming the unknown word. A blank line gets an empty reply.
std::vector<std::string> console_command(ServerApp& app, std::string_view line) {
  line = trim(line);
  if (line.empty()) return {};
  const auto [word_text, args] = split_first_word(line);
  // Only the command word is lower-cased. The arguments keep their case, which a password or a
  // broadcast needs.
  const std::string word = ascii_lower(word_text);
  for (const ConsoleWord& entry : kConsoleWords) {
    if (std::ranges::find(entry.words, word) != entry.words.end()) return entry.body(app, args);
  }
  if (const ConsoleReach reach = console_reach(word); reach != ConsoleReach::None) {
    return forward(app, reach, word, args);
  }
  return {fill("不认识的命令「{}」，输入 help 看有哪些。", {word})};
}

std::vector<std::string> console_kick(ServerApp& app, std::string_view args) {
  args = trim(args);
  if (args.empty()) return {"用法：kick 字母"};
  // Lower-casing lets "kick B" reach seat b. The result counts connections, and zero means nobody
  // by that name is online.
  const std::size_t kicked = kick_by_name(app.room, ascii_lower(args), "房主在控制台里请你出去");
  if (kicked > 0) return {fill("请出去了 {} 条连接（{}）。", {to_text(kicked), args})};
  return {fill("「{}」现在不在线。list 看看都有谁。", {args})};
}

std::vector<std::string> console_max(ServerApp& app, std::string_view args) {
  const std::string most = to_text(kMaxSeats);
  const std::optional<std::uint64_t> count = parse_u64(trim(args));
  // Text that is no number gets the usage line, while a number out of range, such as 0, gets the
  // range message below. Both return before anything is changed.
  if (!count) return {fill("用法：max 1~{}", {most})};
  if (*count < 1 || *count > kMaxSeats) {
    return {fill("人数上限只能在 1~{} 之间（a~z 一共就 {} 个字母）。", {most, most})};
  }
  // The seat list, the configuration and the room each hold the seat count, so all three change
  // together.
  resize_seats(app.room, *count);
  app.config.capacity = *count;
  app.room.capacity = *count;
  std::vector<std::string> lines{
      fill("位置数改成 {} 个（{}）。", {to_text(*count), *count == kMaxSeats ? "用满 a~z" : "后面多出来的字母暂时不用"})};
  // Shrinking below the number online is allowed and only warned about: with 8 players online, max
  // 5 adds this line and max 8 does not.
  if (active_count(app.room) > *count) {
    lines.emplace_back("注意：在线人数已经超过了新的位置数，新的人进不来，等谁退了再腾位。");
  }
  return lines;
}

}  // namespace brelk
