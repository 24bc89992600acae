// The admin command interpreter, the console's words and the time, weather, give and tp
// commands in process, on a room fixture whose send queues decode with the real decoder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/text.h"
#include "engine/admin.h"
#include "engine/chunk.h"
#include "engine/net.h"
#include "engine/room.h"
#include "engine/server.h"
#include "engine/serverapp.h"
#include "engine/tick.h"
#include "engine/world.h"
#include "support/files.h"
#include "support/room_fixture.h"
#include "support/server_process.h"

namespace brelk {
namespace {

using test::FakePlayer;
using test::RoomFixture;
using test::only;

using Lines = std::vector<std::string>;

// Adjacent literals are joined with nothing between them, so the blank that ends one piece has to
// stay inside its quotes. The test compares the whole page byte for byte, and any change of
// wording or spacing in the interpreter must be repeated here.
const std::string kHelp1 =
    "管理员命令 1/3：/time 白天|正午|夜晚|午夜|<刻>|+<刻> · /weather 晴|雨|雷|雪|自动 · /give <物品> [数量] · /clear · "
    "/help [页]";
const std::string kHelp2 =
    "管理员命令 2/3：/tp <x y z|~ ~ ~|玩家> · /kick <玩家> · /ban <玩家> [分钟] [理由] · /unban <玩家>（`~` 相对自己）";
const std::string kHelp3 =
    "管理员命令 3/3：/banlist 看黑名单 · /mute <玩家> 禁言 · /unmute <玩家> 解禁（禁言只在本次开服有效） · /history <玩家> "
    "[@今天] 查他的管理记录 · /snowball on|off 开关打雪仗 · /panel 打开房主面板";

// A clock for the admin records that stands still at a known second.
UnixClock fixed_clock(std::uint64_t seconds) {
  // The second is captured by value, so the returned clock stays usable after the argument is
  // gone.
  return [seconds] { return seconds; };
}

// Pulls the chat texts out of a decoded queue in their order and checks on the way that each comes
// from sender 0, so callers need to compare texts only. The check is an EXPECT because a fatal
// ASSERT does not compile in a function that returns a value.
std::vector<std::string> chats(const std::vector<Message>& messages) {
  std::vector<std::string> texts;
  for (const auto& chat : only<msg::Chat>(messages)) {
    EXPECT_EQ(chat.from, 0u);
    texts.push_back(chat.text);
  }
  return texts;
}

// ---- Reading the line, help ----

TEST(AdminInterpreter, LinesWordsAndHelpPages) {
  const struct {
    std::string line;
    Lines reply;
  } cases[] = {
      {"", {kHelp1}},
      {"/", {kHelp1}},
      {"///", {kHelp1}},
      {" /  \u3000", {kHelp1}},
      {"/help", {kHelp1}},
      {"/HELP 2", {kHelp2}},
      {"/? +3", {kHelp3}},
      {"/帮助\u30002", {kHelp2}},
      {"//help\t3", {kHelp3}},
      {"/help 3 more", {"「3 more」不是页码，写 /help 或 /help 1~3。"}},
      {"/help 0", {"只有 3 页，从 1 开始。"}},
      {"/help 4", {"只有 3 页，从 1 开始。"}},
      {"/help -1", {"「-1」不是页码，写 /help 或 /help 1~3。"}},
      {"/help x", {"「x」不是页码，写 /help 或 /help 1~3。"}},
      {"/help +", {"「+」不是页码，写 /help 或 /help 1~3。"}},
      {"/help 18446744073709551616", {"「18446744073709551616」不是页码，写 /help 或 /help 1~3。"}},
      {"/NoSuch thing", {"不认识的命令「nosuch」，可以敲 /help 看看。"}},
      {"/panel", {"不认识的命令「panel」，可以敲 /help 看看。"}},
      {"/Tp\u00a0", {"用法：tp [谁] <x y z | ~ ~ ~ | 玩家>（控制台要写清楚给谁）"}},
  };
  // One room serves all the cases because none of these lines changes it; that is also what lets
  // the log checks after the loop cover every case at once.
  RoomFixture f;
  const std::uint32_t a = f.add({.perms = kPermsAll | kPermAdmin});
  for (const auto& test : cases) {
    SCOPED_TRACE(test.line);
    EXPECT_EQ(run_admin_command(f.room, true, a, test.line), test.reply);
  }
  EXPECT_TRUE(f.room.admin_log.empty());
  EXPECT_TRUE(f.room.admin_log_queue.empty());
}

// ---- Admin records ----

TEST(AdminRecords, StampIsTheUtcCivilDate) {
  // The dates sit on the calendar's edges. 951827696 falls on 29 February 2000, as a year
  // divisible by 400 is a leap year. 4107542400 is 59 days after 1 January 2100 and must read 1
  // March, since 2100 has no 29 February. The last two rows are one second apart and take the year
  // from four digits to five.
  const struct {
    std::uint64_t seconds;
    std::string stamp;
  } cases[] = {
      {0, "1970-01-01 00:00:00"},
      {951827696, "2000-02-29 12:34:56"},
      {946684799, "1999-12-31 23:59:59"},
      {1709251200, "2024-03-01 00:00:00"},
      {4107542400, "2100-03-01 00:00:00"},
      {253402300799, "9999-12-31 23:59:59"},
      {253402300800, "10000-01-01 00:00:00"},
  };
  for (const auto& test : cases) {
    // A new room for each case, so that front() is the record just appended and the size can be
    // checked as exactly 1.
    Room room;
    append_admin_record(room, "行", test.seconds);
    ASSERT_EQ(room.admin_log.size(), 1u);
    // A record is the stamp, two blanks and the text. The same line goes to the log and to the
    // queue, while the raw second goes to a list that runs parallel to the log.
    EXPECT_EQ(room.admin_log.front(), test.stamp + "  行");
    EXPECT_EQ(room.admin_log_times.front(), test.seconds);
    EXPECT_EQ(room.admin_log_queue.front(), test.stamp + "  行");
  }
  // The largest second still gives a date rather than a fault.
  Room room;
  // Only the count is checked here; the text for such a second is left open.
  append_admin_record(room, "x", std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(room.admin_log.size(), 1u);
}

TEST(AdminRecords, RecordedWordsKeepEveryReplyLineAndTheNewest200) {
  RoomFixture f;
  // The clock argument makes the stamps predictable. Each call below passes its own second, so a
  // record can be traced back to the command that wrote it.
  const std::uint32_t a = f.add({.perms = kPermsAll | kPermAdmin});
  // Unrecorded words leave the log alone, refusals of them included.
  for (const char* line : {"/help", "/give", "/time day", "/tp", "/banlist", "/history a", "/clear", "/audit x.csv"}) {
    (void)run_admin_command(f.room, true, a, line, fixed_clock(5));
  }
  EXPECT_TRUE(f.room.admin_log.empty());

  // A refusal of a recorded word is recorded like any other line.
  const Lines refused = run_admin_command(f.room, true, a, "/雪仗 yes", fixed_clock(60));
  // The alias is answered in terms of /snowball, and "yes" is not among the accepted switch words.
  // The stamp in the next check follows from the clock: 60 seconds is 00:01:00.
  ASSERT_EQ(refused, (Lines{"「yes」看不懂，写 /snowball on 或 off。"}));
  ASSERT_EQ(f.room.admin_log.size(), 1u);
  EXPECT_EQ(f.room.admin_log.back(), "1970-01-01 00:01:00  「yes」看不懂，写 /snowball on 或 off。");

  // With the refusal at second 60 this makes 201 records for 200 places. The oldest one drops out,
  // leaving seconds 100 to 299, and second 100 is the 00:01:40 checked below. The doubled slash
  // and the capitals also show that both forms reach the recorded word.
  for (std::uint64_t i = 0; i < 200; ++i) (void)run_admin_command(f.room, true, a, "//SNOWBALL", fixed_clock(100 + i));
  EXPECT_EQ(f.room.admin_log.size(), kAdminLogLimit);
  EXPECT_EQ(f.room.admin_log_times.size(), kAdminLogLimit);
  EXPECT_EQ(f.room.admin_log_queue.size(), kAdminLogLimit);
  EXPECT_EQ(f.room.admin_log_times.front(), 100u);
  EXPECT_EQ(f.room.admin_log_times.back(), 299u);
  EXPECT_EQ(f.room.admin_log.front(), f.room.admin_log_queue.front());
  EXPECT_TRUE(f.room.admin_log.front().starts_with("1970-01-01 00:01:40  打雪仗"));

  // The loop takes the queue; the log keeps its lines.
  f.room.admin_log_queue.clear();
  (void)run_admin_command(f.room, true, a, "/snowball", fixed_clock(400));
  // The log was full, so the record of second 400 pushed out another old line and the size stayed
  // the same. The emptied queue holds just the new record, which shows that the two are trimmed
  // and cleared independently.
  EXPECT_EQ(f.room.admin_log.size(), kAdminLogLimit);
  EXPECT_EQ(f.room.admin_log_queue.size(), 1u);
}

// ---- clear and snowball ----

TEST(AdminClear, EmptiesAllSlotsAndTellsTheTarget) {
  RoomFixture f;
  const std::uint32_t a = f.add({.perms = kPermsAll | kPermAdmin});
  const std::uint32_t b = f.add();
  // Items go into the first slot and a far one, so a clear that stops after the first few slots
  // would fail. The selected slot is set away from its default because clearing must leave it
  // alone.
  f.player(a)->inventory.s[0] = Stack{kBlockStone, 10, 0};
  f.player(a)->inventory.s[50] = Stack{kItemCoal, 3, 0};
  f.player(a)->inventory.selected = 4;
  f.player(b)->inventory.s[40] = Stack{kItemStick, 2, 0};

  // The reply counts single items, not stacks: 10 stone and 3 coal make 13.
  EXPECT_EQ(run_admin_command(f.room, true, a, "/clear"), (Lines{"清空了 a 的背包，扔掉 13 件东西。"}));
  EXPECT_EQ(f.player(a)->inventory.s, Inventory{}.s);
  EXPECT_EQ(f.player(a)->inventory.selected, 4);
  // Taking the messages also empties the queue, so the next check of exactly one Inventory message
  // sees only the second clear.
  std::vector<Message> to_a = f.take(a);
  ASSERT_EQ(only<msg::Inventory>(to_a).size(), 1u);
  EXPECT_TRUE(chats(to_a).empty());  // it cleared itself: the reply is enough

  EXPECT_EQ(run_admin_command(f.room, true, a, "/清空 a"), (Lines{"a 的背包本来就是空的。"}));
  EXPECT_EQ(only<msg::Inventory>(f.take(a)).size(), 1u);  // sent even when nothing was there

  // One text serves both as the reply to the admin and as the chat line to the target. The letter
  // was typed as "B" but is matched without regard to case and shown as "b".
  const Lines cleared{"清空了 b 的背包，扔掉 2 件东西。"};
  EXPECT_EQ(run_admin_command(f.room, true, a, "/clear B"), cleared);
  EXPECT_EQ(chats(f.take(b)), cleared);
  EXPECT_EQ(run_admin_command(f.room, true, a, "/clear z"), (Lines{"「z」这一位不在屋里。"}));
  // The console has no inventory of its own, so the bare word, which clears the sender's own in
  // the chat, is answered with the usage here.
  EXPECT_EQ(run_admin_command(f.room, false, 0, "clear"), (Lines{"用法：clear [字母]"}));
  EXPECT_EQ(run_admin_command(f.room, false, 0, "clear b"), (Lines{"b 的背包本来就是空的。"}));
  EXPECT_EQ(chats(f.take(b)), (Lines{"b 的背包本来就是空的。"}));
}

TEST(AdminSnowball, SwitchWordsAndTheUndoRecord) {
  const std::string on = "打雪仗开了：雪球会推人，还会把人糊慢 6 秒。";
  const std::string off = "打雪仗关了：雪球只留一团白雾，不推人也不减速。";
  // A bare word flips the switch; a word for on or off sets it whatever it was. The rows that go
  // from true to true and from false to false matter too, because an undo record is expected even
  // when nothing changes.
  const struct {
    std::string line;
    bool before;
    bool after;
    std::string reply;
  } cases[] = {
      {"/snowball", true, false, off}, {"/snowball", false, true, on},  {"/snowball ON", false, true, on},
      {"/snowball 开开", true, true, on}, {"/雪仗 关掉", true, false, off}, {"/snowball Off", false, false, off},
      {"/snowball 开", false, true, on},  {"/snowball 关", true, false, off},
  };
  RoomFixture f;
  const std::uint32_t a = f.add({.perms = kPermsAll | kPermAdmin});
  for (const auto& test : cases) {
    SCOPED_TRACE(test.line);
    // Switch and undo record are set anew for each case; without the reset a record left by the
    // previous case could pass for this one's.
    f.room.world.snowball_switch = test.before;
    f.room.undo.reset();
    EXPECT_EQ(run_admin_command(f.room, true, a, test.line), (Lines{test.reply}));
    EXPECT_EQ(f.room.world.snowball_switch, test.after);
    ASSERT_TRUE(f.room.undo.has_value());
    // The record keeps the value from before the command, which is what an undo has to put back.
    EXPECT_EQ(*f.room.undo, UndoRecord{UndoSnowball{.previous = test.before}});
  }
  // A refused word must leave no trace: the switch keeps its value and no undo record appears that
  // would later restore something that never changed.
  f.room.undo.reset();
  f.room.world.snowball_switch = true;
  EXPECT_EQ(run_admin_command(f.room, true, a, "/snowball yes"), (Lines{"「yes」看不懂，写 /snowball on 或 off。"}));
  EXPECT_TRUE(f.room.world.snowball_switch);
  EXPECT_FALSE(f.room.undo.has_value());
}

// ---- Time and weather ----

TEST(AdminTime, WordsNumbersAndRelativeTicks) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // An absolute time stays within the current day: from 30000, on day 2, the argument 50000 is
  // reduced modulo 24000 to 2000 and gives 24000 + 2000 = 26000. A relative one may cross days:
  // 23900 + 500 = 24400, day 2, tick 400. In "++500" the first plus marks it as relative and the
  // second is the number's sign. Near the 64-bit maximum the sum stops at that maximum instead of
  // wrapping to a small time.
  const struct {
    std::uint64_t before;
    std::string args;
    std::uint64_t after;
    std::string reply;
    bool ok;
  } cases[] = {
      {30000, "正午", 30000, "时间定在第 2 天第 6000 刻（白天）。", true},
      {30000, "day", 24000, "时间定在第 2 天第 0 刻（白天）。", true},
      {30000, "Morning", 24000, "时间定在第 2 天第 0 刻（白天）。", true},
      {30000, "50000", 26000, "时间定在第 2 天第 2000 刻（白天）。", true},
      {30000, "0", 24000, "时间定在第 2 天第 0 刻（白天）。", true},
      {0, "evening", 14400, "时间定在第 1 天第 14400 刻（夜里）。", true},
      {0, "半夜", 18000, "时间定在第 1 天第 18000 刻（夜里）。", true},
      {100, "+500", 600, "往后拨了 500 刻，现在是第 1 天第 600 刻。", true},
      {100, "++500", 600, "往后拨了 500 刻，现在是第 1 天第 600 刻。", true},
      {23900, "ADD 500", 24400, "往后拨了 500 刻，现在是第 2 天第 400 刻。", true},
      {kMax - 10, "+500", kMax, "往后拨了 500 刻，现在是第 768614336404565 天第 15615 刻。", true},
      {7, "-500", 7, "「-500」不是一个时刻，试试 白天 / 正午 / 夜晚 / 午夜 / 6000", false},
      {7, "+", 7, "「+」不是一个时刻，试试 白天 / 正午 / 夜晚 / 午夜 / 6000", false},
      {7, "6000x", 7, "「6000x」不是一个时刻，试试 白天 / 正午 / 夜晚 / 午夜 / 6000", false},
      {7, "  ", 7, "用法：time 白天|正午|夜晚|午夜|<刻>|+<刻>", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.args);
    RoomFixture f;
    // This player issues no command; it is there to receive what the console's change sends out.
    const std::uint32_t a = f.add();
    f.room.world.time = test.before;
    const Lines reply = run_admin_command(f.room, false, 0, "time " + test.args);
    EXPECT_EQ(reply, (Lines{test.reply}));
    EXPECT_EQ(f.room.world.time, test.after);
    const auto times = only<msg::Time>(f.take(a));
    if (test.ok) {
      // Exactly one Time message is expected, with the new absolute time even for relative input.
      // A refusal sends none.
      EXPECT_EQ(times, (std::vector<msg::Time>{{.time = test.after}}));
    } else {
      EXPECT_TRUE(times.empty());
    }
  }
}

TEST(AdminTime, DaylightAtTheDayPoints) {
  // Tick 0 lies halfway between the night value 0.15 and the noon value 1.0: (0.15 + 1.0) / 2 =
  // 0.575. The last line shows that whole days do not count, only the tick within the day.
  EXPECT_FLOAT_EQ(daylight(0, 24000), 0.575F);
  EXPECT_FLOAT_EQ(daylight(6000, 24000), 1.0F);
  EXPECT_FLOAT_EQ(daylight(18000, 24000), 0.15F);
  EXPECT_FLOAT_EQ(daylight(24000 + 6000, 24000), 1.0F);
}

TEST(AdminWeather, WordsFixOrReleaseTheWeather) {
  // A thunderstorm has no precipitation kind of its own: it is rain with the thunder flag set.
  // That is why the storm rows expect the same code as rain and differ in the second flag.
  const Weather clear{0.0F, Precip::Clear, false};
  const Weather rain{1.0F, Precip::Rain, false};
  const Weather storm{1.0F, Precip::Rain, true};
  const Weather snow{1.0F, Precip::Snow, false};
  const std::string automatic = "天气交还给时间轴，以后按种子和世界刻自己算。";
  const struct {
    std::string args;
    std::optional<Weather> weather;
    std::string reply;
  } cases[] = {
      {"晴", clear, "天气定在晴（一直下，直到有人 weather 自动）。"},
      {"Sunny", clear, "天气定在晴（一直下，直到有人 weather 自动）。"},
      {"下雨", rain, "天气定在雨（一直下，直到有人 weather 自动）。"},
      {"STORM", storm, "天气定在雷雨（一直下，直到有人 weather 自动）。"},
      {"雷", storm, "天气定在雷雨（一直下，直到有人 weather 自动）。"},
      {"snow", snow, "天气定在雪（一直下，直到有人 weather 自动）。"},
      {"自动", std::nullopt, automatic},
      {"自然", std::nullopt, automatic},
      {"Auto", std::nullopt, automatic},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.args);
    RoomFixture f;
    const std::uint32_t recent = f.add();
    const std::uint32_t old = f.add({.version = 3});
    // Start from a fixed weather that no row asks for, so a command that does nothing fails in the
    // fixed rows and in the automatic ones alike.
    f.room.world.fixed_weather = Weather{0.5F, Precip::Snow, true};
    EXPECT_EQ(run_admin_command(f.room, true, recent, "/天气 " + test.args), (Lines{test.reply}));
    EXPECT_EQ(f.room.world.fixed_weather, test.weather);
    const auto sent = only<msg::Weather>(f.take(recent));
    ASSERT_EQ(sent.size(), 1u);
    // Automatic weather has no value of its own in the world, where the optional is simply empty;
    // on the wire it is sent as code 3.
    EXPECT_EQ(sent[0].precip, test.weather ? static_cast<std::uint8_t>(test.weather->precip) : 3);
    EXPECT_EQ(sent[0].thunder, test.weather && test.weather->thunder);
    EXPECT_TRUE(f.take(old).empty());  // no Weather before version 4
  }
  RoomFixture f;
  const std::uint32_t a = f.add();
  // This fixture starts with no fixed weather, so the checks below show that refusals neither set
  // one nor send anything.
  EXPECT_EQ(run_admin_command(f.room, true, a, "/weather fog"),
            (Lines{"不认识的天气「fog」，可以写 晴 / 雨 / 雷 / 雪 / 自动。"}));
  EXPECT_EQ(run_admin_command(f.room, true, a, "/weather"), (Lines{"用法：weather 晴|雨|雷|雪|自动"}));
  EXPECT_FALSE(f.room.world.fixed_weather.has_value());
  EXPECT_TRUE(f.take(a).empty());
}

// ---- Give and item names ----

TEST(AdminGive, ItemNamesAndCounts) {
  // An empty refusal marks a row that must parse; in the refused rows id and count are not looked
  // at. A count is pulled into the range from 1 to the item's stack size: stone 0 becomes 1, stone
  // 100 becomes 64, egg 40 becomes 16 and a sword 9 becomes 1. 70000 is more than 16 bits hold and
  // is refused, not cut to 64. Words after the count are ignored.
  const struct {
    std::string text;
    std::uint16_t id;
    std::uint16_t count;
    std::string refusal;
  } cases[] = {
      {"石头 64", kBlockStone, 64, ""},
      {"STONE", kBlockStone, 1, ""},
      {"stone 100", kBlockStone, 64, ""},
      {"石头 0", kBlockStone, 1, ""},
      {"石头 +5", kBlockStone, 5, ""},
      {"石头 5 更多", kBlockStone, 5, ""},
      {"钻石剑 9", 318, 1, ""},
      {"木镐", 300, 1, ""},
      {"钻石锄", 319, 1, ""},
      {"皮革头盔", 330, 1, ""},
      {"铁靴子", 337, 1, ""},
      {"钻石靴子", 341, 1, ""},
      {"egg 40", kItemEgg, 16, ""},
      {"MILK_BUCKET", kItemMilkBucket, 1, ""},
      {"Shears", kItemShears, 1, ""},
      {"铁桶", kItemBucket, 1, ""},
      {"红色染料 3", kItemRedDye, 3, ""},
      {"黑色染料", kItemBlackDye, 1, ""},
      {"coal\u30007", kItemCoal, 7, ""},
      {"石头 70000", 0, 0, "数量「70000」不是个数。"},
      {"石头 -5", 0, 0, "数量「-5」不是个数。"},
      {"石头 +", 0, 0, "数量「+」不是个数。"},
      {"tool", 0, 0, "没有叫「tool」的物品。"},
      {"armor", 0, 0, "没有叫「armor」的物品。"},
      {"air", 0, 0, "没有叫「air」的物品。"},
      {"unknown", 0, 0, "没有叫「unknown」的物品。"},
      {"钻石钻石钻石剑", 0, 0, "没有叫「钻石钻石钻石剑」的物品。"},
      {" ", 0, 0, "用法：give <物品> [数量]，例如 give 石头 64"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    const auto parsed = parse_give_args(test.text);
    if (test.refusal.empty()) {
      // Fatal on purpose: the next line dereferences the result, which is undefined when it holds
      // an error.
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, (GiveRequest{.id = test.id, .count = test.count}));
    } else {
      EXPECT_EQ(parsed, std::unexpected(test.refusal));
    }
  }
  // Every block and item of the plain table can be named by its key.
  for (std::uint16_t id = 1; id <= 95; ++id) {
    const auto parsed = parse_give_args(std::string(item_info(id).key));
    ASSERT_TRUE(parsed.has_value()) << id;
    // Keys shared by several rows give the first of them.
    EXPECT_LE(parsed->id, id);
  }
}

TEST(AdminGive, ReceiverForms) {
  // The first word is taken as a receiver when it is a single letter. "z" is therefore refused as
  // an absent player, while "zz" is looked up as an item name. Without a letter the item goes to
  // the sender, which works for a player but not for the console.
  const struct {
    bool from_player;
    std::string args;
    std::string reply;
    char receiver;  // 0: nobody receives anything
    std::uint16_t count;
  } cases[] = {
      {true, "石头 64", "给了 a 石头 ×64。", 'a', 64},
      {true, "b 石头 2", "给了 b 石头 ×2。", 'b', 2},
      {true, "B stone", "给了 b 石头 ×1。", 'b', 1},
      {true, "石头", "给了 a 石头 ×1。", 'a', 1},
      {true, "z 石头", "「z」这一位不在屋里。", 0, 0},
      {true, "zz 石头", "没有叫「zz」的物品。", 0, 0},
      {false, "b 石头 2", "给了 b 石头 ×2。", 'b', 2},
      {false, "石头", "控制台 give 要写清楚给谁：give b 石头 64", 0, 0},
      {false, "石头 64", "控制台 give 要写清楚给谁：give b 石头 64", 0, 0},
      {true, "", "用法：give [字母] <物品> [数量]", 0, 0},
      {true, "b 泥巴", "没有叫「泥巴」的物品。", 0, 0},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.args);
    RoomFixture f;
    const std::uint32_t a = f.add({.perms = kPermsAll | kPermAdmin});
    const std::uint32_t b = f.add();
    // The id of a is passed in the console rows as well. These expect a refusal when no letter is
    // given, so the id must not be used as a default receiver when from_player is false.
    EXPECT_EQ(run_admin_command(f.room, test.from_player, a, "/give " + test.args), (Lines{test.reply}));
    for (const std::uint32_t id : {a, b}) {
      // A receiver of 0 equals no seat letter, so in the refused rows both players are expected to
      // have received nothing. Looking at both in every row also catches an item that went to the
      // wrong one.
      const bool receives = test.receiver == f.player(id)->name[0];
      EXPECT_EQ(only<msg::Inventory>(f.take(id)).size(), receives ? 1u : 0u);
      const Stack expected = receives ? Stack{kBlockStone, test.count, 0} : Stack{};
      EXPECT_EQ(f.player(id)->inventory.s[0], expected);
    }
  }
}

