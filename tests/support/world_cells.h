#pragma once

#include <cstdint>

#include "engine/world.h"

namespace brelk::test {

// Writes one cell straight into its column (created empty when absent) without queuing any
// follow-up work, the way generation leaves a cell.
inline void put_cell(World& world, std::int32_t x, std::int32_t y, std::int32_t z, std::uint8_t id,
                     std::uint8_t data = 0) {
  Chunk& chunk = world.chunks.get_or_create(chunk_key_of(x, z));
  chunk.blocks[cell_index(x, y, z)] = id;
  chunk.data[cell_index(x, y, z)] = data;
}

}  // namespace brelk::test
