/*
 * Builds the operator's start-up text from the configuration and the live room, then writes it to
 * standard output. banner_text only assembles a string from its arguments, while print_banner
 * supplies the local addresses and does the output in one write and a flush.
 */
#include "bin_server/banner.h"

#include <cstdio>

#include "base/text.h"
#include "platform/host.h"

namespace brelk {

std::string banner_text(const ServerApp& app, const std::vector<std::string>& addresses) {
  const ServerConfig& config = app.config;
  const Room& room = app.room;
  // Only this flag reaches the text, never the password.
  const bool has_password = !room.password.empty();
  const std::string port = to_text(static_cast<unsigned>(config.port));
  std::string text;
  const auto line = [&](std::string_view content) {
    text += content;
    text += '\n';
  };

  line(fill("══ BRELK 专用服务器 · 房间「{}」══", {config.room}));
  if (addresses.empty()) {
    line("本机地址：（没抓到网卡地址，看看防火墙）");
  } else {
    line("客户端「输入服务器地址…」里填：");
    for (const std::string& address : addresses) line(fill("    {}:{}", {address, port}));
  }
  if (!has_password) line("房间密码：（没设，直接进；想设就敲 password 你的密码）");
  // The count comes from the room's seats, not from the configured capacity.
  line(fill("位置：a~z 里 {} 个（{}），进去以后名字由服务器排，每人一个字母。",
            {to_text(static_cast<std::uint64_t>(room.seats.size())), has_password ? "要密码" : "不要密码"}));
  line(fill("默认待遇：{}（想给某一位单独配：perm 字母 全部|无|挖放,合成,说话,睡觉）", {perms_text(room.default_perms)}));
  line("权限表：挖放=挖和放方块 · 合成=合成/理背包/丢东西 · 说话=聊天 · 睡觉=过夜并记家");
  const std::string seed = to_text(room.world.seed);
  // An unset save path means that nothing is stored, so the autosave interval is mentioned only in
  // the other branch.
  if (!config.save) {
    line(fill("世界：{}（种子 {}，不存盘 —— 重启就重开一个）", {config.world, seed}));
  } else {
    // An interval of 0 means no automatic saving.
    const std::string autosave =
        config.autosave != 0 ? fill("每 {} 刻自动存", {to_text(config.autosave)}) : std::string("不自动存");
    line(fill("世界：{}（种子 {}，存档 {}，{}）", {config.world, seed, config.save->string(), autosave}));
  }
  line("输入 help 看命令，stop 关服（关服前会存一次盘）。");
  if (config.discovery) {
    line("（4445 上会应答广播，游戏里「找房间」那页能看到这台；防火墙拦 UDP 就只能手输地址）");
  }
  return text;
}

void print_banner(const ServerApp& app) {
  const std::string text = banner_text(app, local_addresses());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace brelk
