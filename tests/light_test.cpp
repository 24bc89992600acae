#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "engine/chunk.h"
#include "engine/light.h"
#include "engine/world.h"

namespace brelk {
namespace {

// A world of hand-built columns; cells are written straight into the arrays so that no
// queue sees them.
class LightWorld : public ::testing::Test {
 protected:
  Chunk& load(std::int32_t cx, std::int32_t cz) { return *world.chunks.insert({cx, cz}, new_chunk(cx, cz)).first; }
  void put(std::int32_t x, std::int32_t y, std::int32_t z, std::uint8_t id, std::uint8_t data = 0) {
    Chunk* chunk = chunk_at(world, x, z);
    ASSERT_NE(chunk, nullptr);
    chunk->blocks[cell_index(x, y, z)] = id;
    chunk->data[cell_index(x, y, z)] = data;
  }
  // Fills the layers y0..y1 of a column with one block.
  void layer(Chunk& chunk, std::int32_t y0, std::int32_t y1, std::uint8_t id) {
    for (std::int32_t y = y0; y <= y1; ++y) {
      for (std::size_t i = 0; i < 256; ++i) chunk.blocks[static_cast<std::size_t>(y) * 256 + i] = id;
    }
  }
  int sky(std::int32_t x, std::int32_t y, std::int32_t z) const { return light_at(world, x, y, z) >> 4; }
  int block(std::int32_t x, std::int32_t y, std::int32_t z) const { return light_at(world, x, y, z) & 15; }

