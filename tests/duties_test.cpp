/*
 * Drives tick_duties, the housekeeping of one server tick, against real files in a temporary
 * directory and a wall clock set by the test. A test fills queues or settings in app_, calls
 * tick(), then checks the returned console lines, the emptied queues and the files on disk. State
 * carries over between ticks of a test: the log date helps decide when the log is moved aside, and
 * the tick counter when a save is due. One test checks the naming of rotated logs alone, and the
 * last runs the server loop itself to see records written on shutdown.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "engine/server.h"
#include "support/files.h"
#include "support/server_process.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

using testing::read_all;
using testing::write_all;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  // Directory iteration has no defined order, so the names are sorted below to give a repeatable
  // result.
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class DutiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty dir_ the paths below would be relative and land in the working directory, so
    // the test stops here instead.
    ASSERT_FALSE(dir_.empty());
    app_.room.log_path = dir_ / "server.log";
    app_.config.save.reset();
  }

  // A wall clock standing at `date_` (noon UTC) that counts how often it is read.
  WallClock clock() {
    // Captures the fixture rather than a copy of the date, so a test can change date_ between
    // ticks and the read count survives the clock object.
    return [this] {
      ++clock_reads_;
      UtcDateTime now;
      std::sscanf(date_.c_str(), "%d-%d-%d", &now.year, &now.month, &now.day);
      now.hour = 12;
      return now;
    };
  }

  std::vector<std::string> tick() {
    // The counter moves before the duties run, so a test that wants tick 600 sets it to 599 first.
    ++app_.room.loop_tick_counter;
    return tick_duties(app_, clock());
  }

  // Must stay declared before dir_, which is initialised from it; members are initialised in
  // declaration order.
  testing::TempDir temp_;
  fs::path dir_ = temp_.path();
  ServerApp app_;
  std::string date_ = "2026-03-01";
  int clock_reads_ = 0;
};

TEST_F(DutiesTest, QuietTicksTouchNoFileAndPrintNothing) {
  app_.config.autosave = 600;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(tick().empty());
  // The date matters only when there are records to write, so an idle tick does not even ask for
  // the time.
  EXPECT_EQ(clock_reads_, 0);
  EXPECT_TRUE(names_in(dir_).empty());
}

TEST_F(DutiesTest, RecordsOfOneTickReachTheFileInOneBatch) {
  app_.room.admin_log_queue = {"2026-03-01 12:00:00  ban bob", "2026-03-01 12:00:00  kick c"};
  EXPECT_TRUE(tick().empty());
  EXPECT_TRUE(app_.room.admin_log_queue.empty());
  EXPECT_EQ(read_all(dir_ / "server.log"), "2026-03-01 12:00:00  ban bob\n2026-03-01 12:00:00  kick c\n");
  // The date of the batch is remembered, and a later batch compares against it to notice a new
  // day.
  EXPECT_EQ(app_.room.log_date, "2026-03-01");

  app_.room.admin_log_queue = {"third"};
  (void)tick();
  EXPECT_EQ(read_all(dir_ / "server.log"), "2026-03-01 12:00:00  ban bob\n2026-03-01 12:00:00  kick c\nthird\n");
}

TEST_F(DutiesTest, ANewDayMovesTheFileAsideUnderThePreviousDate) {
  // The first batch of a run appends to whatever log the last run left.
  write_all(dir_ / "server.log", "old day\n");
  // Occupies the plain dated name, so the move on the next day has to choose the "-2" name and
  // leave this file untouched.
  write_all(dir_ / "server-2026-03-01.log", "taken\n");
  app_.room.admin_log_queue = {"first"};
  (void)tick();
  EXPECT_EQ(read_all(dir_ / "server.log"), "old day\nfirst\n");

  date_ = "2026-03-02";
  app_.room.admin_log_queue = {"second"};
  EXPECT_TRUE(tick().empty());
  // The moved file carries the date of the records in it, 2026-03-01, not the day on which the
  // move happened.
  EXPECT_EQ(read_all(dir_ / "server-2026-03-01-2.log"), "old day\nfirst\n");
  EXPECT_EQ(read_all(dir_ / "server-2026-03-01.log"), "taken\n");
  EXPECT_EQ(read_all(dir_ / "server.log"), "second\n");
  EXPECT_EQ(app_.room.log_date, "2026-03-02");
}

TEST_F(DutiesTest, AFullFileIsMovedAsideUnderToday) {
  // Exactly 1048576 bytes already counts as full. No date has been remembered yet, so size alone
  // causes this move, and with the plain and "-2" names taken the file becomes "-3".
  write_all(dir_ / "server.log", std::string(1048576, 'x'));
  write_all(dir_ / "server-2026-03-01.log", "");
  write_all(dir_ / "server-2026-03-01-2.log", "");
  app_.room.admin_log_queue = {"after"};
  (void)tick();
  EXPECT_EQ(fs::file_size(dir_ / "server-2026-03-01-3.log"), 1048576u);
  EXPECT_EQ(read_all(dir_ / "server.log"), "after\n");

  // One byte short of the limit is still appended to.
  write_all(dir_ / "server.log", std::string(1048575, 'x'));
  app_.room.admin_log_queue = {"y"};
  (void)tick();
  // The size is checked before writing, so 1048575 bytes plus "y" and its newline end at 1048577,
  // past the limit. The next batch would find the file full.
  EXPECT_EQ(fs::file_size(dir_ / "server.log"), 1048577u);
}

TEST_F(DutiesTest, ALogFileThatCannotBeOpenedGivesOneLinePerTick) {
  // A directory under the log's name makes opening it for writing fail, whatever rights the test
  // runs with.
  fs::create_directory(dir_ / "server.log");
  app_.room.admin_log_queue = {"a", "b"};
  const auto lines = tick();
  ASSERT_EQ(lines.size(), 1u);
  // Only the beginning is compared; the reason after the colon is left open.
  EXPECT_EQ(lines[0].rfind("管理记录写不进 " + (dir_ / "server.log").string() + "：", 0), 0u) << lines[0];
  EXPECT_TRUE(app_.room.admin_log_queue.empty());
  EXPECT_TRUE(tick().empty());  // the batch is gone from the queue, not retried
}

// Only the last extension is dropped, and the result ends in .log even for admin.txt. A name that
// is just ".log" counts entirely as stem, and a path without a file name falls back to "server".
TEST(RotatedLogName, UsesTheStemBesideTheFile) {
  struct Case {
    fs::path log_path;
    fs::path expected;
  };
  const Case cases[] = {
      {"server.log", "server-2026-03-01.log"},
      {"logs/admin.txt", "logs/admin-2026-03-01.log"},
      {"logs/a.b.log", "logs/a.b-2026-03-01.log"},
      {"logs/.log", "logs/.log-2026-03-01.log"},
      {"logs/", "logs/server-2026-03-01.log"},
  };
  for (const Case& test : cases) EXPECT_EQ(rotated_log_name(test.log_path, "2026-03-01"), test.expected);
}

TEST_F(DutiesTest, EventsBecomeLinesInOrder) {
  app_.room.events = {
      {EventKind::Joined, 1, "a", ""},
      {EventKind::Chat, 1, "a", "你好"},
      {EventKind::Chat, kHostPlayerId, "房主", "欢迎"},
      {EventKind::Left, 2, "c", "房主在控制台里请你出去"},
      {EventKind::Left, 1, "a", "离开了"},
      {EventKind::Left, 3, "", "离开了"},
      {EventKind::Joined, 4, "b", ""},
  };
  // The leave text "离开了" gives the plain "走了" line, while another reason is printed after a cross.
  // An empty name is shown as "有人".
  EXPECT_EQ(tick(), (std::vector<std::string>{"· a 进来了", "  a：你好", "  房主：欢迎", "× c：房主在控制台里请你出去",
                                              "· a 走了", "· 有人 走了", "· b 进来了"}));
  EXPECT_TRUE(app_.room.events.empty());
  // Counts the two Joined events; the departures do not lower it.
  EXPECT_EQ(app_.room.joined_total, 2u);
  EXPECT_TRUE(tick().empty());
}

TEST_F(DutiesTest, ReleasedBansAreReportedAndTheBannedLineRewritten) {
  app_.room.config_path = dir_ / "server.cfg";
  write_all(dir_ / "server.cfg", "port=1\nbanned=bob||5,carol\n");
  app_.room.bans = {BanEntry{"carol", "", std::nullopt, std::nullopt}, BanEntry{"dave", "griefing", std::nullopt, 40}};
  app_.room.released_bans = {"bob"};
  // The line is one of the tick's lines; the rewrite's own success text is not.
  EXPECT_EQ(tick(), std::vector<std::string>{"· 「bob」的封禁到期，已经放行了"});
  // The list is rebuilt from the room's current bans rather than by deleting bob from the old
  // line, which is why dave appears although the file never listed him. An entry with nothing but
  // a name is written without separators.
  EXPECT_EQ(app_.config.banned, (std::vector<std::string>{"carol", "dave|griefing|40"}));
  EXPECT_EQ(read_all(dir_ / "server.cfg"), "port=1\nbanned=carol,dave|griefing|40\n");
  EXPECT_TRUE(app_.room.released_bans.empty());

  app_.room.config_path.reset();
  app_.room.released_bans = {"dave"};
  // With no configuration file to rewrite, the release is still reported, followed by a notice
  // that bans hold for this run only.
  EXPECT_EQ(tick(), (std::vector<std::string>{"· 「dave」的封禁到期，已经放行了",
                                              "这次开服没读配置文件，封禁只在本次运行有效。"}));
}

TEST_F(DutiesTest, AutosaveRunsEveryPeriodOnlyWithASavePath) {
  const fs::path save = dir_ / "world.qvsv";
  app_.config.autosave = 600;
  app_.room.loop_tick_counter = 598;
  (void)tick();  // 599
  EXPECT_FALSE(fs::exists(save));

  app_.room.loop_tick_counter = 599;
  (void)tick();  // 600 without a save path
  EXPECT_FALSE(fs::exists(save));

  app_.config.save = save;
  // The next tick is 1200, the second multiple of 600, so the save repeats and is not a one-time
  // event.
  app_.room.loop_tick_counter = 1199;
  EXPECT_TRUE(tick().empty());  // 1200: saved, and nothing printed
  EXPECT_TRUE(fs::exists(save));

  fs::remove(save);
  app_.config.autosave = 0;
  app_.room.loop_tick_counter = 0;
  // Passes ticks 600 and 1200, where the earlier period would have saved; a period of 0 turns
  // autosave off although a path is set.
  for (int i = 0; i < 1200; ++i) (void)tick();
  EXPECT_FALSE(fs::exists(save));
}

TEST_F(DutiesTest, AFailedAutosaveIsReportedOnStandardError) {
  write_all(dir_ / "plain-file", "");
  // The parent of this path is a regular file, so the save cannot be created. With a period of 1
  // it is attempted on the very first tick.
  app_.config.save = dir_ / "plain-file" / "world.qvsv";
  app_.config.autosave = 1;
  ::testing::internal::CaptureStderr();
  // The failure goes to standard error and not into the returned console lines.
  EXPECT_TRUE(tick().empty());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("存到 " + (dir_ / "plain-file" / "world.qvsv").string() + " 失败：", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
}

TEST_F(DutiesTest, RecordsQueuedWhenTheLoopStopsReachTheFile) {
  auto listener = TcpListener::bind(0, ListenOn::Loopback);
  ASSERT_TRUE(listener);
  ConsoleChannel channel = open_console_channel();
  // Keeps this run from opening discovery sockets or broadcasting on the real network.
  app_.config.discovery = false;
  app_.room.admin_log_queue = {"last words"};
  // The stop is requested before the loop starts, so run_server returns by itself and the queued
  // record has to be written on the way out.
  app_.room.stop_request = true;
  const StopFlag stop;
  run_server(app_, *listener, channel.receiver, stop);
  EXPECT_EQ(read_all(dir_ / "server.log"), "last words\n");
}

}  // namespace
}  // namespace brelk
