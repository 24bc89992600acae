// The moderation commands in process: kicks and bans with the configuration text they
// leave, mutes, permissions, history, the audit export and undo.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/admin.h"
#include "platform/clock.h"
#include "support/files.h"
#include "support/room_fixture.h"
#include "support/server_process.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;
using test::FakePlayer;
using test::only;
using test::RoomFixture;
using Lines = std::vector<std::string>;

// Calls the moderation commands directly on a Room and compares the reply lines, the state left in
// the room and the single undo record. A successful ban, mute or permission change replaces that
// record, a successful kick clears it, and a refusal must leave it as it was, so several tests
// seed it first. The history and audit tests work on the room's log, whose texts and times sit in
// two parallel containers filled by hand. The undo test runs its commands one after another on one
// room, so its steps depend on their order.
const std::string kSeventy = std::string(70, 'x');

// Ban forms on an empty list with nobody online: the reply, the entry and the entry's line
// in `banned=`, which must read back as the same entry.
TEST(AdminBan, FormsAndTheirConfigurationText) {
  struct Case {
    std::string args;
    std::string reply;
    BanEntry entry;
    std::string text;
  };
  // Minutes are stored as ticks at 1200 a minute, so 30 gives 36000 and the longest ban, 525600,
  // gives 630720000. A second word that is no accepted number starts the reason instead: -30 does,
  // and so does 4294967296, which is 2^32. Zero minutes means permanent. The stored name is
  // lower-cased while the reply keeps the typed form, separators inside a reason become spaces,
  // and a reason of 70 characters is cut to 60.
  const Case cases[] = {
      {"b", "封了「b」，永久；他再进来会被挡在门外。", {"b", "", std::nullopt, std::nullopt}, "b"},
      {"b 30 刷屏", "封了「b」，30 分钟，理由：刷屏；他再进来会被挡在门外。", {"b", "刷屏", std::nullopt, 36000},
       "b|刷屏|36000"},
      {"b 刷屏", "封了「b」，永久，理由：刷屏；他再进来会被挡在门外。", {"b", "刷屏", std::nullopt, std::nullopt},
       "b|刷屏"},
      {"b 525600", "封了「b」，525600 分钟；他再进来会被挡在门外。", {"b", "", std::nullopt, 630720000},
       "b||630720000"},
      {"b 0 x", "封了「b」，永久，理由：x；他再进来会被挡在门外。", {"b", "x", std::nullopt, std::nullopt}, "b|x"},
      {"b +30", "封了「b」，30 分钟；他再进来会被挡在门外。", {"b", "", std::nullopt, 36000}, "b||36000"},
      {"b -30 坏", "封了「b」，永久，理由：-30 坏；他再进来会被挡在门外。", {"b", "-30 坏", std::nullopt, std::nullopt},
       "b|-30 坏"},
      {"b 4294967296", "封了「b」，永久，理由：4294967296；他再进来会被挡在门外。",
       {"b", "4294967296", std::nullopt, std::nullopt}, "b|4294967296"},
      {"Bob\u30002  a|b,c;d", "封了「Bob」，2 分钟，理由：a b c d；他再进来会被挡在门外。",
       {"bob", "a b c d", std::nullopt, 2400}, "bob|a b c d|2400"},
      {"b 1 " + kSeventy, "封了「b」，1 分钟，理由：" + kSeventy.substr(0, 60) + "；他再进来会被挡在门外。",
       {"b", kSeventy.substr(0, 60), std::nullopt, 1200}, "b|" + kSeventy.substr(0, 60) + "|1200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // A fresh room for each case keeps the list empty, so each ban is a new one and its undo
    // record has no earlier entry.
    RoomFixture f;
    EXPECT_EQ(admin_ban(f.room, c.args), Lines{c.reply});
    ASSERT_EQ(f.room.bans.entries(), std::vector{c.entry});
    EXPECT_EQ(format_ban_entry(f.room.bans[0]), c.text);
    // Reading the text back must give an equal entry, since this text is how a ban outlives the
    // process. The empty middle field in b||36000 keeps the ticks in third place when there is no
    // reason.
    EXPECT_EQ(parse_ban_entry(c.text), c.entry);
    EXPECT_EQ(f.room.undo, UndoRecord(UndoBan{c.entry.name, std::nullopt}));
  }
}

TEST(AdminBan, RefusalsChangeNothing) {
  struct Case {
    std::string args;
    std::string reply;
  };
  // The semicolon is refused in a name along with the two separators that the reply lists. 525601
  // is one minute over the limit and is refused, whereas a number too large to be read at all
  // would become a reason. The host is recognised in any letter case, with or without a duration.
  const Case cases[] = {
      {"", "用法：ban <字母或名字> [分钟] [理由]，例如 ban b 30 刷屏"},
      {"a,b", "名字里不能有「|」或「,」，那是配置文件的分隔符。"},
      {"a|b 30", "名字里不能有「|」或「,」，那是配置文件的分隔符。"},
      {"a;b", "名字里不能有「|」或「,」，那是配置文件的分隔符。"},
      {"b 525601", "封太久了：最多 525600 分钟，永久就直接写 ban b。"},
      {"BOSS 5", "封不了房主自己。"},
      {"boss", "封不了房主自己。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    RoomFixture f;
    f.room.host_name = "Boss";
    // A record is planted beforehand, so a refused ban that cleared or replaced it would be
    // noticed.
    f.room.undo = UndoSnowball{true};
    EXPECT_EQ(admin_ban(f.room, c.args), Lines{c.reply});
    EXPECT_TRUE(f.room.bans.empty());
    EXPECT_EQ(f.room.undo, UndoRecord(UndoSnowball{true}));
  }
}

TEST(AdminBan, AnOnlinePlayerIsKickedAndItsAddressKept) {
  RoomFixture f;
  f.add();
  const std::uint32_t b = f.add();
  EXPECT_EQ(admin_ban(f.room, "B 10 骂人"), Lines{"封了「B」，10 分钟，理由：骂人；并把他请出了房间。"});
  // The address comes from the player's connection, which is why only a ban of somebody online has
  // one here; 10 minutes are 12000 ticks.
  const BanEntry first{"b", "骂人", "127.0.0.1", 12000};
  EXPECT_EQ(f.room.bans.entries(), std::vector{first});
  // The reason sent to the client also names the duration and the cause.
  EXPECT_EQ(only<msg::Kick>(f.take(b)), std::vector{msg::Kick{"你被这台服务器封了（10 分钟）：骂人"}});
  EXPECT_EQ(find_ban_by_address(f.room.bans, "127.0.0.1"), first);

  // Banning again with the same settings answers the changed line and keeps the address of
  // the player that is gone; the undo record holds the identical entry from before.
  EXPECT_EQ(admin_ban(f.room, "b 10 骂人"), Lines{"「b」的封禁改成了10 分钟，理由：骂人。"});
  EXPECT_EQ(f.room.bans.entries(), std::vector{first});
  EXPECT_EQ(f.room.undo, UndoRecord(UndoBan{"b", first}));

  // A change in place keeps the entry's position.
  ASSERT_TRUE(add_ban(f.room.bans, "c", "", false, 0, ""));
  EXPECT_EQ(admin_ban(f.room, "b 0"), Lines{"「b」的封禁改成了永久。"});
  ASSERT_EQ(f.room.bans.size(), 2u);
  // The new settings replace the old ones completely: with no reason given, the earlier one is
  // gone. The address alone is carried over from the old entry.
  EXPECT_EQ(f.room.bans[0], (BanEntry{"b", "", "127.0.0.1", std::nullopt}));
  EXPECT_EQ(f.room.bans[1].name, "c");
}

TEST(AdminBan, ChangingTheBanOfAnOnlinePlayerKicksIt) {
  RoomFixture f;
  const std::uint32_t a = f.add();
  // This entry has no address, as if the ban had been written while the player was away.
  ASSERT_TRUE(add_ban(f.room.bans, "a", "old", false, 0, ""));
  EXPECT_EQ(admin_ban(f.room, "a 5"), Lines{"「a」的封禁改成了5 分钟；并把他请出了房间。"});
  EXPECT_EQ(only<msg::Kick>(f.take(a)), std::vector{msg::Kick{"你被这台服务器封了（5 分钟）"}});
  // The ban being changed now gains the address of the connected player, loses the reason "old"
  // and lasts 5 minutes, which is 6000 ticks.
  EXPECT_EQ(f.room.bans[0], (BanEntry{"a", "", "127.0.0.1", 6000}));
}

TEST(AdminBan, UnbanAndTheList) {
  RoomFixture f;
  EXPECT_EQ(ban_list_lines(f.room.bans), Lines{"黑名单是空的。"});
  EXPECT_EQ(admin_unban(f.room, ""), Lines{"用法：unban <字母或名字>"});
  EXPECT_EQ(admin_unban(f.room, "b"), Lines{"「b」本来就不在黑名单里。"});
  // A refused unban must not create an undo record.
  EXPECT_EQ(f.room.undo, std::nullopt);

  ASSERT_TRUE(add_ban(f.room.bans, "b", "", false, 0, ""));
  // With the flag true the ticks count. The list shows whole minutes rounded up: 1300 ticks are a
  // little over one minute and appear as 2, so a ban that is still running is not shown with 0
  // minutes left.
  ASSERT_TRUE(add_ban(f.room.bans, "c", "刷屏", true, 1300, "10.0.0.5"));
  EXPECT_EQ(ban_list_lines(f.room.bans),
            (Lines{"黑名单上 2 位：", "· b：永久", "· c：还剩 2 分钟，理由：刷屏，地址：10.0.0.5"}));

  // Copied before the unban removes the entry, because the undo record has to hold the whole entry
  // with its remaining ticks and address.
  const BanEntry c = f.room.bans[1];
  EXPECT_EQ(admin_unban(f.room, "C"), Lines{"给「C」解封了，下一次握手就放行。"});
  EXPECT_FALSE(is_banned(f.room.bans, "c"));
  EXPECT_EQ(f.room.undo, UndoRecord(UndoBan{"c", c}));
}

TEST(AdminKick, FormsAndTheUndoRecord) {
  RoomFixture f;
  f.room.host_name = "Boss";
  f.add();
  const std::uint32_t b = f.add();
  // A kick cannot be undone. The planted record shows that refused kicks keep it and that the
  // successful one below drops it, so a later undo does not take back something older than the
  // kick.
  f.room.undo = UndoSnowball{false};
  EXPECT_EQ(admin_kick(f.room, ""), Lines{"用法：kick <字母>，例如 kick b"});
  EXPECT_EQ(admin_kick(f.room, "BOSS"), Lines{"踢不了房主自己。"});
  EXPECT_EQ(admin_kick(f.room, "z"), Lines{"「z」这一位不在屋里。"});
  EXPECT_EQ(admin_kick(f.room, "B"), Lines{"「B」这一位不在屋里。"}) << "the word is not lower-cased";
  EXPECT_EQ(f.room.undo, UndoRecord(UndoSnowball{false}));
  // Words after the letter are ignored.
  EXPECT_EQ(admin_kick(f.room, "b 其余不算"), Lines{"把「b」请出去了。"});
  EXPECT_EQ(only<msg::Kick>(f.take(b)), std::vector{msg::Kick{"房主在控制台里请你出去"}});
  EXPECT_EQ(f.room.undo, std::nullopt);
}

TEST(AdminMute, MuteAndUnmute) {
  RoomFixture f;
  f.room.host_name = "Boss";
  EXPECT_EQ(admin_mute(f.room, ""), Lines{"用法：mute <字母或名字>，例如 mute b"});
  EXPECT_EQ(admin_unmute(f.room, ""), Lines{"用法：unmute <字母或名字>"});
  EXPECT_EQ(admin_mute(f.room, "bOSS"), Lines{"禁言不了房主自己。"});
  EXPECT_EQ(admin_unmute(f.room, "boss"), Lines{"「boss」本来就没被禁言。"});

  EXPECT_EQ(admin_mute(f.room, "B"), Lines{"把「B」禁言了：他能看能玩，就是说的话没人看得见。"});
  // The list holds the lower-cased name, while the reply and the undo record keep the form that
  // was typed.
  EXPECT_EQ(f.room.mutes, Lines{"b"});
  EXPECT_TRUE(is_muted(f.room.mutes, "b"));
  // The lookup drops surrounding spaces, the ideographic one included, and ignores case, so it
  // finds the stored b.
  EXPECT_TRUE(is_muted(f.room.mutes, " B\u3000"));
  // The flag tells whether the name was muted before the command: false here, and true after the
  // unmute further down.
  EXPECT_EQ(f.room.undo, UndoRecord(UndoMute{"B", false}));
  EXPECT_EQ(admin_mute(f.room, "b"), Lines{"「b」本来就禁着。"});
  EXPECT_EQ(f.room.undo, UndoRecord(UndoMute{"B", false})) << "a refused mute keeps the record";
  EXPECT_EQ(f.room.mutes, Lines{"b"});

  EXPECT_EQ(admin_unmute(f.room, "c"), Lines{"「c」本来就没被禁言。"});
  EXPECT_EQ(f.room.undo, UndoRecord(UndoMute{"B", false}));
  EXPECT_EQ(admin_unmute(f.room, "b"), Lines{"给「b」解禁了，下一条消息就能出声。"});
  EXPECT_TRUE(f.room.mutes.empty());
  EXPECT_EQ(f.room.undo, UndoRecord(UndoMute{"b", true}));

  // A name that is empty once its spaces are removed can be neither muted nor found in the list.
  EXPECT_FALSE(mute_name(f.room, " \u3000"));
  EXPECT_FALSE(unmute_name(f.room, ""));
  EXPECT_FALSE(is_muted(f.room.mutes, ""));
}

TEST(AdminPerm, PresetsTextsAndTheCycle) {
  struct Case {
    std::string args;
    std::string reply;
    Perms stored;  // under the exact name, with b's default of 15 before each case
    std::string name;
  };
  // In these bits build is 1, chat is 4 and admin is 16, and the four ordinary rights together
  // make 15. Without a value the command moves to the next preset, here from 15 to 31. Only the
  // first word after the name is read, so "build,chat" gives 5 but "build chat" gives 1.
  const Case cases[] = {
      {"b", "把「b」的权限改成了：挖放·合成·说话·睡觉·管理；他下次进来也照这个。", 31, "b"},
      {"b 访客", "把「b」的权限改成了：说话；他下次进来也照这个。", 4, "b"},
      {"b 会员", "把「b」的权限改成了：全部；他下次进来也照这个。", 15, "b"},
      {"b build,chat", "把「b」的权限改成了：挖放·说话；他下次进来也照这个。", 5, "b"},
      {"b build chat", "把「b」的权限改成了：挖放；他下次进来也照这个。", 1, "b"},
      {"b none", "把「b」的权限改成了：什么都不能干；他下次进来也照这个。", 0, "b"},
      {"B 管理", "把「B」的权限改成了：挖放·合成·说话·睡觉·管理；他下次进来也照这个。", 31, "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    RoomFixture f;
    EXPECT_EQ(admin_perm(f.room, c.args), Lines{c.reply});
    // The map key is the name exactly as typed: "B" gets its own entry and is not folded into "b".
    EXPECT_EQ(f.room.perm_map.at(c.name), c.stored);
    EXPECT_EQ(f.room.undo, UndoRecord(UndoPerm{c.name, kPermsAll}));
  }

  RoomFixture f;
  f.room.host_name = "Boss";
  EXPECT_EQ(admin_perm(f.room, ""), Lines{"用法：perm <字母或名字> [访客|会员|管理]"});
  EXPECT_EQ(admin_perm(f.room, "boss 管理"), Lines{"改不了房主自己的权限。"});
  EXPECT_EQ(admin_perm(f.room, "b fly"), Lines{"「fly」看不懂，写 访客 / 会员 / 管理。"});
  // The refusals must leave the map empty, and the cycle below depends on it, since it starts from
  // the default.
  EXPECT_TRUE(f.room.perm_map.empty());
  EXPECT_EQ(f.room.undo, std::nullopt);

  // The cycle from the default: 15 → 31 → 4 → 15; bits outside the presets start it again.
  for (const Perms next : {31, 4, 15}) {
    (void)admin_perm(f.room, "b");
    EXPECT_EQ(f.room.perm_map.at("b"), next);
  }
  f.room.perm_map["b"] = 5;
  (void)admin_perm(f.room, "b");
  EXPECT_EQ(f.room.perm_map.at("b"), 4);
}

TEST(AdminPerm, AJoinedPlayerGetsItsBitsAtOnce) {
  RoomFixture f;
  f.add();
  const std::uint32_t b = f.add();
  // Messages queued by the joins are thrown away, so the notice compared below comes from this
  // command.
  f.clear_queues();
  EXPECT_EQ(admin_perm(f.room, "b 管理"), Lines{"把「b」的权限改成了：挖放·合成·说话·睡觉·管理；他那边已经生效。"});
  // The rights are held both in the player and in its seat; the two must change together with the
  // stored map.
  EXPECT_EQ(f.player(b)->perms, 31);
  EXPECT_EQ(f.room.seats[1].perms, 31);
  EXPECT_EQ(only<msg::Deny>(f.take(b)), std::vector{msg::Deny{"房主把你这一位的权限改成了：挖放·合成·说话·睡觉·管理。"}});
}

// A fixed log for the history windows: one line per age, newest last.
struct AgedLine {
  std::uint64_t age;
  std::string text;
};

void fill_log(Room& room, std::uint64_t now, const std::vector<AgedLine>& lines) {
  for (const AgedLine& line : lines) {
    // The stamp is the same for each line because the windows are measured by admin_log_times
    // alone. The two containers must grow together, since a text and its time are matched by
    // position.
    room.admin_log.push_back("2026-01-01 00:00:00  " + line.text);
    room.admin_log_times.push_back(now - line.age);
  }
}

TEST(AdminHistory, MatchesWindowsAndTheLimit) {
  const std::uint64_t now = 1'800'000'000;
  Room room;
  fill_log(room, now,
           {{90000, "封了「b」，永久；他再进来会被挡在门外。"},
            {7200, "把「B」禁言了：他能看能玩，就是说的话没人看得见。"},
            {3600, "把「b」的权限改成了：全部；他下次进来也照这个。"},
            {3601, "把「bob」请出去了。"},
            {60, "把「c」请出去了。"},
            {0, "给「b」解封了，下一次握手就放行。"}});
  const auto texts = [&](std::optional<std::uint64_t> window, std::string_view name) {
    // The stamp has 19 characters and is followed by two spaces, so the text starts at offset 21.
    Lines got;
    for (const std::string& line : history_matches(room.admin_log, room.admin_log_times, now, window, name)) {
      got.push_back(line.substr(21));
    }
    return got;
  };
  // The name is searched in any letter case and as part of the line, so "b" finds "bob" too. The
  // results are the log read backwards, not a sort by time: the line of age 3601 stands later in
  // the log and therefore comes before the one of age 3600.
  EXPECT_EQ(texts(std::nullopt, "b"),
            (Lines{"给「b」解封了，下一次握手就放行。", "把「bob」请出去了。", "把「b」的权限改成了：全部；他下次进来也照这个。",
                   "把「B」禁言了：他能看能玩，就是说的话没人看得见。", "封了「b」，永久；他再进来会被挡在门外。"}));
  // The edge of the window is included: age 3600 is kept and age 3601 is dropped.
  EXPECT_EQ(texts(3600, "b"),
            (Lines{"给「b」解封了，下一次握手就放行。", "把「b」的权限改成了：全部；他下次进来也照这个。"}));
  EXPECT_EQ(texts(std::nullopt, "z"), Lines{});

  // Lines from after `now` have age 0; at most the ten newest matches come back.
  Room many;
  for (int i = 0; i < 12; ++i) {
    many.admin_log.push_back("x" + std::to_string(i));
    // These times lie in the future. A plain unsigned now - time would wrap to an enormous age and
    // push the lines out of the one-second window.
    many.admin_log_times.push_back(now + 5);
  }
  const Lines newest = history_matches(many.admin_log, many.admin_log_times, now, 1, "x");
  ASSERT_EQ(newest.size(), 10u);
  EXPECT_EQ(newest.front(), "x11");
  EXPECT_EQ(newest.back(), "x2");
}

TEST(AdminHistory, RepliesWindowWordsAndTotals) {
  // admin_history takes no time from its caller, so the log is built around the real clock. The
  // ages lie well inside or outside the windows tested, for example 3000 against 3600 seconds, so
  // a slow run does not move a line across an edge.
  const std::uint64_t now = unix_seconds_now();
  Room room;
  fill_log(room, now,
           {{200000, "封了「b」，永久；他再进来会被挡在门外。"},
            {5000, "把「b」禁言了：他能看能玩，就是说的话没人看得见。"},
            {3000, "把「b」的权限改成了：全部；他下次进来也照这个。"},
            {10, "把「b」请出去了。"},
            {5, "给「B」解封了，下一次握手就放行。"}});
  const auto history = [&](std::string_view args) { return admin_history(room, args); };
  EXPECT_EQ(history(""), Lines{"用法：history <字母或名字> [@1h/@1d/@今天]（只看不改，也不会记进记录）"});
  EXPECT_EQ(history("z"), Lines{"「z」没有任何管理记录。"});
  EXPECT_EQ(history("z @1h"), Lines{"「z」最近 1 小时 没有管理记录。"});

  const Lines all = history("B");
  // Seven lines: the header, the totals and the five records, newest first.
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0], "「B」最近 5 条管理记录：");
  EXPECT_EQ(all[1], "合计 5 条：封禁 2 · 禁言 1 · 权限 1 · 踢出 0 · 其他 1");
  EXPECT_EQ(all[2], room.admin_log[4]);
  EXPECT_EQ(all[6], room.admin_log[0]);

  struct Case {
    std::string args;
    std::string header;  // the first reply line
  };
  // 90 minutes are 5400 seconds and take in the line of age 5000, which one hour leaves out; three
  // days are 259200 seconds and reach the line of age 200000. 24h is reported as one day. A zero
  // amount, an unknown word or a bare @ sets no window. The saturated window is 2^64-1 seconds,
  // which divided by 60 gives the minutes shown.
  const Case cases[] = {
      {"b @1h", "「b」最近 1 小时 内的 3 条管理记录："},
      {"b @90m", "「b」最近 90 分钟 内的 4 条管理记录："},
      {"b @24h", "「b」最近 1 天 内的 4 条管理记录："},
      {"b @3D", "「b」最近 3 天 内的 5 条管理记录："},
      {"b @0h @x @ 其他", "「b」最近 5 条管理记录："},
      {"b @1d @1m", "「b」最近 1 分钟 内的 2 条管理记录："},  // a later window replaces an earlier one
      {"b @+2h", "「b」最近 2 小时 内的 4 条管理记录："},
      // A number of days whose seconds pass 64 bits saturates to a window that keeps all.
      {"b @18446744073709551615d", "「b」最近 307445734561825860 分钟 内的 5 条管理记录："},
      {"b @18446744073709551616d", "「b」最近 5 条管理记录："},  // not a number at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Lines reply = history(c.args);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], c.header);
  }

  // Today's window is the time since the last UTC midnight, at least one second.
  for (const char* word : {"b @今天", "b @TODAY"}) {
    const Lines today = history(word);
    ASSERT_FALSE(today.empty());
    // The length of the window depends on the time of day, so only the wording of a windowed
    // header is checked.
    EXPECT_NE(today[0].find("内的"), std::string::npos) << today[0];
  }
}

TEST(AdminAudit, CsvRules) {
  // A field is quoted even when it is empty, and a quote inside it is doubled.
  EXPECT_EQ(csv_field(""), "\"\"");
  EXPECT_EQ(csv_field("他说\"走\"了"), "\"他说\"\"走\"\"了\"");

  struct Case {
    std::string line;
    std::string row;
  };
  const Case cases[] = {
      {"2026-12-19 03:15:50  封了「b」，永久", "\"2026-12-19 03:15:50\",\"封了「b」，永久\""},
      {"2026-12-19 03:15:50  说\"好\"  再见", "\"2026-12-19 03:15:50\",\"说\"\"好\"\"  再见\""},
      {"0123456789  x", "\"0123456789\",\"x\""},    // the double space starts at offset 10
      {"012345678  x", "\"\",\"012345678  x\""},    // at 9: no time field
      {"ab  012345678901  x", "\"\",\"ab  012345678901  x\""},  // only the first double space counts
      {"no double space here", "\"\",\"no double space here\""},
  };
  std::deque<std::string> log;
  std::string expected = "\xEF\xBB\xBF时间,操作\n";
  EXPECT_EQ(audit_csv(log), expected);
  for (const Case& c : cases) {
    // The log grows from case to case, so the final comparison covers the order of the rows as
    // well as the split of each line.
    log.push_back(c.line);
    expected += c.row + "\n";
  }
  EXPECT_EQ(audit_csv(log), expected);
}

// The export writes into the working directory, so each test runs in a fresh one.
class AuditFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // The working directory belongs to the whole process, so the old one is kept and restored for
    // the tests that follow.
    fs::current_path(dir_.path());
  }
  // Runs before the members are destroyed, so the process has left dir_ by the time its destructor
  // runs.
  void TearDown() override { fs::current_path(old_cwd_); }

  testing::TempDir dir_;
  fs::path old_cwd_;
  Room room_;
};