// ---- Teleport ----

class Teleport : public ::testing::Test {
 protected:
  // The body runs after the default initialisers of the members below, so the ids assigned here
  // are not overwritten by their zeros. Both players stand at half coordinates, some of them
  // negative, so that rounding mistakes show.
  Teleport() {
    a = f.add({.pos = {3.5F, 70.0F, -4.5F}, .perms = kPermsAll | kPermAdmin});
    b = f.add({.pos = {-4.5F, 80.0F, 10.5F}});
    // Gives a an entry that a successful teleport has to erase; without it the later check that
    // none is left would prove nothing.
    f.room.world.fall_start[f.player(a)->entity_id] = 90.0F;
  }
  Lines tp(bool from_player, const std::string& args) { return run_admin_command(f.room, from_player, a, "/tp " + args); }
  RoomFixture f;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
};

TEST_F(Teleport, CoordinateForms) {
  // Two obstacles. The column at (10, 10) is solid from 40 to 59, so a target at 57 is lifted 3
  // cells and one at 40 is lifted 20, both to 60. The column at (20, 20) is solid from 0 to 30,
  // and a search from 0 is expected to give up before it reaches the free cell 31.
  for (std::int32_t y = 40; y < 60; ++y) set_block(f.room.world, 10, y, 10, kBlockStone, 0);
  for (std::int32_t y = 0; y <= 30; ++y) set_block(f.room.world, 20, y, 20, kBlockStone, 0);
  // Coordinates name cells, and the player is put in the middle of one, so 0.5 is added to x and z
  // but not to y. `~` starts from the floor of the current position: z = -4.5 lies in cell -5, so
  // `~-1` gives -6 and the player stands at -5.5. Four words are read as a player and three
  // coordinates, which is why "1 2 3 4" complains about the player "1".
  const struct {
    std::string args;
    std::string reply;
    Vec3 pos;  // where a stands afterwards
  } cases[] = {
      {"10 64 -5", "传送到 (10, 64, -5)。", {10.5F, 64.0F, -4.5F}},
      {"~ ~ ~", "传送到 (3, 70, -5)。", {3.5F, 70.0F, -4.5F}},
      {"~ ~5 ~-1", "传送到 (3, 75, -6)。", {3.5F, 75.0F, -5.5F}},
      {"~+2 0 ~", "传送到 (5, 0, -5)。", {5.5F, 0.0F, -4.5F}},
      {"10 57 10", "传送到 (10, 60, 10)；那一格塞着方块，往上抬了 3 格。", {10.5F, 60.0F, 10.5F}},
      {"10 40 10", "传送到 (10, 60, 10)；那一格塞着方块，往上抬了 20 格。", {10.5F, 60.0F, 10.5F}},
      {"0 126 0", "传送到 (0, 126, 0)。", {0.5F, 126.0F, 0.5F}},
      {"20 0 20", "(20, 0, 20) 那里塞不下人，换个地方。", {3.5F, 70.0F, -4.5F}},
      {"0 127 0", "y=127 不在世界里（0~126）。", {3.5F, 70.0F, -4.5F}},
      {"0 -1 0", "y=-1 不在世界里（0~126）。", {3.5F, 70.0F, -4.5F}},
      {"~x 1 2", "「~x」里的偏移不是个整数。", {3.5F, 70.0F, -4.5F}},
      {"1 2a 3", "「2a」不是一个整数坐标。", {3.5F, 70.0F, -4.5F}},
      {"1 2 3 4", "「1」这一位不在屋里。", {3.5F, 70.0F, -4.5F}},
      {"a 1 2 3 4", "用法：tp [谁] <x y z | ~ ~ ~ | 玩家>（控制台要写清楚给谁）", {3.5F, 70.0F, -4.5F}},
  };
  const Vec3 start = f.entity(a)->pos;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.args);
    // Relative forms depend on where the player stands, so each case has to begin at the same
    // place. The refused rows list this start as their result.
    f.entity(a)->pos = start;
    EXPECT_EQ(tp(true, test.args), (Lines{test.reply}));
    EXPECT_EQ(f.entity(a)->pos, test.pos);
  }
  // The pieces are taken in order, so the first bad one is named.
  EXPECT_EQ(teleport_to_coords(f.room, f.player(a)->entity_id, "1 2 3 x"),
            std::unexpected(std::string("坐标只认三个数，多出来的「x」是什么？")));
  // The bad first piece is reported although the third is missing too.
  EXPECT_EQ(teleport_to_coords(f.room, f.player(a)->entity_id, "q 2"),
            std::unexpected(std::string("「q」不是一个整数坐标。")));
  EXPECT_EQ(teleport_to_coords(f.room, f.player(a)->entity_id, "1 2"),
            std::unexpected(std::string("用法：tp <x> <y> <z>（也能写 ~ / ~3），例如 tp 10 64 -5")));
  EXPECT_EQ(teleport_to_coords(f.room, 999, "1 2 3"), std::unexpected(std::string("要传送的那个人已经不在了。")));
  // A relative offset beyond the i32 range stops at its limit instead of wrapping.
  f.entity(a)->pos = start;
  // The player stands in cell 3, so the sum would be 2147483650; the result stays at 2147483647.
  EXPECT_EQ(tp(true, "~2147483647 1 1"), (Lines{"传送到 (2147483647, 1, 1)。"}));
}

