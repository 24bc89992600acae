/*
 * Follows the server's configuration file through its life: the template written at first start,
 * reading it back with notes or a fatal error, and the rewrite of the ban list. Most tests run in
 * a directory of their own and compare settings, messages and file bytes exactly, so a changed
 * word or line end fails. The last test starts the real server binary and shows that the file is
 * handled before the command line is judged.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>

#include "bin_server/config_file.h"
#include "engine/server.h"
#include "support/files.h"
#include "support/server_process.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;

// The 20 lines written at a first start, byte for byte.
constexpr std::string_view kDefaultTemplate =
    "# BRELK 专用服务器配置。改完要重启；运行中可以用命令改密码、权限、人数。\n"
    "# 端口默认 25566，故意比游戏内置房主的 25565 错开，一台机器能同时开两个。\n"
    "port=25566\n"
    "room=BRELK 服务器\n"
    "host=服务器\n"
    "password=\n"
    "# 留空 = 谁都能进（还是会给每人排一个字母位）\n"
    "capacity=26\n"
    "# 位置数，最多 26（a~z）。排满了后来的人会被挡在门外。\n"
    "perms=全部\n"
    "# 默认待遇：全部 / 无 / 任意组合 build,craft,chat,sleep（也能写中文：挖放,说话）\n"
    "seed=20261025\n"
    "world=服务器世界\n"
    "save=world.qvsv\n"
    "view_radius=4\n"
    "autosave=600\n"
    "discovery=1\n"
    "# 1 = 在 4445 上应答广播，游戏里的「找房间」能看到这台；0 = 只能手输地址\n"
    "banned=\n"
    "# 黑名单：逗号分隔的字母位或名字。控制台 ban / unban 会自动改这一行。\n";

using testing::read_all;
using testing::write_all;

// Keeps only the permission bits, so the result can be compared with plain owner and group flags.
fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

// Each test runs in a fresh directory that is also the working directory, since the
// default "server.cfg" is relative to it.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    // The old directory has to be saved before the change on the next line, or TearDown would have
    // no place to return to.
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  // Leaves the directory before the fixture's members, temp_ among them, are destroyed.
  void TearDown() override { fs::current_path(old_cwd_); }

  // load_config on a file holding `content`; the file is "test.cfg" in the directory.
  std::expected<LoadedConfig, std::string> load_text(std::string_view content) {
    write_all(dir_ / "test.cfg", content);
    return load_config((dir_ / "test.cfg").string(), false);
  }
  std::string read_note() const { return "已读配置：" + (dir_ / "test.cfg").string(); }

  // Members are initialised in the order they are declared, so temp_ must stay above dir_, which
  // takes its path from it.
  testing::TempDir temp_;
  fs::path dir_ = temp_.path();
  fs::path old_cwd_;
};

TEST(ConfigTemplate, WritesTheTwentyLinesWithTheValues) {
  ServerConfig config = default_config();
  config.save = "world.qvsv";
  EXPECT_EQ(config_template(config), kDefaultTemplate);

  config.perms = 0;
  config.save.reset();
  config.discovery = false;
  config.password = "a\nport=1";  // a line break must not start a new key
  config.banned = {"bob|griefing|2400", "carol"};
  const std::string text = config_template(config);
  EXPECT_NE(text.find("\nperms=无\n"), std::string::npos);
  EXPECT_NE(text.find("\n# save=（留空 = 不存盘，每次按种子重开一个世界）\n"), std::string::npos);
  EXPECT_NE(text.find("\ndiscovery=0\n"), std::string::npos);
  EXPECT_NE(text.find("\npassword=a port=1\n"), std::string::npos);
  EXPECT_NE(text.find("\nbanned=bob|griefing|2400,carol\n"), std::string::npos);
  // A save line turned into a comment, a password with a line break and a filled ban list must
  // still give 20 lines. An extra one would mean that a value had spilled into a line of its own.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20);

  config.perms = kPermBuild | kPermChat | kPermAdmin;
  EXPECT_NE(config_template(config).find("\nperms=build,chat,admin\n"), std::string::npos);
}

TEST(UnquoteValue, RemovesOnePairOfMatchingQuotes) {
  EXPECT_EQ(unquote_value("  \"  a b  \"  "), "  a b  ");
  EXPECT_EQ(unquote_value("'x'"), "x");
  EXPECT_EQ(unquote_value("\"\""), "");
  // One quote character cannot be both ends of a pair, so it stays. Unlike quotes are kept too,
  // and of doubled quotes only the outer pair goes.
  EXPECT_EQ(unquote_value("\""), "\"");
  EXPECT_EQ(unquote_value("'x\""), "'x\"");
  EXPECT_EQ(unquote_value("\"\"x\"\""), "\"x\"");
}

TEST_F(ConfigFileTest, FirstStartWritesThePrivateTemplate) {
  const auto loaded = load_config("server.cfg", false);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->notes, std::vector<std::string>{"已写好 server.cfg 模板，下次开服前可以直接改它"});
  EXPECT_EQ(read_all("server.cfg"), kDefaultTemplate);
  // The file can hold the room password, so only its owner may read and write it.
  EXPECT_EQ(mode_of("server.cfg"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(loaded->config.save, fs::path("world.qvsv"));
  // No temporary file may be left beside the finished one.
  EXPECT_FALSE(fs::exists("server.cfg.tmp"));

  // The template reads back to the same settings, and an existing file is left alone.
  const auto again = load_config("server.cfg", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->notes, std::vector<std::string>{"已读配置：server.cfg"});
  EXPECT_EQ(config_template(again->config), kDefaultTemplate);
}

TEST_F(ConfigFileTest, OtherMissingFileIsWrittenOnlyWithMakeConfig) {
  const auto plain = load_config("other.cfg", false);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->notes.empty());
  EXPECT_FALSE(fs::exists("other.cfg"));

  const auto made = load_config("other.cfg", true);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->notes, std::vector<std::string>{"已写好 server.cfg 模板，下次开服前可以直接改它"});
  EXPECT_EQ(read_all("other.cfg"), kDefaultTemplate);

  // A template that cannot be written is only a note.
  write_all("plain-file", "");
  // The parent is an ordinary file, so nothing can be created below it. Loading must still succeed
  // with the default settings.
  const auto failed = load_config("plain-file/x.cfg", true);
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->notes.size(), 1u);
  // Searching backwards from position 0 is a test for a prefix. Only the fixed start of the note
  // is compared, not the cause that follows it.
  EXPECT_EQ(failed->notes[0].rfind("写 server.cfg 模板没成功（不影响开服）：", 0), 0u) << failed->notes[0];
}

TEST_F(ConfigFileTest, LinesNotUnderstoodBecomeNotes) {
  const auto loaded = load_text("# comment\n\nport=30000\n\nhello\nPort=1\n  # indented comment\n");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->config.port, 30000);
  EXPECT_EQ(loaded->notes, (std::vector<std::string>{"第 5 行不是 key= 形式，已跳过：hello",
                                                     "不认识的配置项「Port」，已跳过", read_note()}));

  // A byte-order mark is not white space: it stays in front of the first line.
  const auto marked = load_text("\xEF\xBB\xBF# comment\n\xEF\xBB\xBFport=1\n");
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->notes, (std::vector<std::string>{"第 1 行不是 key= 形式，已跳过：\xEF\xBB\xBF# comment",
                                                     "不认识的配置项「\xEF\xBB\xBFport」，已跳过", read_note()}));
}

TEST_F(ConfigFileTest, ValuesFollowTheirKeyRules) {
  // Each value ends in a carriage return, except on the last line, which has no line end at all.
  // Neither may leak into a value or cost the last setting.
  const auto loaded = load_text(
      "port = +40000\r\n"
      "room=\"  a b  \"\r\n"
      "host='h'\r\n"
      "password=secret # not a comment\r\n"
      "capacity=0\r\n"
      "default_perms=build;chat\r\n"
      "seed=18446744073709551615\r\n"
      "world=w=1\r\n"
      "view_radius=-3\r\n"
      "autosave=0\r\n"
      "discovery=false\r\n"
      "banned=alice, bob|griefing|2400; carol  dave,|nobody\r\n"
      "capacity=40");
  ASSERT_TRUE(loaded) << loaded.error();
  const ServerConfig& c = loaded->config;
  EXPECT_EQ(c.port, 40000);
  EXPECT_EQ(c.room, "  a b  ");
  EXPECT_EQ(c.host, "h");
  // A # starts a comment only at the start of a line. Inside a value it is an ordinary character.
  EXPECT_EQ(c.password, "secret # not a comment");
  EXPECT_EQ(c.capacity, 26u);  // the last line wins; 40 clamps
  // default_perms is accepted as another name for perms, and a semicolon separates the words as
  // well as a comma does.
  EXPECT_EQ(c.perms, kPermBuild | kPermChat);
  EXPECT_EQ(c.seed, 18446744073709551615u);
  // Only the first equals sign splits the line, so the value may contain more of them.
  EXPECT_EQ(c.world, "w=1");
  EXPECT_EQ(c.view_radius, -3);
  EXPECT_EQ(c.autosave, 0u);
  // The word "false" does not switch discovery off. The cases below show that 0 and OFF do, while
  // an empty value leaves it on.
  EXPECT_TRUE(c.discovery);
  // Commas, semicolons and spaces all separate entries, but a bar stays inside its entry. The
  // piece "|nobody" has nothing before its bar and is dropped.
  EXPECT_EQ(c.banned, (std::vector<std::string>{"alice", "bob|griefing|2400", "carol", "dave"}));
  EXPECT_EQ(c.save, fs::path("world.qvsv"));
  EXPECT_EQ(loaded->notes, std::vector<std::string>{read_note()});

  struct Case {
    std::string_view content;
    std::optional<fs::path> save;
    bool discovery;
    std::uint64_t capacity;
  };
  // An empty save means no save path, whereas a pair of quotes gives a path that is present but
  // empty. A capacity of 0 is raised to 1 instead of being refused.
  const Case cases[] = {
      {"save=\n", std::nullopt, true, 26},
      {"save=\"\"\n", fs::path(""), true, 26},
      {"save='my world.qvsv'\ndiscovery=OFF\n", fs::path("my world.qvsv"), false, 26},
      {"discovery=0\ncapacity=0\n", fs::path("world.qvsv"), false, 1},
      {"discovery=\ncapacity=+7\n", fs::path("world.qvsv"), true, 7},
  };
  for (const Case& test : cases) {
    const auto result = load_text(test.content);
    ASSERT_TRUE(result) << test.content;
    EXPECT_EQ(result->config.save, test.save) << test.content;
    EXPECT_EQ(result->config.discovery, test.discovery) << test.content;
    EXPECT_EQ(result->config.capacity, test.capacity) << test.content;
  }
}

TEST_F(ConfigFileTest, BadValuesAreFatalAndNameTheKeyAsWritten) {
  struct Case {
    std::string_view content;
    std::string_view message;
  };
  // The message repeats the key with its space, as in "port ", and the value after trimming, so "
  // 1 2 " is shown as "1 2". The quotes around "all" are shown as well, since perms does not strip
  // them.
  const Case cases[] = {
      {"port =abc\n", "「port 」的值看不懂：abc"},
      {"port=0\n", "「port」的值看不懂：0"},
      {"port=65536\n", "「port」的值看不懂：65536"},
      {"perms=\"all\"\n", "「perms」的值看不懂：\"all\""},
      {"perms=\n", "「perms」的值看不懂："},
      {"capacity=-1\n", "「capacity」的值看不懂：-1"},
      {"seed= 1 2 \n", "「seed」的值看不懂：1 2"},
      {"view_radius=2147483648\n", "「view_radius」的值看不懂：2147483648"},
      {"autosave=ten\n", "「autosave」的值看不懂：ten"},
      // 65 bytes could never be matched; the secret stays out of the message.
      {"password=\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"\n", "「password」的值看不懂：太长了，最多 64 字节"},
  };
  for (const Case& test : cases) {
    const auto result = load_text(test.content);
    ASSERT_FALSE(result) << test.content;
    EXPECT_EQ(result.error(), test.message);
  }
  // The limit includes 64 bytes: this password loads, and the one with 65 above does not.
  const auto longest = load_text("password=" + std::string(64, 'x') + "\n");
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->config.password.size(), 64u);

  // A byte that is not UTF-8 makes the whole file count as unreadable, so the error names the path
  // and not the key.
  const auto not_text = load_text("room=\xFF\n");
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().rfind("读不开 " + (dir_ / "test.cfg").string() + "：", 0), 0u) << not_text.error();
}

TEST_F(ConfigFileTest, BannedLineRewriteReplacesTheFirstAndDropsTheRest) {
  ServerApp app;
  app.config.banned = {"bob|griefing|2400", "carol"};
  // No config_path has been set yet, so there is no file to write to and the ban holds for this
  // run only.
  EXPECT_EQ(write_banned_line(app).error(), "这次开服没读配置文件，封禁只在本次运行有效。");

  app.room.config_path = dir_ / "server.cfg";
  const std::string path = (dir_ / "server.cfg").string();
  // The first real banned line is rewritten in its place and the later one removed, while the
  // commented one stays. Windows line ends become plain ones, and the last line gains the line end
  // it lacked.
  write_all(path,
            "port=1\r\n# banned=kept as a comment\r\n banned = old\r\nroom=r\r\nbanned=older\r\nlast=1");
  // Group read is added so that the mode differs from the private one of a new file. The rewrite
  // must carry it over.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(write_banned_line(app).value(), "已记到 " + path);
  EXPECT_EQ(read_all(path),
            "port=1\n# banned=kept as a comment\nbanned=bob|griefing|2400,carol\nroom=r\nlast=1\n");
  EXPECT_EQ(mode_of(path), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  write_all(path, "port=1\n");
  // An empty list still writes the key, and as the file has no banned line to replace, it is added
  // at the end.
  app.config.banned.clear();
  EXPECT_TRUE(write_banned_line(app));
  EXPECT_EQ(read_all(path), "port=1\nbanned=\n");

  fs::remove(path);
  app.config.banned = {"carol"};
  EXPECT_EQ(write_banned_line(app).value(), "已写 " + path + "（新文件，黑名单在里面）");
  const std::string written = read_all(path);
  EXPECT_NE(written.find("\nbanned=carol\n"), std::string::npos);
  // A missing file is rebuilt as the full 20-line template with the ban in it, not as a single
  // line, so the other settings are there to edit.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 20);
  EXPECT_EQ(mode_of(path), fs::perms::owner_read | fs::perms::owner_write);

  write_all(path, "banned=\xFF\n");
  EXPECT_EQ(write_banned_line(app).error().rfind("读不开 " + path + "：", 0), 0u);
  // A file that cannot be read as text must stay as it is, since rewriting it would lose whatever
  // else it held.
  EXPECT_EQ(read_all(path), "banned=\xFF\n");

  write_all(dir_ / "plain-file", "");
  app.room.config_path = dir_ / "plain-file" / "server.cfg";
  const std::string bad_path = (dir_ / "plain-file" / "server.cfg").string();
  EXPECT_EQ(write_banned_line(app).error().rfind("写 " + bad_path + " 失败：", 0), 0u);
}

// Runs the server binary in `dir` with `arguments`, no discovery and no host names in its
// environment; returns the exit code and fills `err` with its standard error.
int run_server_binary(const fs::path& dir, const std::string& arguments, std::string& err) {
  const fs::path err_path = dir / "stderr.txt";
  // Standard input comes from /dev/null, so the server has no terminal to wait on, and standard
  // error goes to a file that is read once the process has ended.
  const std::string command = "cd '" + dir.string() + "' && env -u HOSTNAME -u COMPUTERNAME '" +
                              std::string(BRELK_SERVER_BINARY) + "' --no-discovery " + arguments +
                              " </dev/null >stdout.txt 2>'" + err_path.string() + "'";
  const int status = std::system(command.c_str());
  err = read_all(err_path);
  // The status from std::system is packed, so the exit code has to be taken out of it. A process
  // ended by a signal gives -1, which no expected code equals.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ConfigFileTest, TheTemplateIsWrittenEvenWhenTheCommandLineFails) {
  std::string err;
  EXPECT_EQ(run_server_binary(dir_, "--max x", err), 2);
  EXPECT_EQ(err, "起不来：「--max」的值看不懂：x\n\n");
  // The argument was refused with exit code 2, yet the template is complete, so it must have been
  // written before the arguments were turned down.
  EXPECT_EQ(read_all(dir_ / "server.cfg"), kDefaultTemplate);
  EXPECT_EQ(mode_of(dir_ / "server.cfg"), fs::perms::owner_read | fs::perms::owner_write);

  write_all(dir_ / "server.cfg", "port=oops\n");
  // With the file now in place and no bad argument, the same exit code comes from the value in the
  // file.
  EXPECT_EQ(run_server_binary(dir_, "", err), 2);
  EXPECT_EQ(err, "起不来：「port」的值看不懂：oops\n\n");
}

}  // namespace
}  // namespace brelk
