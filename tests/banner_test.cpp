/*
 * Checks the server's start-up banner text and the choice and order of the addresses shown in it.
 * The banner tests build a ServerApp, alter some of its fields and compare the text that
 * banner_text returns, first as a whole and then by fragments. The address tests work upwards from
 * comparing two addresses, through sorting and collecting with a fake resolver, to the list for
 * the real machine. The last step clears two environment variables for the whole process and
 * leaves them cleared.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "bin_server/banner.h"
#include "platform/host.h"

namespace brelk {
namespace {

// The defaults of a first start: saving to world.qvsv every 600 ticks, 26 seats.
ServerApp first_start() {
  // The 600 ticks in the expected banner are not set here, so they rest on the defaults of a fresh
  // ServerApp.
  ServerApp app;
  app.config.save = "world.qvsv";
  app.room.seats.resize(26);
  app.room.world.seed = 20261025;
  return app;
}

TEST(Banner, FirstStartWithDefaults) {
  const ServerApp app = first_start();
  // Compares the entire text, so a changed word, space or line break fails here. The addresses
  // appear in the order passed in.
  EXPECT_EQ(banner_text(app, {"192.168.1.20", "127.0.0.1"}),
            "══ BRELK 专用服务器 · 房间「BRELK 服务器」══\n"
            "客户端「输入服务器地址…」里填：\n"
            "    192.168.1.20:25566\n"
            "    127.0.0.1:25566\n"
            "房间密码：（没设，直接进；想设就敲 password 你的密码）\n"
            "位置：a~z 里 26 个（不要密码），进去以后名字由服务器排，每人一个字母。\n"
            "默认待遇：全部（想给某一位单独配：perm 字母 全部|无|挖放,合成,说话,睡觉）\n"
            "权限表：挖放=挖和放方块 · 合成=合成/理背包/丢东西 · 说话=聊天 · 睡觉=过夜并记家\n"
            "世界：服务器世界（种子 20261025，存档 world.qvsv，每 600 刻自动存）\n"
            "输入 help 看命令，stop 关服（关服前会存一次盘）。\n"
            "（4445 上会应答广播，游戏里「找房间」那页能看到这台；防火墙拦 UDP 就只能手输地址）\n");
}

TEST(Banner, Variants) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*change)(ServerApp&);
    std::vector<std::string_view> present;
    // Text that must not appear; for the password case this includes the password itself.
    std::vector<std::string_view> absent;
  };
  const Case cases[] = {
      {"password set",
       [](ServerApp& app) { app.room.password = "hunter2"; },
       {"位置：a~z 里 26 个（要密码）"},
       {"房间密码", "hunter2"}},
      {"no save",
       [](ServerApp& app) { app.config.save.reset(); },
       {"世界：服务器世界（种子 20261025，不存盘 —— 重启就重开一个）\n"},
       {"存档"}},
      {"autosave off",
       [](ServerApp& app) { app.config.autosave = 0; },
       {"存档 world.qvsv，不自动存）\n"},
       {}},
      {"few seats, other perms, the running world's seed",
       [](ServerApp& app) {
         app.room.seats.resize(3);
         app.room.default_perms = kPermBuild | kPermChat;
         app.room.world.seed = 7;
       },
       {"a~z 里 3 个", "默认待遇：挖放·说话（", "（种子 7，"},
       {}},
      {"no discovery",
       [](ServerApp& app) { app.config.discovery = false; },
       {"关服前会存一次盘）。\n"},
       {"4445"}},
  };
  for (const Case& test : cases) {
    // Each case starts from a fresh app, so one change can't carry over into the next.
    ServerApp app = first_start();
    test.change(app);
    const std::string text = banner_text(app, {"127.0.0.1"});
    for (std::string_view part : test.present) EXPECT_NE(text.find(part), std::string::npos) << test.what << ": " << part;
    for (std::string_view part : test.absent) EXPECT_EQ(text.find(part), std::string::npos) << test.what << ": " << part;
  }
  const std::string no_address = banner_text(first_start(), {});
  EXPECT_NE(no_address.find("」══\n本机地址：（没抓到网卡地址，看看防火墙）\n房间密码"), std::string::npos);
  // Four spaces are the indent of an address row, so finding none shows that no row was printed.
  EXPECT_EQ(no_address.find("    "), std::string::npos);
}

TEST(HostAddresses, RankPrivateFirstAndLoopbackLast) {
  struct Case {
    std::string_view address;
    int rank;
  };
  // A lower rank sorts earlier. 172.15 and 172.32 sit just outside the private range 172.16 to
  // 172.31, and 169.253 just below link-local 169.254.
  const Case ranks[] = {
      {"10.1.2.3", 0},    {"172.16.0.1", 0}, {"172.31.255.1", 0}, {"192.168.0.9", 0},
      {"172.15.0.1", 1},  {"172.32.0.1", 1}, {"192.169.0.1", 1},  {"203.0.113.77", 1},
      {"169.253.0.1", 1}, {"x.y", 1},        {"169.254.3.4", 2},  {"127.0.0.1", 3},
      {"127", 3},
  };
  for (const Case& a : ranks) {
    // Pairs each entry with itself too: equal ranks must give false both ways, as a sort
    // comparator requires.
    for (const Case& b : ranks) {
      EXPECT_EQ(rank_address(a.address, b.address), a.rank < b.rank) << a.address << " vs " << b.address;
    }
  }
  EXPECT_EQ(address_field("192.168.1.20", 1, 1), 168u);
  // "192" has no field 1, so the third argument, 1, comes back.
  EXPECT_EQ(address_field("192", 1, 1), 1u);
  EXPECT_EQ(address_field("a.b", 0, 0), 0u);

  // Stable for both sort paths: equal ranks keep their order.
  for (std::size_t count : {5u, 30u}) {
    std::vector<std::string> list;
    for (std::size_t i = 0; i < count; ++i) list.push_back(i % 2 ? "127.0.0." + std::to_string(i) : "8.8.8." + std::to_string(i));
    sort_addresses(list);
    for (std::size_t i = 1; i < count; ++i) {
      // The first character is enough to tell the two groups apart: '8' or '1'.
      const bool same_rank = list[i - 1][0] == list[i][0];
      if (same_rank) {
        const auto last = [](const std::string& s) { return std::stoi(s.substr(s.rfind('.') + 1)); };
        EXPECT_LT(last(list[i - 1]), last(list[i]));
      } else {
        // Where the group changes, the public address must come first; loopback followed by
        // 8.8.8.x fails.
        EXPECT_EQ(list[i - 1][0], '8');
      }
    }
  }
}

TEST(HostAddresses, CollectOutboundThenNamesThenLoopback) {
  std::map<std::string, std::vector<Ipv4Address>> answers{
      {"pc", {{192, 168, 1, 20}, {169, 254, 3, 4}}},
      {"box", {{10, 0, 0, 5}}},
  };
  std::vector<std::string> asked;
  const auto resolve = [&](std::string_view name) {
    asked.emplace_back(name);
    const auto found = answers.find(std::string(name));
    return found == answers.end() ? std::vector<Ipv4Address>{} : found->second;
  };

  EXPECT_EQ(ranked_addresses({std::nullopt, {}, resolve}), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(ranked_addresses({Ipv4Address{192, 168, 1, 20}, {"pc"}, resolve}),
            (std::vector<std::string>{"192.168.1.20", "169.254.3.4", "127.0.0.1"}));
  // Rank outweighs source: the private address from "box" goes ahead of the public outbound one,
  // and a name that resolves to nothing adds nothing.
  EXPECT_EQ(ranked_addresses({Ipv4Address{203, 0, 113, 77}, {"box", "unknown"}, resolve}),
            (std::vector<std::string>{"10.0.0.5", "203.0.113.77", "127.0.0.1"}));
  EXPECT_EQ(ranked_addresses({Ipv4Address{127, 0, 0, 1}, {}, resolve}), std::vector<std::string>{"127.0.0.1"});

  // HOSTNAME equal to COMPUTERNAME is resolved once.
  EXPECT_EQ(host_names(std::string("pc"), std::string("pc")), std::vector<std::string>{"pc"});
  EXPECT_EQ(host_names(std::nullopt, std::string("box")), std::vector<std::string>{"box"});
  EXPECT_EQ(host_names(std::string("pc"), std::string("box")), (std::vector<std::string>{"pc", "box"}));
}

TEST(HostAddresses, TheRealListEndsWithLoopback) {
  // The test environment has no HOSTNAME or COMPUTERNAME, so no name is looked up; the
  // route probe sends nothing.
  ::unsetenv("HOSTNAME");
  ::unsetenv("COMPUTERNAME");
  // The other entries depend on the machine, so only the last is checked.
  const std::vector<std::string> addresses = local_addresses();
  // ASSERT stops the test here, because back() on an empty vector is undefined.
  ASSERT_FALSE(addresses.empty());
  EXPECT_EQ(addresses.back(), "127.0.0.1");
}

}  // namespace
}  // namespace brelk
