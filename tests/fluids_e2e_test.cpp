// End to end through the real binary: a player digs a pit beside its feet, pours water into
// it, digs the next cell, and the water that flows into the dug cell reaches its client as
// SetBlock over the following ticks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/number.h"
#include "engine/chunk.h"
#include "engine/net.h"
#include "engine/world.h"
#include "support/files.h"
#include "support/server_process.h"
#include "support/test_client.h"

namespace brelk {
namespace {

using testing::ServerOptions;
using testing::ServerProcess;
using testing::TestClient;

constexpr std::uint64_t kSeed = 42;

// A dry, level strip of ground near the middle of the generated land: the column to stand
// on and the three east of it end in the same diggable top block with open sky above, and
// no water lies within a cell of them. Answers the standing column.
std::optional<std::pair<std::int32_t, std::int32_t>> dry_strip() {
  World world = new_world(kSeed);
  for (std::int32_t cx = -3; cx <= 3; ++cx) {
    for (std::int32_t cz = -3; cz <= 3; ++cz) generate_chunk(world, cx, cz);
  }
  const auto top_of = [&](std::int32_t x, std::int32_t z) {
    std::int32_t y = kChunkHeight - 1;
    while (y > 0 && !is_solid(block_at(world, x, y, z))) --y;
    return y;
  };
  for (std::int32_t z = -40; z <= 40; ++z) {
    for (std::int32_t x = -40; x <= 36; ++x) {
      const std::int32_t top = top_of(x, z);
      bool ok = top > 0 && top < 78;
      for (std::int32_t dx = 0; dx <= 3 && ok; ++dx) {
        const std::uint8_t ground = block_at(world, x + dx, top, z);
        ok = top_of(x + dx, z) == top && (ground == kBlockGrass || ground == kBlockDirt || ground == kBlockSand);
        for (std::int32_t wx = -1; wx <= 1 && ok; ++wx) {
          for (std::int32_t wz = -1; wz <= 1 && ok; ++wz) {
            for (std::int32_t wy = top - 2; wy <= top + 2 && ok; ++wy) {
              ok = block_at(world, x + dx + wx, wy, z + wz) != kBlockWater;
            }
          }
        }
      }
      if (ok) return std::pair{x, z};
    }
  }
  return std::nullopt;
}

TEST(FluidsEndToEnd, WaterFlowsIntoACellDugBesideItAndTheClientSeesIt) {
  testing::TempDir directory;
  const std::filesystem::path save = directory.path() / "world.qvsv";
  const auto strip = dry_strip();
  ASSERT_TRUE(strip);
  Inventory inventory;
  inventory.s[0] = Stack{kBlockWater, 1, 0};
  ASSERT_TRUE(testing::write_seat_save(
      save, inventory, kSeed, Vec3{static_cast<float>(strip->first) + 0.5F, 80.0F, static_cast<float>(strip->second) + 0.5F}));
  auto server = ServerProcess::start(ServerOptions{.arguments = {"--save", save.string()}, .with_port = true, .directory = std::nullopt});
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->wait_listening()) << server->stderr_text();
  auto client = TestClient::connect(server->port());
  ASSERT_TRUE(client);
  const auto welcome = client->join("tester");
  ASSERT_TRUE(welcome);
  ASSERT_EQ(welcome->inventory.s[0], (Stack{kBlockWater, 1, 0}));
  ASSERT_NE(welcome->spawn_ground, -32768);

  const std::int32_t x = floor_to<std::int32_t>(welcome->spawn.x);
  const std::int32_t z = floor_to<std::int32_t>(welcome->spawn.z);
  const std::int32_t y = welcome->spawn_ground - 1;  // the ground level under the feet
  // A pit two cells east of the feet, the water poured into it, then the next cell dug.
  ASSERT_TRUE(client->send(msg::Dig{.x = x + 2, .y = y, .z = z}));
  ASSERT_TRUE(client->send(msg::Place{.x = x + 2, .y = y - 1, .z = z, .face = 1, .id = kBlockWater, .data = 0}));
  const auto poured = client->wait_for<msg::Inventory>();
  ASSERT_TRUE(poured);
  ASSERT_TRUE(client->send(msg::Ping{.seq = 1}));
  ASSERT_TRUE(client->wait_for<msg::Pong>());
  ASSERT_TRUE(testing::all_of<msg::Deny>(client->seen).empty()) << testing::all_of<msg::Deny>(client->seen)[0].reason;
  ASSERT_TRUE(client->send(msg::Dig{.x = x + 3, .y = y, .z = z}));

  // The pit fills with the source; the dug cell beside it gets flowing water a tick later.
  bool source_seen = false;
  std::optional<msg::SetBlock> flowed;
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  while (!flowed && std::chrono::steady_clock::now() < deadline) {
    const auto set = client->wait_for<msg::SetBlock>(std::chrono::milliseconds{5000});
    if (!set) break;
    if (set->x == x + 2 && set->y == y && set->z == z && set->id == kBlockWater) source_seen = true;
    if (set->x == x + 3 && set->y == y && set->z == z && set->id == kBlockWater) flowed = set;
  }
  EXPECT_TRUE(source_seen);
  ASSERT_TRUE(flowed);
  EXPECT_EQ(flowed->data, 1);
}

}  // namespace
}  // namespace brelk