TEST_F(Teleport, TheMovedPlayerIsToldAndItsNextMoveIsJudgedFromThere) {
  const std::uint32_t entity = f.player(a)->entity_id;
  // A velocity other than zero, so that the zero expected after the teleport shows it was really
  // reset.
  f.entity(a)->vel = Vec3{1, 2, 3};
  EXPECT_EQ(tp(true, "100 30 100"), (Lines{"传送到 (100, 30, 100)。"}));
  EXPECT_EQ(f.entity(a)->vel, (Vec3{0, 0, 0}));
  EXPECT_FALSE(f.room.world.fall_start.contains(entity));
  // last_pos has to move along with the entity. Were it left at the old place, the next move would
  // be measured over the whole teleport distance.
  EXPECT_EQ(f.player(a)->last_pos, (Vec3{100.5F, 30.0F, 100.5F}));
  EXPECT_TRUE(f.room.changed_entities.contains(entity));
  EXPECT_TRUE(chats(f.take(a)).empty());  // it moved itself

  // The next ordinary move from the new place is accepted.
  handle_move(f.room, a, msg::MoveEntity{.id = entity, .pos = {101.0F, 30.0F, 100.5F}, .vel = {}, .yaw = 0,
                                         .pitch = 0, .hp = 20, .on_ground = true, .in_water = false});
  // The move goes half a block, from x = 100.5 to 101.0, so a refusal here would mean that it was
  // judged from somewhere other than the teleport's target.
  EXPECT_TRUE(only<msg::Deny>(f.take(a)).empty());
  EXPECT_EQ(f.entity(a)->pos, (Vec3{101.0F, 30.0F, 100.5F}));
}

