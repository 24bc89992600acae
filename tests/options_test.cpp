/*
 * Pins down how command-line words become a ServerConfig: the values that hold before any option,
 * the result or exact error text of each option, the rule for finding the config path, and the
 * usage text. The parsing tests start from a fresh default_config() and let apply_arguments or
 * parse_option change it in place, so a check on an untouched field reads the default. Error texts
 * are compared whole, so rewording one means changing these tests too. The functions are called
 * directly and no server is started.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bin_server/options.h"
#include "engine/serverapp.h"

namespace brelk {
namespace {

// Later tests lean on these numbers: a walk or a failed parse that leaves port and capacity alone
// is expected to end with 25566 and 26.
TEST(Options, DefaultsMatchTheTemplate) {
  const ServerConfig config = default_config();
  EXPECT_EQ(config.port, 25566);
  EXPECT_EQ(config.room, "BRELK 服务器");
  EXPECT_EQ(config.host, "服务器");
  EXPECT_EQ(config.password, "");
  EXPECT_EQ(config.capacity, 26u);
  EXPECT_EQ(config.perms, 15);
  EXPECT_EQ(config.seed, 20261025u);
  EXPECT_EQ(config.world, "服务器世界");
  // Absent is not the same as empty. --save with an empty argument gives a path that is present
  // but empty, while --no-save brings the field back to absent.
  EXPECT_FALSE(config.save.has_value());
  EXPECT_EQ(config.view_radius, 4);
  EXPECT_EQ(config.autosave, 600u);
  EXPECT_TRUE(config.discovery);
  EXPECT_TRUE(config.banned.empty());
}

// One command line, and either the error text it must give or a check of the result.
struct Case {
  const char* what;
  std::vector<std::string> arguments;
  std::optional<std::string> error;  // nullopt: the walk must succeed
  // A plain function pointer takes only lambdas without captures, so a check compares against
  // literals and cannot use locals such as password64. Null means that success alone is enough.
  bool (*check)(const ServerConfig&) = nullptr;
};

TEST(Options, ArgumentWalk) {
  // The largest unsigned 64-bit value, 18446744073709551615, also has twenty digits but is smaller
  // than twenty nines. The input therefore overflows while being read and is an error, whereas a
  // readable 100 is clamped to 26.
  const std::string twenty_digits(20, '9');
  // Exactly the longest password accepted; the table appends one byte to it for the refusal at 65.
  const std::string password64(64, 'p');
  // Range rules differ by option: capacity is clamped into 1 to 26, a port outside 1 to 65535 is
  // refused, and a radius is kept as given, even -3, as long as it fits 32 bits. Numbers may start
  // with a plus but not with a space. The perms row gives 5 because build is 1 and chat is 4.
  const Case cases[] = {
      {"max 0 clamps to 1", {"--max", "0"}, std::nullopt, [](const ServerConfig& c) { return c.capacity == 1; }},
      {"capacity 100 clamps to 26", {"--capacity", "100"}, std::nullopt,
       [](const ServerConfig& c) { return c.capacity == 26; }},
      {"max with twenty digits", {"--max", twenty_digits}, "「--max」的值看不懂：" + twenty_digits},
      {"capacity names itself", {"--capacity", "x"}, "「--capacity」的值看不懂：x"},
      {"port 0", {"--port", "0"}, "「--port」的值看不懂：0"},
      {"port 65536", {"--port", "65536"}, "「--port」的值看不懂：65536"},
      {"port -1", {"--port", "-1"}, "「--port」的值看不懂：-1"},
      {"port lone plus", {"--port", "+"}, "「--port」的值看不懂：+"},
      {"port with space", {"--port", " 80"}, "「--port」的值看不懂： 80"},
      {"port empty", {"--port", ""}, "「--port」的值看不懂："},
      {"port with plus", {"--port", "+8080"}, std::nullopt, [](const ServerConfig& c) { return c.port == 8080; }},
      {"port 65535", {"--port", "65535"}, std::nullopt, [](const ServerConfig& c) { return c.port == 65535; }},
      {"radius -3 not clamped", {"--radius", "-3"}, std::nullopt,
       [](const ServerConfig& c) { return c.view_radius == -3; }},
      {"radius beyond 32 bits", {"--radius", "2147483648"}, "「--radius」的值看不懂：2147483648"},
      {"seed full 64 bits", {"--seed", "+18446744073709551615"}, std::nullopt,
       [](const ServerConfig& c) { return c.seed == 18446744073709551615u; }},
      {"seed negative", {"--seed", "-1"}, "「--seed」的值看不懂：-1"},
      {"password last empties it", {"--password", "x", "--password"}, std::nullopt,
       [](const ServerConfig& c) { return c.password.empty(); }},
      {"password of 64 bytes", {"--password", password64}, std::nullopt,
       [](const ServerConfig& c) { return c.password.size() == 64; }},
      {"password of 65 bytes is refused with the reason, without showing it", {"--password", password64 + "q"},
       "「--password」的值看不懂：太长了，最多 64 字节"},
      {"room last needs a value", {"--room"}, "--room 后面要跟一个值"},
      {"room takes the next argument whatever it is", {"--room", "--port"}, std::nullopt,
       [](const ServerConfig& c) { return c.room == "--port" && c.port == 25566; }},
      {"room may be empty", {"--room", ""}, std::nullopt, [](const ServerConfig& c) { return c.room.empty(); }},
      {"value after equals sign is unknown", {"--port=8080"}, "不认识的选项「--port=8080」"},
      {"unknown option wins over missing value", {"--bogus"}, "不认识的选项「--bogus」"},
      {"bare word", {"port"}, "port 是个什么参数？输入 --help 看用法"},
      {"empty argument", {""}, " 是个什么参数？输入 --help 看用法"},
      {"single dash", {"-x"}, "-x 是个什么参数？输入 --help 看用法"},
      {"no-save then save", {"--no-save", "--save", "a.qvsv"}, std::nullopt,
       [](const ServerConfig& c) { return c.save && *c.save == "a.qvsv"; }},
      {"save then no-save", {"--save", "a.qvsv", "--no-save"}, std::nullopt,
       [](const ServerConfig& c) { return !c.save.has_value(); }},
      {"save empty path", {"--save", ""}, std::nullopt,
       [](const ServerConfig& c) { return c.save && c.save->empty(); }},
      {"discovery then off", {"--no-discovery", "--discovery", "off"}, "off 是个什么参数？输入 --help 看用法"},
      {"no-discovery", {"--no-discovery"}, std::nullopt, [](const ServerConfig& c) { return !c.discovery; }},
      {"perms words", {"--perms", "build,chat"}, std::nullopt, [](const ServerConfig& c) { return c.perms == 5; }},
      {"default-perms alias", {"--default-perms", "无"}, std::nullopt,
       [](const ServerConfig& c) { return c.perms == 0; }},
      {"perms unknown word", {"--perms", "fly"}, "「--perms」的值看不懂：fly"},
      {"skipped words and config with its value", {"-h", "--selfcheck", "--make-config", "--config", "port", "--world", "w"},
       std::nullopt, [](const ServerConfig& c) { return c.world == "w"; }},
      {"config as the last argument", {"--config"}, std::nullopt, nullptr},
      {"not UTF-8 shown with replacement", {"--room", "a", "\xFF" "b"}, "\xEF\xBF\xBD" "b 是个什么参数？输入 --help 看用法"},
      {"not UTF-8 as a value", {"--room", "\xFF"}, "\xEF\xBF\xBD 是个什么参数？输入 --help 看用法"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // A new configuration for each row keeps one row's options from leaking into the next.
    ServerConfig config = default_config();
    // The walk passes over --config together with its value. In the row with the skipped words,
    // "port" would otherwise be refused as a stray word, as it is in the bare word row.
    const auto result = apply_arguments(config, test.arguments);
    if (test.error) {
      // Leaving the test here keeps error() from being read on a success.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *test.error);
    } else {
      // The streamed error() is evaluated only when the assertion fails, so a successful result is
      // never asked for its error.
      ASSERT_TRUE(result.has_value()) << result.error();
      if (test.check != nullptr) {
        EXPECT_TRUE(test.check(config));
      }
    }
  }
}

// Repeated options overwrite each other, so w2 and port 2 remain. The config path lookup goes the
// other way and keeps the first --config.
TEST(Options, HostAndWorldAndLaterOptionsWin) {
  ServerConfig config = default_config();
  ASSERT_TRUE(apply_arguments(config, {"--host", "主机", "--world", "w1", "--world", "w2", "--port", "1", "--port", "2"}));
  EXPECT_EQ(config.host, "主机");
  EXPECT_EQ(config.world, "w2");
  EXPECT_EQ(config.port, 2);
}

TEST(Options, ParseOptionLeavesConfigUnchangedOnError) {
  ServerConfig config = default_config();
  EXPECT_FALSE(parse_option(config, "--port", "70000"));
  // A missing value is nullopt, as when the name ends the command line. An empty string would
  // count as a value that was given.
  EXPECT_FALSE(parse_option(config, "--max", std::nullopt));
  EXPECT_EQ(parse_option(config, "--max", std::nullopt).error(), "--max 后面要跟一个值");
  EXPECT_EQ(config.port, 25566);
  EXPECT_EQ(config.capacity, 26u);
}

// The first --config that has a word after it decides, and that word is taken even when it looks
// like an option. A trailing --config has nothing to take, so the default name stands.
TEST(Options, ConfigPath) {
  EXPECT_EQ(config_path_of({}), "server.cfg");
  EXPECT_EQ(config_path_of({"--config"}), "server.cfg");
  EXPECT_EQ(config_path_of({"--config", "a.cfg", "--config", "b.cfg"}), "a.cfg");
  EXPECT_EQ(config_path_of({"--room", "x", "--config", "--port"}), "--port");
}

TEST(Options, UsageTextByteForByte) {
  // Alignment spaces and the final newline count too. The text repeats the default port and the 1
  // to 26 range, so a change to those values has to be made here as well.
  const std::string expected =
      "BRELK 专用服务器\n"
      "\n"
      "  brelk-server [选项]\n"
      "\n"
      "  --port N          端口（默认 25566；游戏内置房主用 25565，同一台机器两个都能开）\n"
      "  --room 名字       房间名（朋友在列表里看到的那个）\n"
      "  --password 密码   房间密码；不写 = 谁都能进\n"
      "  --max N           a~z 里用几个字母当位置（1~26），排满就满员\n"
      "  --perms 值        默认待遇：全部 / 无 / 挖放,合成,说话,睡觉[,管理]（英文 build,craft,chat,sleep,admin 也行）\n"
      "  --seed N          世界种子\n"
      "  --world 名字      世界名\n"
      "  --save 路径       存档文件（默认当前目录的 world.qvsv）\n"
      "  --no-save         不存盘\n"
      "  --radius N        给每位客人推多远区块\n"
      "  --no-discovery    不在 4445 上应答广播，只能手输地址进\n"
      "  --config 路径     读这份配置（默认找当前目录的 server.cfg，没有就写一份模板）\n"
      "  --selfcheck       自己连自己一遍，验密码、排位、名额\n"
      "\n"
      "开起来以后控制台直接输命令就管用（不用重启）：\n"
      "  help / ip / list / slots / perm 字母 值 / password [新密码] / max N /\n"
      "  kick 字母 / ban 字母或名字 [分钟] [理由] / unban 字母或名字 /\n"
      "  banlist / mute 字母或名字 / unmute 字母或名字 / say 话 /\n"
      "  time 夜晚 / weather 雷 / give 字母 物品 [数量] /\n"
      "  tp 字母 x y z（或 ~ ~ ~、字母 名字） / clear 字母 /\n"
      "  save / stats / stop\n";
  EXPECT_EQ(usage_text(), expected);
}

}  // namespace
}  // namespace brelk
