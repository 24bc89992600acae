// The self-check: a loopback room of its own, six console commands run on it directly,
// then the real run loop on a second thread joined by loopback clients that test the
// password, the seats, the capacity, the permissions and the freeing of a seat.
#include "bin_server/selfcheck.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fault.h"
#include "base/number.h"
#include "base/text.h"
#include "engine/admin.h"
#include "engine/net.h"
#include "engine/server.h"
#include "engine/serverapp.h"
#include "engine/tick.h"

namespace brelk {

namespace {

// The room password of the check, and a wrong one of the same shape (four CJK characters).
constexpr std::string_view kPassword = "试连暗号";
constexpr std::string_view kWrongPassword = "随口乱猜";
// The second client claims a given name of its own; the server must still seat it by letter.
constexpr std::string_view kClaimingName = "你好我叫小明";
constexpr std::string_view kClaimedGivenName = "小明";
// Printed where the room line would otherwise show the password. A fixed text, so nothing
// about the password (not even its length) reaches the screen.
constexpr std::string_view kPasswordMark = "已设（不显示）";

// The permission bits a join outcome keeps from Welcome.
constexpr Perms kOutcomePerms = kPermBuild | kPermCraft | kPermChat | kPermSleep;

void print_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  // One write per line, so lines of the server thread never land inside one of ours.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Counts the failed checks while it prints their lines.
struct Report {
  int failures = 0;

  void pass(std::string_view line) const { print_line(line); }
  void fail(std::string_view line) {
    ++failures;
    print_line(line);
  }
  void check(bool passed, std::string_view pass_line, std::string_view fail_line) {
    if (passed) {
      pass(pass_line);
    } else {
      fail(fail_line);
    }
  }
};

// ["a", "b"]: texts in the quoted list form of the diagnostic texts.
std::string quoted_list(const std::vector<std::string>& texts) {
  std::string list = "[";
  for (std::size_t index = 0; index < texts.size(); ++index) {
    if (index != 0) list += ", ";
    list += debug_quoted(texts[index]);
  }
  list += "]";
  return list;
}

std::string joined(const std::vector<std::string>& lines, std::string_view separator) {
  std::string text;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    if (index != 0) text += separator;
    text += lines[index];
  }
  return text;
}

bool write_all(TcpSocket& socket, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const IoResult result = socket.write(bytes);
    if (result.status == IoStatus::Interrupted) continue;
    if (result.status != IoStatus::Done || result.bytes == 0) return false;
    bytes = bytes.subspan(result.bytes);
  }
  return true;
}

// The outcome the first message of the server decides.
JoinOutcome outcome_of(const Message& message) {
  if (const auto* welcome = std::get_if<msg::Welcome>(&message)) {
    return join_outcome::In{welcome->name, static_cast<Perms>(welcome->perms & kOutcomePerms)};
  }
  if (const auto* kick = std::get_if<msg::Kick>(&message)) return join_outcome::Refused{kick->reason};
  if (const auto* deny = std::get_if<msg::Deny>(&message)) return join_outcome::Refused{deny->reason};
  return join_outcome::Failed{fill("回了条没料到的：{}", {debug_text(message)})};
}

// A client that was let in and stays connected.
struct HeldClient {
  std::string name;
  TcpSocket socket;
};

void console_checks(ServerApp& app, Report& report) {
  (void)console_command(app, "time 夜晚");
  const World& world = app.room.world;
  const std::uint64_t day = world.day_length == 0 ? 1 : world.day_length;
  const std::uint64_t time_of_day = world.time % day;
  report.check(time_of_day == day * 3 / 5, "  ✓ time 夜晚：世界刻挪到了夜里",
               fill("  ✗ time 夜晚 没生效（第 {} 刻）", {to_text(time_of_day)}));

  (void)console_command(app, "weather 雷");
  // The room's weather is the one at its spawn column: the fixed one once set, else automatic.
  const Vec3 spawn = app.room.world.spawn;
  const bool thunder = weather_at(app.room.world, floor_to<std::int32_t>(spawn.x), floor_to<std::int32_t>(spawn.z)).thunder;
  report.check(thunder, "  ✓ weather 雷：天气定成了雷雨", "  ✗ weather 雷 没生效");

  // Seat a is empty, so each of these must answer with a helpful refusal.
  struct Refusal {
    std::string_view line;
    std::string_view pass;
    std::string_view fail;
  };
  constexpr std::array<Refusal, 3> kRefusals = {{
      {"give a 石头 2", "  ✓ 控制台 give 要先写清给谁：{}", "  ✗ give 没给出一句人话：{}"},
      {"tp a 10 64 -5", "  ✓ 控制台 tp 认坐标也认人：{}", "  ✗ tp 没给出一句人话：{}"},
      {"clear a", "  ✓ 控制台 clear 认得出人：{}", "  ✗ clear 没给出一句人话：{}"},
  }};
  for (const Refusal& refusal : kRefusals) {
    const std::vector<std::string> replies = console_command(app, refusal.line);
    const bool helpful = std::any_of(replies.begin(), replies.end(),
                                     [](const std::string& reply) { return reply.find("不在屋里") != std::string::npos; });
    report.check(helpful, fill(refusal.pass, {joined(replies, " / ")}), fill(refusal.fail, {quoted_list(replies)}));
  }

  (void)console_command(app, "weather 自动");
}