TEST_F(Teleport, PlayerForms) {
  // The letter is repeated in the reply as it was typed, "B" included. The coordinates shown here
  // are cut toward zero, so b at x = -4.5 reads -4, whereas the coordinate form above prints the
  // floor, -5, for the same fraction. A shared formatting routine would change one of the two
  // texts.
  const struct {
    bool from_player;
    std::string args;
    std::string reply;
    char moved;  // 0: nobody
  } cases[] = {
      {true, "b", "传送到「b」身边（-4, 80, 10）。", 'a'},
      {true, "B", "传送到「B」身边（-4, 80, 10）。", 'a'},
      {true, "b a", "传送到「a」身边（3, 70, -4）。", 'b'},
      {false, "b a", "传送到「a」身边（3, 70, -4）。", 'b'},
      {false, "b 1 2 3", "传送到 (1, 2, 3)。", 'b'},
      {true, "z", "「z」这一位不在屋里。", 0},
      {true, "z a", "「z」这一位不在屋里。", 0},
      {true, "b q", "「q」这一位不在屋里。", 0},
      {false, "b", "控制台 tp 要写清楚给谁：tp a 10 64 -5", 0},
      {false, "1 2 3", "控制台 tp 要写清楚给谁：tp a 10 64 -5", 0},
      {false, "", "用法：tp [谁] <x y z | ~ ~ ~ | 玩家>（控制台要写清楚给谁）", 0},
  };
  const Vec3 start_a = f.entity(a)->pos;
  const Vec3 start_b = f.entity(b)->pos;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.args);
    // Both players go back and the queues are emptied, because a case may move either one and the
    // chat check must see only its own messages.
    f.entity(a)->pos = start_a;
    f.entity(b)->pos = start_b;
    f.clear_queues();
    EXPECT_EQ(tp(test.from_player, test.args), (Lines{test.reply}));
    EXPECT_EQ(f.entity(a)->pos != start_a, test.moved == 'a');
    EXPECT_EQ(f.entity(b)->pos != start_b, test.moved == 'b');
    // A player moved by someone else, or from the console, hears where it went.
    const bool told = test.moved == 'b';
    EXPECT_EQ(chats(f.take(b)), told ? Lines{test.reply} : Lines{});
  }
}

