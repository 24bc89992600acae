// A server that autosaves every tick while a client digs and places, killed with SIGKILL at
// random moments: every next start must open the world, and the save file on disk must
// always be one the reader accepts. The real binary runs in one directory throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "base/number.h"
#include "engine/net.h"
#include "engine/server.h"
#include "platform/durable_file.h"
#include "support/files.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace brelk {
namespace {

using std::chrono::milliseconds;
using testing::ServerOptions;
using testing::ServerProcess;
using testing::TempDir;
using testing::TestClient;

// A hundred kills; the sanitizer build, whose server starts several times slower, runs a
// quarter of them over the same path.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kKills = 25;
#else
constexpr int kKills = 100;
#endif

// The item in the client's hand by the last Inventory it was sent, 0 for none.
std::uint8_t held_block(const TestClient& client) {
  const auto inventories = testing::all_of<msg::Inventory>(client.seen);
  if (inventories.empty()) return 0;
  const Stack& held = inventories.back().inventory.s[held_slot(inventories.back().inventory)];
  return held.empty() || held.id > 255 ? 0 : static_cast<std::uint8_t>(held.id);
}

// Digs and places round the spawn point for `busy`, reading what the server sends meanwhile.
void dig_and_place(TestClient& client, const msg::Welcome& welcome, milliseconds busy, std::mt19937& random) {
  const std::int32_t x = floor_to<std::int32_t>(welcome.spawn.x);
  const std::int32_t z = floor_to<std::int32_t>(welcome.spawn.z);
  // The ground height is unknown (-32768) where the spawn column's cells were dug away; the
  // spawn point's own height serves then. Cells stay inside the world either way.
  const std::int32_t reported = welcome.spawn_ground;
  const std::int32_t ground =
      std::clamp(reported >= 0 ? reported : floor_to<std::int32_t>(welcome.spawn.y), std::int32_t{5}, std::int32_t{127});
  std::uniform_int_distribution<std::int32_t> offset(-2, 2);
  std::uniform_int_distribution<std::int32_t> depth(1, 3);
  const auto until = std::chrono::steady_clock::now() + busy;
  while (std::chrono::steady_clock::now() < until && !client.closed()) {
    const std::int32_t dx = offset(random), dz = offset(random), y = ground - depth(random);
    if (!client.send(msg::Dig{.x = x + dx, .y = y, .z = z + dz})) return;
    if (const std::uint8_t block = held_block(client); block != 0) {
      if (!client.send(msg::Place{.x = x + dx, .y = y - 1, .z = z + dz, .face = 1, .id = block, .data = 0})) return;
    }
    (void)client.next(milliseconds{2});
  }
}

TEST(CrashSafety, AServerKilledWhileAutosavingEveryTickAlwaysReopensItsWorld) {
  TempDir dir;
  testing::write_all(dir.path() / "server.cfg", "autosave=1\nsave=world.qvsv\nseed=4242\ncapacity=4\n");
  const std::filesystem::path save = dir.path() / "world.qvsv";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("kill moments from seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> busy_ms(0, 300);

  int saves_read = 0;
  bool edited = false;
  for (int kill = 0; kill <= kKills; ++kill) {
    SCOPED_TRACE("start " + std::to_string(kill));
    ServerOptions options;
    options.directory = dir.path();
    options.arguments = {"--config", "server.cfg"};
    auto server = ServerProcess::start(options);
    ASSERT_TRUE(server);
    if (!server->wait_listening()) {
      const auto code = server->wait_exit(milliseconds{0});
      FAIL() << "the world did not open (exit " << (code ? std::to_string(*code) : "none") << "): "
             << server->stderr_text();
    }
    if (kill == kKills) break;  // the last start only has to open the world
    if (auto client = TestClient::connect(server->port())) {
      if (const auto welcome = client->join()) dig_and_place(*client, *welcome, milliseconds{busy_ms(random)}, random);
    }
    server.reset();  // SIGKILL, wherever the server is

    // Whatever the moment, the file under the save's name is a whole save.
    if (!std::filesystem::exists(save)) continue;
    const auto bytes = read_file_bytes(save);
    ASSERT_TRUE(bytes) << bytes.error();
    const auto decoded = decode_save(*bytes);
    ASSERT_TRUE(decoded) << save_error_debug(decoded.error());
    ++saves_read;
    edited = edited || !decoded->edits.empty();
  }
  // Most runs lived long enough for an autosave, and the digging reached the file.
  EXPECT_GT(saves_read, kKills / 2);
  EXPECT_TRUE(edited);
}

}  // namespace
}  // namespace brelk