// The join checks against the running server; the clients let in are left in `held`.
void join_checks(std::uint16_t port, Report& report, std::vector<HeldClient>& held) {
  using join_outcome::Failed;
  using join_outcome::In;
  using join_outcome::Refused;

  {
    auto [outcome, socket] = selfcheck_join(port, kWrongPassword, "谁");
    if (const auto* refused = std::get_if<Refused>(&outcome)) {
      report.check(refused->reason.find("密码") != std::string::npos, fill("  ✓ 错密码进不来：{}", {refused->reason}),
                   fill("  ✗ 拒了，可理由里没提密码：{}", {refused->reason}));
    } else if (const auto* in = std::get_if<In>(&outcome)) {
      report.fail(fill("  ✗ 错密码居然进来了（排到「{}」）", {in->name}));
    } else {
      report.fail(fill("  ✗ 连都没连上：{}", {std::get<Failed>(outcome).message}));
    }
  }

  {
    auto [outcome, socket] = selfcheck_join(port, kPassword, kClaimingName);
    if (const auto* in = std::get_if<In>(&outcome)) {
      const bool one_letter = in->name.size() == 1 && in->name[0] >= 'a' && in->name[0] <= 'z';
      const std::string line = fill("  {} 对密码进来了：排到的名字「{}」，权限 {}",
                                    {one_letter ? "✓" : "✗", in->name, perms_text(in->perms)});
      report.check(one_letter, line, line);
      report.check((in->perms & kPermSleep) == 0, "  ✓ 待遇照配置给的（没给睡觉，挖放/合成/说话都在）",
                   "  ✗ 配置里没给「睡觉」，这位却拿到了");
      if (in->name == kClaimedGivenName) report.fail("  ✗ 客户端自己报的名字把服务器排的顶掉了");
      held.push_back({in->name, std::move(socket)});
    } else {
      report.fail(fill("  ✗ 对密码该进来，结果：{}", {debug_text(outcome)}));
    }
  }

  for (const unsigned index : {2u, 3u}) {
    auto [outcome, socket] = selfcheck_join(port, kPassword, fill("朋友{}", {to_text(index)}));
    if (const auto* in = std::get_if<In>(&outcome)) {
      held.push_back({in->name, std::move(socket)});
    } else {
      report.fail(fill("  ✗ 第 {} 位本该进得来，结果：{}", {to_text(index), debug_text(outcome)}));
    }
  }

  std::vector<std::string> names;
  for (const HeldClient& client : held) names.push_back(client.name);
  print_line(fill("  同时占住的字母位：{}", {quoted_list(names)}));
  std::vector<std::string> distinct = names;
  std::sort(distinct.begin(), distinct.end());
  const bool all_distinct = std::adjacent_find(distinct.begin(), distinct.end()) == distinct.end();
  report.check(held.size() == 3 && all_distinct, "  ✓ 三个人同时在场，字母一个都不撞",
               fill("  ✗ 字母撞号或没占满：{}", {quoted_list(names)}));

  {
    auto [outcome, socket] = selfcheck_join(port, kPassword, "第4位");
    if (const auto* refused = std::get_if<Refused>(&outcome)) {
      if (refused->reason.find("满") == std::string::npos) {
        report.fail(fill("  ✗ 拒了，可理由里没提满员：{}", {refused->reason}));
        return;
      }
      report.pass(fill("  ✓ 排满之后有句话等着后来的人：{}", {refused->reason}));
    } else if (const auto* in = std::get_if<In>(&outcome)) {
      report.fail(fill("  ✗ 3 个位置都占着，第 4 位居然排到了「{}」", {in->name}));
      return;
    } else {
      report.fail(fill("  ✗ 第 4 位连都没连上：{}", {std::get<Failed>(outcome).message}));
      return;
    }
  }

  if (held.empty()) return;
  held.front().socket.close();
  held.erase(held.begin());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto [outcome, socket] = selfcheck_join(port, kPassword, "补位");
  if (const auto* in = std::get_if<In>(&outcome)) {
    report.pass(fill("  ✓ 有人退出去，位置立刻腾出来了（补位排到「{}」）", {in->name}));
    held.push_back({in->name, std::move(socket)});
  } else {
    report.fail(fill("  ✗ 已经腾开一个位，补位的却进不来：{}", {debug_text(outcome)}));
  }
}

// The body of the server thread: the run loop over the self-check's room until the stop
// flag is set; the room and the console end go with the thread.
void selfcheck_server_thread(ServerApp app, TcpListener listener, ConsoleReceiver console,
                             const StopFlag& stop_flag) {
  run_server(app, listener, console, stop_flag);
}

}  // namespace