TEST_F(AuditFiles, WritesTheDefaultFileAndReplacesAnEarlierExport) {
  // An empty log still produces a file with the byte order mark and the header row.
  EXPECT_EQ(admin_audit(room_, ""), Lines{"导出了 0 条管理记录到「brelk-audit.csv」（UTF-8 CSV，带表头）。"});
  EXPECT_EQ(testing::read_all("brelk-audit.csv"), "\xEF\xBB\xBF时间,操作\n");

  room_.admin_log = {"2026-12-19 03:15:50  封了「b」，永久", "2026-12-19 03:16:00  把「b」请出去了。"};
  // Spaces around the name are dropped. The file from the export above exists already and is
  // replaced rather than extended.
  EXPECT_EQ(admin_audit(room_, " brelk-audit.csv "),
            Lines{"导出了 2 条管理记录到「brelk-audit.csv」（UTF-8 CSV，带表头）。"});
  EXPECT_EQ(testing::read_all("brelk-audit.csv"), audit_csv(room_.admin_log));

  // An existing file without content may be overwritten too, unlike server.cfg in the next test,
  // which has content of its own.
  testing::write_all("empty.csv", "");
  EXPECT_EQ(admin_audit(room_, "empty.csv"), Lines{"导出了 2 条管理记录到「empty.csv」（UTF-8 CSV，带表头）。"});
  EXPECT_EQ(testing::read_all("empty.csv"), audit_csv(room_.admin_log));
}