  World world = new_world(0);
};

TEST(LightTables, AgreeWithTheBlockTable) {
  for (int id = 0; id < 256; ++id) {
    const auto b = static_cast<std::uint8_t>(id);
    std::uint8_t opacity = 1;
    if (id == 0) opacity = 0;
    else if (id == kBlockWater) opacity = 2;
    else if (id < 96 && block_info(b).opaque) opacity = 15;
    EXPECT_EQ(OPACITY[b], opacity) << id;
    const std::uint8_t emission = (id >= 96 || id == kBlockFurnace || id == kBlockLamp) ? 0 : block_info(b).light;
    EXPECT_EQ(EMISSION[b], emission) << id;
  }
  EXPECT_EQ(light_emission(kBlockFurnace, 0), 0);
  EXPECT_EQ(light_emission(kBlockFurnace, 1), 13);
  EXPECT_EQ(light_emission(kBlockLamp, 3), 15);
  EXPECT_EQ(light_emission(kBlockLamp, 2), 0);
  EXPECT_EQ(light_emission(kBlockTorch, 0), 14);
}

TEST_F(LightWorld, SkyFallsToTheFloorAndStopsAtStone) {
  Chunk& chunk = load(0, 0);
  layer(chunk, 0, 63, kBlockStone);
  relight_area(world, 0, 0, 0);
  for (std::int32_t y = 63; y < 128; ++y) EXPECT_EQ(sky(5, y, 5), 15) << y;
  for (std::int32_t y = 0; y < 63; ++y) EXPECT_EQ(sky(5, y, 5), 0) << y;
  EXPECT_EQ(block(5, 70, 5), 0);
}

TEST_F(LightWorld, WaterCostsThreeLeavesAndGlassTwo) {
  Chunk& chunk = load(0, 0);
  layer(chunk, 0, 49, kBlockStone);
  layer(chunk, 50, 99, kBlockWater);
  relight_area(world, 0, 0, 0);
  const int water[] = {15, 12, 9, 6, 3, 0, 0};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(sky(7, 99 - i, 7), water[i]) << i;

  for (std::uint8_t id : {kBlockLeavesOak, kBlockGlass}) {
    layer(chunk, 50, 99, id);
    relight_area(world, 0, 0, 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(sky(7, 99 - i, 7), 15 - 2 * i) << int{id} << " " << i;
    EXPECT_EQ(sky(7, 91, 7), 0);
  }
}

// A hollow stone box from (2, 60, 2) to (12, 70, 12) under an open sky.
void stone_box(Chunk& chunk) {
  for (std::int32_t y = 60; y <= 70; ++y) {
    for (std::int32_t z = 2; z <= 12; ++z) {
      for (std::int32_t x = 2; x <= 12; ++x) {
        const bool wall = y == 60 || y == 70 || z == 2 || z == 12 || x == 2 || x == 12;
        if (wall) chunk.blocks[cell_index(x, y, z)] = kBlockStone;
      }
    }
  }
}

TEST_F(LightWorld, TorchInAClosedRoom) {
  Chunk& chunk = load(0, 0);
  stone_box(chunk);
  put(7, 65, 7, kBlockTorch);
  relight_area(world, 0, 0, 0);
  EXPECT_EQ(block(7, 65, 7), 14);
  EXPECT_EQ(block(8, 65, 7), 13);
  EXPECT_EQ(block(7, 67, 7), 12);
  EXPECT_EQ(block(10, 67, 9), 7);  // 3 + 2 + 2 steps away
  EXPECT_EQ(block(7, 65, 11), 10);
  EXPECT_EQ(block(7, 65, 13), 0);  // outside the wall
  EXPECT_EQ(block(1, 65, 7), 0);
  EXPECT_EQ(sky(7, 65, 7), 0);     // the roof keeps the sky out
  EXPECT_EQ(sky(7, 71, 7), 15);
}

TEST_F(LightWorld, OpaqueEmittersAndFurnaces) {
  Chunk& chunk = load(0, 0);
  stone_box(chunk);
  put(2, 65, 7, kBlockGlowstone);  // set into the west wall
  put(12, 65, 7, kBlockFurnace, 0);
  put(7, 69, 7, kBlockFurnace, 1);  // a lit furnace hanging under the roof
  relight_area(world, 0, 0, 0);
  EXPECT_EQ(block(2, 65, 7), 15);
  EXPECT_EQ(block(3, 65, 7), 14);
  EXPECT_EQ(block(1, 65, 7), 14);   // glowstone lights both sides of the wall
  EXPECT_EQ(block(12, 65, 7), 0);   // an unlit furnace lights nothing
  EXPECT_EQ(block(11, 65, 7), 6);   // nine steps from the glowstone, eight from the lit furnace
  EXPECT_EQ(block(7, 69, 7), 13);
  EXPECT_EQ(block(7, 68, 7), 12);
  EXPECT_EQ(block(6, 69, 7), 12);
}

TEST_F(LightWorld, NoWrapAcrossTheSquare) {
  Chunk& chunk = load(0, 0);
  layer(chunk, 0, 127, kBlockGlass);  // no sky flood to hide a leak
  put(0, 64, 5, kBlockGlowstone);   // on the west face
  put(5, 64, 0, kBlockGlowstone);   // on the north face
  relight_area(world, 0, 0, 0);
  EXPECT_EQ(block(0, 64, 5), 15);
  EXPECT_EQ(block(1, 64, 5), 13);
  EXPECT_EQ(block(0, 63, 5), 13);
  // The cells just before them in grid order lie on the far side of the square.
  EXPECT_EQ(block(15, 64, 4), 0);
  EXPECT_EQ(block(5, 63, 15), 0);
}

TEST_F(LightWorld, BorderLightComesInFromLoadedNeighboursOnly) {
  Chunk& room = load(0, 0);
  layer(room, 100, 100, kBlockStone);  // a roof over the whole column
  Chunk& east = load(1, 0);
  east.light.fill(0xF0);  // stored light of the neighbour
  relight_area(world, 0, 0, 0);
  EXPECT_EQ(sky(15, 50, 8), 14);
  EXPECT_EQ(sky(10, 50, 8), 9);
  EXPECT_EQ(sky(0, 50, 8), 0);
  EXPECT_EQ(sky(16, 50, 8), 15);  // the neighbour itself is not rewritten

  World alone = new_world(0);
  Chunk& only = *alone.chunks.insert({0, 0}, new_chunk(0, 0)).first;
  layer(only, 100, 100, kBlockStone);
  relight_area(alone, 0, 0, 0);
  EXPECT_EQ(light_at(alone, 15, 50, 8) >> 4, 0);
}

TEST_F(LightWorld, ASquareWithoutColumnsWritesNothing) {
  Chunk& far = load(10, 10);
  far.light.fill(0x37);
  relight_area(world, 0, 0, 2);
  EXPECT_EQ(far.light[0], 0x37);
  EXPECT_EQ(world.chunks.size(), 1u);
}

TEST_F(LightWorld, PendingRelightsTheLoadedSquareThenTheQueue) {
  for (std::int32_t cx = -3; cx <= 3; ++cx) {
    for (std::int32_t cz = -3; cz <= 3; ++cz) layer(load(cx, cz), 0, 60, kBlockStone);
  }
  relight_pending(world);
  EXPECT_EQ(light_scratch().side, 16 * 7);  // one square of radius 3
  EXPECT_EQ(sky(-48, 61, -48), 15);
  EXPECT_EQ(sky(55, 60, 55), 15);
  EXPECT_EQ(sky(55, 59, 55), 0);

  put(40, 59, 40, kBlockTorch);  // a torch walled into the ground, not yet lit
  world.relight_queue.push({9, 9});  // not loaded: dropped
  world.relight_queue.push({2, 2});
  world.relight_queue.push({3, 3});  // covered by the square round (2, 2)
  relight_pending(world);
  EXPECT_TRUE(world.relight_queue.empty());
  EXPECT_EQ(block(40, 59, 40), 14);
  EXPECT_EQ(block(40, 60, 40), 0);  // stone all round keeps its light in its cell
}

TEST_F(LightWorld, FarColumnsAreLitWithTheirNeighboursNotAsOneHugeSquare) {
  layer(load(0, 0), 0, 60, kBlockStone);
  layer(load(1000, -1000), 0, 20, kBlockStone);
  relight_pending(world);
  EXPECT_EQ(sky(8, 61, 8), 15);
  EXPECT_EQ(sky(16000 + 8, 21, -16000 + 8), 15);
  EXPECT_EQ(sky(16000 + 8, 19, -16000 + 8), 0);
  EXPECT_LE(light_scratch().side, 3 * 16);
  EXPECT_TRUE(world.relight_queue.empty());
}

TEST(LightScratch, EachThreadHasItsOwn) {
  LightScratch* main_scratch = &light_scratch();
  LightScratch* other = nullptr;
  std::thread thread([&] {
    other = &light_scratch();
    Chunk chunk;
    light_chunk_alone(chunk);
  });
  thread.join();
  EXPECT_NE(main_scratch, other);
}

}  // namespace
}  // namespace brelk