TEST_F(Teleport, FreeSpotSearch) {
  // A player needs two free cells. From 99 the upper one, 100, is solid and so is everything above
  // it, hence no result; from 98 the cells 98 and 99 are both free.
  for (std::int32_t y = 100; y <= 127; ++y) set_block(f.room.world, 0, y, 0, kBlockStone, 0);
  set_block(f.room.world, 1, 125, 1, kBlockStone, 0);
  // Cell 99 is free but 100 is not: the search goes on up and finds nothing under 126.
  EXPECT_FALSE(find_free_spot(f.room, 0, 99, 0).has_value());
  EXPECT_EQ(find_free_spot(f.room, 0, 98, 0), (Vec3{0.5F, 98.0F, 0.5F}));
  // Never above 126, and 126 needs 127 free too.
  EXPECT_EQ(find_free_spot(f.room, 1, 124, 1), (Vec3{1.5F, 126.0F, 1.5F}));
  EXPECT_FALSE(find_free_spot(f.room, 5, 127, 5).has_value());
  // Columns nobody loaded read as air.
  EXPECT_EQ(find_free_spot(f.room, -1000, 5, 7000), (Vec3{-999.5F, 5.0F, 7000.5F}));
}

// ---- Console ----

// A ServerApp with the room of a fixture, for the console's words.
struct ConsoleFixture {
  // `setup` adds the fixture's players before the room moves into the app.
  explicit ConsoleFixture(void (*setup)(RoomFixture&) = nullptr, std::size_t seats = kMaxSeats) : f(seats) {
    // The players have to be added before the move. Afterwards f.room is a moved-from object, so
    // tests must reach the room and its players through `app`, as take() does.
    if (setup != nullptr) setup(f);
    app.room = std::move(f.room);
  }
  Lines run(std::string_view line) { return console_command(app, line); }
  std::vector<Message> take(std::uint32_t id) { return test::take_queued(app.room, id); }
  RoomFixture f;
  ServerApp app;
};