std::string debug_text(const JoinOutcome& outcome) {
  if (const auto* in = std::get_if<join_outcome::In>(&outcome)) {
    return fill("In { name: {}, perms: {} }", {debug_quoted(in->name), debug_perms(in->perms)});
  }
  if (const auto* refused = std::get_if<join_outcome::Refused>(&outcome)) {
    return fill("Refused({})", {debug_quoted(refused->reason)});
  }
  return fill("Failed({})", {debug_quoted(std::get<join_outcome::Failed>(outcome).message)});
}

std::pair<JoinOutcome, TcpSocket> selfcheck_join(std::uint16_t port, std::string_view password,
                                                 std::string_view name) {
  using join_outcome::Failed;
  auto connected = TcpSocket::connect("127.0.0.1", port);
  if (!connected) return {Failed{fill("连不上：{}", {connected.error()})}, TcpSocket{}};
  TcpSocket socket = std::move(*connected);
  (void)socket.set_read_timeout(kSelfcheckReadTimeoutMs);

  // The preamble, then the Hello frame, sent together.
  Bytes out = {'Q', 'V', static_cast<std::uint8_t>(kProtocolVersion & 0xFF),
               static_cast<std::uint8_t>(kProtocolVersion >> 8)};
  if (!append_frame(out, msg::Hello{std::string(name), std::string(password)}, kProtocolVersion)) {
    BRELK_FAULT("Hello does not encode at the current protocol version");
  }
  if (!write_all(socket, out)) return {Failed{"写不出去"}, TcpSocket{}};

  RecvBuffer buffer;
  std::array<std::uint8_t, 8192> chunk{};
  while (true) {
    auto decoded = decode_frame(buffer);
    if (!decoded) return {Failed{fill("帧解不开：{}", {debug_text(decoded.error())})}, TcpSocket{}};
    if (decoded->has_value()) {
      JoinOutcome outcome = outcome_of(**decoded);
      if (std::holds_alternative<join_outcome::In>(outcome)) return {std::move(outcome), std::move(socket)};
      return {std::move(outcome), TcpSocket{}};
    }
    const IoResult result = socket.read(chunk);
    if (result.status == IoStatus::Interrupted) continue;
    if (result.status == IoStatus::Closed || (result.status == IoStatus::Done && result.bytes == 0)) {
      return {Failed{"服务端收了连接，没回话"}, TcpSocket{}};
    }
    if (result.status != IoStatus::Done) {
      return {Failed{fill("读失败：{}", {system_error_text(result.error)})}, TcpSocket{}};
    }
    buffer.compact();
    buffer.append(std::span<const std::uint8_t>(chunk.data(), result.bytes));
  }
}

int run_selfcheck() { return run_selfcheck_with(selfcheck_config()); }

ServerConfig selfcheck_config() {
  ServerConfig config = default_config();
  config.room = "自检房";
  config.password = std::string(kPassword);
  config.capacity = 3;
  config.seed = 4242;
  config.autosave = 0;
  config.port = 0;
  config.discovery = false;
  config.save.reset();
  const std::optional<Perms> perms = parse_perms("挖放,合成,说话");
  if (!perms) BRELK_FAULT("the self-check's permission text does not parse");
  config.perms = *perms;
  return config;
}

int run_selfcheck_with(const ServerConfig& config) {
  print_line("BRELK 服务器自检（只连回环，不占着 4445，也不碰存档）");
  Report report;

  auto opened = open_or_create_world(config);
  if (!opened) {
    print_line(fill("  ✗ 世界起不来：{}", {opened.error()}));
    return 1;
  }
  ServerApp app = std::move(*opened);
  // Nothing of the check may land in the working directory: no admin log file either.
  app.room.log_path.clear();

  auto bound = TcpListener::bind(0, ListenOn::Loopback);
  if (!bound) {
    print_line(fill("  ✗ 回环端口都开不了：{}", {bound.error()}));
    return 1;
  }
  TcpListener listener = std::move(*bound);
  const std::uint16_t port = listener.local_port();
  if (port == 0) BRELK_FAULT("the self-check listener has no port");
  app.config.port = port;

  print_line(fill("  房间「{}」，{} 个字母位，密码「{}」，默认待遇 {}",
                  {app.config.room, to_text(app.config.capacity), kPasswordMark, perms_text(app.config.perms)}));

  console_checks(app, report);

  // The loop never gets a console line: the sending end goes at once.
  ConsoleChannel channel = open_console_channel();
  { ConsoleSender released = std::move(channel.sender); }
  StopFlag stop_flag;
  std::vector<HeldClient> held;
  {
    std::jthread server;
    try {
      server = std::jthread(selfcheck_server_thread, std::move(app), std::move(listener), std::move(channel.receiver),
                            std::cref(stop_flag));
    } catch (const std::system_error&) {
      BRELK_FAULT("the self-check server thread could not be started");
    }
    join_checks(port, report, held);
    stop_flag.request();
    held.clear();
  }

  if (report.failures == 0) {
    print_line("自检通过：密码、排位、名额、权限、管理员命令都对得上。");
    return 0;
  }
  print_line("");
  print_line(fill("自检有 {} 项不对，见上面 ✗。", {to_text(report.failures)}));
  return 1;
}

}  // namespace brelk
