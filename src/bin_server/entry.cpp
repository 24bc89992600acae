#include "bin_server/entry.h"

#include <cstdio>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/fault.h"
#include "base/text.h"
#include "bin_server/banner.h"
#include "bin_server/config_file.h"
#include "bin_server/console_reader.h"
#include "bin_server/options.h"
#include "bin_server/selfcheck.h"
#include "engine/server.h"
#include "engine/serverapp.h"
#include "platform/console.h"
#include "platform/tcp.h"

namespace brelk {

namespace {

// ---- Start-up ----

constexpr int kExitNormal = 0;
constexpr int kExitWorldOrPort = 1;
constexpr int kExitBadStart = 2;

void write_out(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Arguments after the program name, in order. Here they are the bytes as given.
std::vector<std::string> collect_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int index = 1; index < argc; ++index) arguments.emplace_back(argv[index]);
  return arguments;
}

// A bad argument or configuration: the message, an empty line, then the usage.
int fail_start(std::string_view message) {
  write_out(stderr, fill("起不来：{}\n\n", {message}));
  write_out(stdout, usage_text());
  return kExitBadStart;
}

int fail_port(std::uint16_t port, std::string_view error) {
  // 65535 has no port above it; the one below it is the nearest free choice.
  const unsigned suggestion = port == 65535 ? 65534u : static_cast<unsigned>(port) + 1u;
  write_out(stderr, fill("端口 {} 开不起来：{}\n多半是这台机器上已经有一个服务器在跑了。换个端口：brelk-server --port {}\n",
                         {to_text(static_cast<unsigned>(port)), error, to_text(suggestion)}));
  return kExitWorldOrPort;
}

void start_console_reader(ConsoleSender sender) {
  try {
    std::thread(console_reader, std::move(sender)).detach();
  } catch (const std::system_error&) {
    BRELK_FAULT("the console reader thread could not be started");
  }
}

}  // namespace

int server_main(int argc, char** argv) {
  set_console_utf8();
  init_sockets();
  const std::vector<std::string> arguments = collect_arguments(argc, argv);

  if (has_argument(arguments, "--help") || has_argument(arguments, "-h")) {
    write_out(stdout, usage_text());
    return kExitNormal;
  }
  if (has_argument(arguments, "--selfcheck")) return run_selfcheck();

  // A path or value that is not text must not reach the loader, so every argument is
  // checked before the configuration path is taken from them.
  if (const auto refused = check_arguments_text(arguments)) return fail_start(*refused);
  const std::string config_path = config_path_of(arguments);

  auto loaded = load_config(config_path, has_argument(arguments, "--make-config"));
  if (!loaded) return fail_start(loaded.error());
  if (const auto applied = apply_arguments(loaded->config, arguments); !applied) {
    return fail_start(applied.error());
  }

  auto app = open_or_create_world(loaded->config);
  if (!app) {
    write_out(stderr, fill("世界起不来：{}\n", {app.error()}));
    return kExitWorldOrPort;
  }
  app->room.config_path = config_path;

  auto listener = TcpListener::bind(app->config.port);
  if (!listener) return fail_port(app->config.port, listener.error());

  print_lines(loaded->notes);
  print_banner(*app);

  ConsoleChannel channel = open_console_channel();
  start_console_reader(std::move(channel.sender));
  const StopFlag stop_flag;
  run_server(*app, *listener, channel.receiver, stop_flag);

  write_out(stdout, "服务器已关闭。\n");
  return kExitNormal;
}

}  // namespace brelk