TEST(Console, RepliesWithNobodyOnline) {
  const std::string help =
      "命令：\n  help                看这一页\n  ip                  再打一遍本机地址和端口（朋友填的那个）";
  // The first word is matched without regard to case and decides alone whether the command is
  // known. For `max`, 0 and 27 are numbers out of range and get the range text, while "-1", "+"
  // and a value beyond 64 bits do not parse and get the usage.
  const struct {
    std::string line;
    Lines reply;
  } cases[] = {
      {"", {}},
      {"list", {"现在没人（就你一个服在跑）。", "位置：0/26 已排，还剩 26 个（a~z 排满就满员）"}},
      {"ONLINE", {"现在没人（就你一个服在跑）。", "位置：0/26 已排，还剩 26 个（a~z 排满就满员）"}},
      {"slots",
       {"位置名册（26 个字母位）：", " a. b. c. d. e. f. g. h. i. j. k. l. m. n. o. p. q. r. s. t. u.",
        " v. w. x. y. z.", "（* = 坐着人，. = 空位；权限看 list）"}},
      {"Hello there", {"不认识的命令「hello」，输入 help 看有哪些。"}},
      {"踢 b", {"不认识的命令「踢」，输入 help 看有哪些。"}},
      {"history a", {"不认识的命令「history」，输入 help 看有哪些。"}},
      {"snowball", {"不认识的命令「snowball」，输入 help 看有哪些。"}},
      // The chat's moderation lists stay in the chat, though the console help names them.
      {"banlist", {"不认识的命令「banlist」，输入 help 看有哪些。"}},
      {"mute a", {"不认识的命令「mute」，输入 help 看有哪些。"}},
      {"解禁 a", {"不认识的命令「解禁」，输入 help 看有哪些。"}},
      {"kick", {"用法：kick 字母"}},
      {"kick b", {"「b」现在不在线。list 看看都有谁。"}},
      {"say", {"say 后面要跟话。"}},
      {"say 大家好", {"已经广播：服务器：大家好"}},
      {"max 0", {"人数上限只能在 1~26 之间（a~z 一共就 26 个字母）。"}},
      {"max 27", {"人数上限只能在 1~26 之间（a~z 一共就 26 个字母）。"}},
      {"max -1", {"用法：max 1~26"}},
      {"max +", {"用法：max 1~26"}},
      {"max", {"用法：max 1~26"}},
      {"max 99999999999999999999", {"用法：max 1~26"}},
      {"capacity 26", {"位置数改成 26 个（用满 a~z）。"}},
      {"stats", {"跑了 0 刻（约 0 秒）· 在线 0 · 累计进来 0 位 · 被挡 0 次 · 世界实体 0 · 改动区块 0"}},
      {"give 石头", {"控制台 give 要写清楚给谁：give b 石头 64"}},
      {"GIVE b 石头 2", {"「b」这一位不在屋里。"}},
      {"tp 1 2 3", {"控制台 tp 要写清楚给谁：tp a 10 64 -5"}},
      {"传送 a b", {"「a」这一位不在屋里。"}},
      {"clear", {"用法：clear [字母]"}},
      {"清空 c", {"「c」这一位不在屋里。"}},
      {"weather", {"用法：weather 晴|雨|雷|雪|自动"}},
      {"天气 雪", {"天气定在雪（一直下，直到有人 weather 自动）。"}},
      {"time", {"用法：time 白天|正午|夜晚|午夜|<刻>|+<刻>"}},
      {"TIME Noon", {"时间定在第 1 天第 6000 刻（白天）。"}},
      {"stop", {"没开存盘，世界直接丢掉。", "关服（BRELK 服务器）"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.line);
    // A fresh app for each line, since several of them change the room: the time, the weather and
    // the stop request would otherwise leak into later cases.
    ConsoleFixture c;
    EXPECT_EQ(c.run(test.line), test.reply);
    EXPECT_EQ(c.app.room.stop_request, test.line == "stop");
  }
  ConsoleFixture c;
  const Lines shown = c.run("帮助");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].starts_with(help));
  EXPECT_TRUE(shown[0].ends_with("\n  stop                存盘关服"));
  // The help is one string with line breaks inside, not one reply entry per line. 22 breaks mean
  // 23 lines, so adding or removing a help line means changing this number.
  EXPECT_EQ(std::count(shown[0].begin(), shown[0].end(), '\n'), 22);
  EXPECT_EQ(c.run("?"), shown);
  EXPECT_EQ(c.run("help me"), shown);
}

