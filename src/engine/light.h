#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/chunk.h"

namespace brelk {

struct World;

// How much light a block takes from light passing through it: air 0, opaque blocks 15,
// water 2, every other id (96-255 included) 1.
extern const std::array<std::uint8_t, 256> OPACITY;

// Block light emitted by each block id; furnace and lamp are 0 here, their lit variants
// (data bit 0 set) emit 13 and 15 (see light_emission).
extern const std::array<std::uint8_t, 256> EMISSION;

// The block light a cell of block `id` and data `data` emits: EMISSION, or 13 for a lit
// furnace and 15 for a lit lamp.
[[nodiscard]] std::uint8_t light_emission(std::uint8_t id, std::uint8_t data);

enum class LightMode : std::uint8_t { Sky, Block };

// The per-thread working copy of a square of columns: five grids of side x side x 128
// cells indexed x + side * (z + side * y), and the flood-fill queue of cells packed as
// x | z << 21 | y << 42. Reused between calls and only grown.
struct LightScratch {
  std::int32_t side = 0;
  std::vector<std::uint8_t> block;
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> opacity;
  std::vector<std::uint8_t> sky;
  std::vector<std::uint8_t> block_light;
  std::vector<std::uint64_t> queue;
  std::vector<std::uint64_t> emitters;      // emitting cells found while the columns were copied
  std::vector<std::uint8_t> running;        // side x side: running sky values of the vertical pass
  std::vector<std::int16_t> top;            // side x side: highest cell that takes light, or -1
  std::vector<std::int16_t> ground;         // side x side: highest opaque cell, or 0

  // Sets the side, grows the storage when needed, zeroes the block light and empties the
  // queues. The caller then writes every column's block, data and opacity.
  void reset(std::int32_t new_side);
  [[nodiscard]] std::size_t index(std::int32_t x, std::int32_t y, std::int32_t z) const {
    return static_cast<std::size_t>(x) +
           static_cast<std::size_t>(side) * (static_cast<std::size_t>(z) +
                                             static_cast<std::size_t>(side) * static_cast<std::size_t>(y));
  }
  [[nodiscard]] std::vector<std::uint8_t>& grid(LightMode mode) { return mode == LightMode::Sky ? sky : block_light; }
  void push(std::int32_t x, std::int32_t y, std::int32_t z) {
    queue.push_back(static_cast<std::uint64_t>(x) | static_cast<std::uint64_t>(z) << 21 |
                    static_cast<std::uint64_t>(y) << 42);
  }
};

// The calling thread's scratch.
[[nodiscard]] LightScratch& light_scratch();

// Gives the calling thread's scratch memory back. The opening lights a large square once;
// the edits of a running world relight small ones and grow a small scratch again.
void release_light_scratch();

// Recomputes sky and block light of the (2r + 1) x (2r + 1) columns centred on (cx, cz)
// from their blocks and from the light stored just outside the square, and stores it into
// those of them that are loaded. Writes nothing when none of them is loaded.
void relight_area(World& world, std::int32_t cx, std::int32_t cz, std::int32_t r);

// Seeds the scratch's grid of `mode` from the light of the loaded cells just outside the
// square whose first column is (cx - r, cz - r): a value v >= 2 lights the face cell
// beside it with v - 1 when that is more, and queues it.
void import_border_light(const World& world, std::int32_t cx, std::int32_t cz, std::int32_t r, LightMode mode,
                         LightScratch& scratch);

// Floods the queued cells' light through the scratch's grid of `mode` until the queue is
// empty; every cell ends at the highest value any path from a seed gives it.
void spread_light(LightScratch& scratch, LightMode mode);

// Relights the loaded area as one square (or, when the loaded columns are spread far
// apart, column by column with its neighbours), then works off up to 16384 keys of the
// relight queue in ascending (cx, cz) order, each with its neighbours.
void relight_pending(World& world);

// Lights one column on its own, as generation does: sky and block light flood inside the
// column only.
void light_chunk_alone(Chunk& chunk);

}  // namespace brelk