TEST_F(AuditFiles, RefusesEverythingButAPlainNameHere) {
  const std::string outside = (dir_.path() / "outside.txt").string();
  testing::write_all(outside, "keep me");
  testing::write_all("server.cfg", "port=25566\n");
  // Following this link would overwrite a file outside the working directory; the check of
  // outside.txt below would show it.
  fs::create_symlink(outside, "link.csv");
  fs::create_directory("folder");
  room_.admin_log = {"2026-12-19 03:15:50  封了「b」，永久"};

  struct Case {
    std::string path;
    std::string reply;
  };
  const Case cases[] = {
      {"a/b", "写不进「a/b」：只能写当前目录里的文件名，不能带目录"},
      {"folder/x.csv", "写不进「folder/x.csv」：只能写当前目录里的文件名，不能带目录"},
      {outside, "写不进「" + outside + "」：只能写当前目录里的文件名，不能带目录"},
      {"..", "写不进「..」：那不是文件名"},
      {".", "写不进「.」：那不是文件名"},
      {"link.csv", "写不进「link.csv」：那是一个符号链接，不跟过去写"},
      {"folder", "写不进「folder」：那不是普通文件"},
      {"server.cfg", "写不进「server.cfg」：那里已经有别的文件，不覆盖"},
      {"a\x01.csv", "写不进「a\x01.csv」：文件名里有控制字符"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(admin_audit(room_, c.path), Lines{c.reply});
  }
  // Besides the replies, the disk must be unchanged: old contents kept, the link still a link, and
  // no directory created for "a/b".
  EXPECT_EQ(testing::read_all(outside), "keep me");
  EXPECT_EQ(testing::read_all("server.cfg"), "port=25566\n");
  EXPECT_TRUE(fs::is_symlink("link.csv"));
  EXPECT_TRUE(fs::is_empty("folder"));
  EXPECT_FALSE(fs::exists("a"));
}

TEST(AdminUndo, EachKind) {
  RoomFixture f;
  f.add();
  const std::uint32_t b = f.add();
  Room& room = f.room;
  const Lines nothing{"没有可以撤销的操作（踢人、改时间、刷东西撤不回来）。"};
  EXPECT_EQ(undo_last(room), nothing);

  // A new ban is taken back, and the record is used up.
  (void)admin_ban(room, "x");
  EXPECT_EQ(undo_last(room), Lines{"撤销了：把刚封的「x」放出来。"});
  EXPECT_FALSE(is_banned(room.bans, "x"));
  EXPECT_EQ(undo_last(room), nothing);

  // An unban comes back as it was at the unban, at the end of the list.
  (void)admin_ban(room, "x 30 刷屏");
  (void)admin_ban(room, "y");
  // One tick passes, so the remaining time becomes 35999. The undo has to bring back this value
  // and not the full 36000 of the original command.
  room.bans.count_down(room.released_bans);
  const BanEntry x = room.bans[0];
  ASSERT_EQ(x.ticks_left, 36000u - 1);
  (void)admin_unban(room, "X");
  EXPECT_EQ(undo_last(room), Lines{"撤销了：把「x」的封禁恢复成修改前的样子。"});
  ASSERT_EQ(room.bans.size(), 2u);
  // With x removed y moves to the front, so the restored entry is found at position 1.
  EXPECT_EQ(room.bans[1], x);
  EXPECT_EQ(find_ban(room.bans, "x"), x);

  // A changed ban goes back to the entry before the change.
  (void)admin_ban(room, "z");
  (void)admin_ban(room, "z 10");
  // Only the newest command is remembered: the undo returns z to its permanent ban and does not
  // lift it.
  EXPECT_EQ(undo_last(room), Lines{"撤销了：把「z」的封禁恢复成修改前的样子。"});
  EXPECT_EQ(find_ban(room.bans, "z"), (BanEntry{"z", "", std::nullopt, std::nullopt}));

  (void)admin_mute(room, "B");
  EXPECT_EQ(undo_last(room), Lines{"撤销了：给「B」解禁。"});
  EXPECT_FALSE(is_muted(room.mutes, "b"));
  (void)admin_mute(room, "b");
  (void)admin_unmute(room, "b");
  EXPECT_EQ(undo_last(room), Lines{"撤销了：又把「b」禁言回去。"});
  EXPECT_TRUE(is_muted(room.mutes, "b"));

  (void)admin_perm(room, "b 管理");
  f.clear_queues();
  // Undoing a permission change reaches a joined player at once and sends the same notice as the
  // change itself.
  EXPECT_EQ(undo_last(room), Lines{"撤销了：把「b」的权限恢复成 全部。他那边已经生效。"});
  EXPECT_EQ(f.player(b)->perms, kPermsAll);
  EXPECT_EQ(only<msg::Deny>(f.take(b)), std::vector{msg::Deny{"房主把你这一位的权限改成了：全部。"}});
  (void)admin_perm(room, "q 访客");
  // q had no stored rights, so the value to return to is the default.
  EXPECT_EQ(undo_last(room), Lines{"撤销了：把「q」的权限恢复成 全部。他下次进来也照这个。"});

  room.world.snowball_switch = false;
  // The record carries the earlier state of the switch and the undo sets it back. It is planted by
  // hand because the snowball command is not called here.
  room.undo = UndoSnowball{true};
  EXPECT_EQ(undo_last(room), Lines{"撤销了：打雪仗重新打开（雪球会推人）。"});
  EXPECT_TRUE(room.world.snowball_switch);
  room.undo = UndoSnowball{false};
  EXPECT_EQ(undo_last(room), Lines{"撤销了：打雪仗重新关掉。"});
  EXPECT_FALSE(room.world.snowball_switch);

  // A successful kick discards the record; a kick that finds nobody does not.
  (void)admin_ban(room, "w");
  (void)admin_kick(room, "nobody");
  EXPECT_EQ(undo_last(room), Lines{"撤销了：把刚封的「w」放出来。"});
  (void)admin_ban(room, "w");
  (void)admin_kick(room, "a");
  EXPECT_EQ(undo_last(room), nothing);
  // The kick used up the chance to undo, so the second ban of w stays in force.
  EXPECT_TRUE(is_banned(room.bans, "w"));
}

}  // namespace
}  // namespace brelk