TEST(Console, PasswordIsSetClearedAndNeverShown) {
  const std::string set_reply =
      "密码设好了（这里不显示）。客户端连的时候要在「密码」那一格填它；已经进来的人不受影响（密码只在进门那一下查）。";
  // The limit is 64 bytes of UTF-8, not 64 characters. 22 Chinese characters of 3 bytes each make
  // 66 and are refused; 21 of them and one "p" make 63 + 1 = 64 and just fit.
  const std::string sixty_four(64, 'p');
  const std::string chinese_22 = "密码密码密码密码密码密码密码密码密码密码密码";  // 22 characters, 66 bytes
  const std::string chinese_64 = "密码密码密码密码密码密码密码密码密码密码密p";   // 22 characters, 64 bytes
  ConsoleFixture c;
  // The steps build on each other in one app: a refused password leaves the stored one as it was,
  // a new one replaces the old, and the bare word clears it. Blanks around the password are
  // dropped, but the one inside "open sesame" is kept.
  const struct {
    std::string line;
    std::string reply;
    std::string password;
  } steps[] = {
      {"password", "本来就没设密码。", ""},
      {"password " + sixty_four + "q", "密码太长了，最多 64 字节（现在是 65 字节）。", ""},
      {"PASS " + chinese_22, "密码太长了，最多 64 字节（现在是 66 字节）。", ""},
      {"password " + chinese_64, set_reply, chinese_64},
      {"password " + sixty_four, set_reply, sixty_four},
      {"pass  open sesame ", set_reply, "open sesame"},
      {"password", "密码已经取消 —— 现在谁都能进（还是会每人排一个字母位）。", ""},
      {"password", "本来就没设密码。", ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    EXPECT_EQ(c.run(step.line), (Lines{step.reply}));
    EXPECT_EQ(c.app.room.password, step.password);
  }
  // Neither the password nor the fact that it changed may end up in the admin records.
  EXPECT_TRUE(c.app.room.admin_log.empty());
}

TEST(Console, PlayersKicksListAndSeats) {
  // The lambda captures nothing, which is what lets it convert to the plain function pointer the
  // fixture takes. It cannot hand the ids out, so they are written as constants below. The third
  // player takes seat e and leaves c and d free in between.
  ConsoleFixture c([](RoomFixture& f) {
    f.add({.perms = kPermsAll | kPermAdmin});
    f.add({.perms = kPermBuild});
    f.add({.seat = 'e'});
  });
  const std::uint32_t a = 1;
  const std::uint32_t b = 2;
  EXPECT_EQ(c.run("list"), (Lines{"在线 3 位：", "    a  实体 1  挖放·合成·说话·睡觉·管理", "    b  实体 2  挖放", "    e  实体 3  全部",
                                  "位置：3/26 已排，还剩 23 个（a~z 排满就满员）"}));
  EXPECT_EQ(c.run("slots")[1], " a* b* c. d. e* f. g. h. i. j. k. l. m. n. o. p. q. r. s. t. u.");

  // Shrinking below the players online warns; a seat still held is never offered again.
  EXPECT_EQ(c.run("max 2"), (Lines{"位置数改成 2 个（后面多出来的字母暂时不用）。",
                                  "注意：在线人数已经超过了新的位置数，新的人进不来，等谁退了再腾位。"}));
  // The new limit has to reach both the configuration and the running room; one without the other
  // would leave the two in disagreement.
  EXPECT_EQ(c.app.config.capacity, 2u);
  EXPECT_EQ(c.app.room.capacity, 2u);
  EXPECT_EQ(c.run("max 10"), (Lines{"位置数改成 10 个（后面多出来的字母暂时不用）。"}));
  EXPECT_EQ(c.run("slots")[1], " a* b* c. d. e* f. g. h. i. j.");

  // The kick works at once for the console: the second attempt below already finds nobody. Unlike
  // the recorded chat words it leaves neither an admin record nor an undo.
  EXPECT_EQ(c.run("KICK B"), (Lines{"请出去了 1 条连接（B）。"}));
  const auto kicks = only<msg::Kick>(c.take(b));
  ASSERT_EQ(kicks.size(), 1u);
  EXPECT_EQ(kicks[0].reason, "房主在控制台里请你出去");
  EXPECT_EQ(c.run("kick b"), (Lines{"「b」现在不在线。list 看看都有谁。"}));
  EXPECT_TRUE(c.app.room.admin_log.empty());
  EXPECT_FALSE(c.app.room.undo.has_value());

  EXPECT_EQ(c.run("say  嗨 "), (Lines{"已经广播：服务器：嗨"}));
  const auto said = only<msg::Chat>(c.take(a));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].text, "服务器：嗨");
  // Two players are online after the kick, yet the world still counts three entities: leaving the
  // player list and leaving the world are separate steps.
  EXPECT_EQ(c.run("stats"), (Lines{"跑了 0 刻（约 0 秒）· 在线 2 · 累计进来 0 位 · 被挡 0 次 · 世界实体 3 · 改动区块 0"}));
  // At 20 ticks a second, 400 ticks are the 20 seconds in the reply.
  c.app.room.loop_tick_counter = 400;
  EXPECT_TRUE(c.run("stats")[0].starts_with("跑了 400 刻（约 20 秒）"));

  // Forwarded commands reach the players.
  EXPECT_EQ(c.run("give a 石头 2"), (Lines{"给了 a 石头 ×2。"}));
  EXPECT_EQ(c.app.room.players.at(a).inventory.s[0], (Stack{kBlockStone, 2, 0}));
  EXPECT_EQ(c.run("tp a 1 2 3"), (Lines{"传送到 (1, 2, 3)。"}));
  EXPECT_EQ(chats(c.take(a)), (Lines{"传送到 (1, 2, 3)。"}));
}

TEST(Console, PermLettersValuesAndEdits) {
  const std::string not_understood =
      "权限「{}」看不懂。可写：全部 / 无 / build,craft,chat,sleep（或中文 挖放,合成,说话,睡觉），也可以 +挖放 -说话。";
  const std::string here = "（当场生效，已经给他发了一句提示）";
  const std::string away = "（这位现在不在，等他进来就是这个待遇）";
  // The values are sums of bits. b starts with the four ordinary rights, 15; admin adds 16 and
  // gives 31; taking away chat, 4, leaves 27, and adding sleep again changes nothing. A value
  // without signs replaces the whole set, so "all" is 15 and drops admin. Signed and unsigned
  // words may not be mixed, and a refused edit leaves the stored value as it was.
  const struct {
    std::string line;
    std::string reply;
    std::optional<Perms> stored_b;  // what the map holds for b afterwards
  } steps[] = {
      {"perm", "用法：perm 字母 全部|无|挖放,合成,说话,睡觉  （或 +挖放 / -说话 这样加减）", std::nullopt},
      {"perm b", "用法：perm 字母 值", std::nullopt},
      {"perm b +管理", "b 的权限现在是：挖放·合成·说话·睡觉·管理。" + here, 31},
      {"perm B -说话,+睡觉", "b 的权限现在是：挖放·合成·睡觉·管理。" + here, 27},
      {"perm b 管理", "b 的权限现在是：管理。" + here, 16},
      {"PERMS b all", "b 的权限现在是：全部。" + here, 15},
      {"perm b fly", fill(not_understood, {"fly"}), 15},
      {"perm b +说话,管理", fill(not_understood, {"+说话,管理"}), 15},
      {"perm b +fly", fill(not_understood, {"+fly"}), 15},
      {"perm b 无", "b 的权限现在是：什么都不能干。" + here, 0},
      {"perm c 挖放 说话", "c 的权限现在是：挖放·说话。" + away, 0},
      {"perm z 全部", "「z」超出了这台服务器的位置数（只有前 10 个字母）。要给它也得先 max 26。", 0},
      {"perm bb 全部", "名字得是 a~z 里的一个字母（服务器只排字母）。你写的是「bb」。", 0},
      {"perm 1 全部", "名字得是 a~z 里的一个字母（服务器只排字母）。你写的是「1」。", 0},
  };
  // Ten seats, a to j, make the difference between c, a valid letter with nobody on it whose
  // rights are stored for later, and z, which lies beyond the seats and is refused.
  ConsoleFixture c(
      [](RoomFixture& f) {
        f.add();
        f.add();
      },
      10);
  ServerApp& app = c.app;
  const std::uint32_t b = 2;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    EXPECT_EQ(console_command(app, step.line), (Lines{step.reply}));
    const auto stored = app.room.perm_map.find("b");
    // A letter without an entry is not the same as an entry of 0: the first is nullopt, the second
    // means that every right was taken away.
    EXPECT_EQ(stored == app.room.perm_map.end() ? std::nullopt : std::optional<Perms>(stored->second), step.stored_b);
    if (step.stored_b) {
      // The map and the player online must agree after each step, or the change would take effect
      // only at the next join.
      EXPECT_EQ(app.room.players.at(b).perms, *step.stored_b);
    }
  }
  EXPECT_EQ(app.room.perm_map.at("c"), kPermBuild | kPermChat);
  EXPECT_TRUE(app.room.admin_log.empty());
}

TEST(Console, StopSavesFirstAndStillStopsWhenTheSaveFails) {
  testing::TempDir dir;
  ConsoleFixture c;
  // A save path under a regular file cannot be written.
  const std::filesystem::path blocker = dir.path() / "file";
  // The blocker is a regular file, so the system refuses any path that uses it as a directory.
  // This makes the save fail without relying on permissions.
  testing::write_all(blocker, "x");
  c.app.config.save = blocker / "world.qvsv";
  // The save's outcome comes first and the shutdown line second; the stop request is set even
  // though the save failed.
  const Lines stopped = c.run("exit");
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_TRUE(stopped[0].starts_with("存到 ")) << stopped[0];
  EXPECT_EQ(stopped[1], "关服（BRELK 服务器）");
  EXPECT_TRUE(c.app.room.stop_request);

  ConsoleFixture ok;
  ok.app.config.save = dir.path() / "world.qvsv";
  const Lines saved = ok.run("quit");
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0], ok.app.room.last_save_text);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "world.qvsv"));
  EXPECT_TRUE(ok.app.room.stop_request);
}

TEST(Console, UnchangedBansLeaveTheConfigurationFileAlone) {
  testing::TempDir dir;
  ConsoleFixture c;
  // With a path set, an unwanted write would create the file in the empty directory, so its
  // absence is the proof.
  c.app.room.config_path = dir.path() / "server.cfg";
  // Neither a refused ban nor a refused unban changes the list, so nothing is written.
  (void)c.run("unban nobody");
  (void)c.run("ban");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "server.cfg"));
}

}  // namespace
}  // namespace brelk
