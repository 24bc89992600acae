#include "engine/light.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/world.h"

namespace brelk {
namespace {

// Blocks that stop light completely: the opaque column of the block table, kept here as a
// constant table so that lighting needs no start-up work (a test checks it against the table).
constexpr std::uint8_t kOpaqueIds[] = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 15, 16, 17, 18, 22, 23, 24, 25, 26, 27, 28, 29,
    30, 31, 32, 34, 40, 41, 42, 43, 47, 49, 50, 51, 52, 53, 57, 59, 60, 61, 62, 63, 64, 65, 66,
    70, 71, 72, 73, 74, 75, 76, 77, 83, 84, 94};

constexpr std::array<std::uint8_t, 256> make_opacity() {
  std::array<std::uint8_t, 256> table{};
  table.fill(1);
  table[0] = 0;
  table[kBlockWater] = 2;
  for (std::uint8_t id : kOpaqueIds) table[id] = 15;
  return table;
}

constexpr std::array<std::uint8_t, 256> make_emission() {
  std::array<std::uint8_t, 256> table{};
  table[kBlockLava] = 15;
  table[kBlockGlowstone] = 15;
  table[kBlockTorch] = 14;
  table[kBlockCampfire] = 13;
  table[kBlockRedstoneTorch] = 7;
  table[kBlockBlockRedstone] = 4;
  return table;
}

constexpr std::uint64_t kCoordMask = (std::uint64_t{1} << 21) - 1;

// A loaded square is relit as one piece up to this radius (9 x 9 columns, about 2.6 MB
// per grid); a wider spread of loaded columns is relit column by column.
constexpr std::int32_t kMaxSquareRadius = 4;

// Relight-queue work per call: rounds of 64 keys, at most 256 rounds.
constexpr std::size_t kRelightRoundKeys = 64;
constexpr std::size_t kRelightRounds = 256;

const std::array<std::uint8_t, 256> kEmission = make_emission();

inline std::uint8_t emission_of(std::uint8_t id, std::uint8_t data) {
  if (id == kBlockFurnace) return (data & 1) != 0 ? 13 : 0;
  if (id == kBlockLamp) return (data & 1) != 0 ? 15 : 0;
  return kEmission[id];
}

bool is_emitter(std::uint8_t id, std::uint8_t data) { return emission_of(id, data) > 0; }

// Ids that emit, or emit when lit: the only ones whose data needs a look.
constexpr std::array<bool, 256> kMayEmit = [] {
  std::array<bool, 256> table{};
  const std::array<std::uint8_t, 256> emission = make_emission();
  for (std::size_t id = 0; id < 256; ++id) table[id] = emission[id] > 0;
  table[kBlockFurnace] = true;
  table[kBlockLamp] = true;
  return table;
}();

constexpr std::uint64_t pack(std::int32_t x, std::int32_t y, std::int32_t z) {
  return static_cast<std::uint64_t>(x) | static_cast<std::uint64_t>(z) << 21 | static_cast<std::uint64_t>(y) << 42;
}

// Copies block ids, data and opacity of `chunk` into the scratch at grid offset (ox, oz),
// noting its emitters on the way.
void load_column(LightScratch& s, const Chunk& chunk, std::int32_t ox, std::int32_t oz) {
  for (std::int32_t y = 0; y < kChunkHeight; ++y) {
    for (std::int32_t z = 0; z < 16; ++z) {
      const std::size_t from = cell_index(0, y, z);
      const std::size_t to = s.index(ox, y, oz + z);
      for (std::int32_t x = 0; x < 16; ++x) {
        const std::uint8_t id = chunk.blocks[from + x];
        s.opacity[to + x] = OPACITY[id];
        if (kMayEmit[id] && is_emitter(id, chunk.data[from + x])) s.emitters.push_back(pack(ox + x, y, oz + z));
      }
      std::copy_n(chunk.blocks.begin() + static_cast<std::ptrdiff_t>(from), 16,
                  s.block.begin() + static_cast<std::ptrdiff_t>(to));
      std::copy_n(chunk.data.begin() + static_cast<std::ptrdiff_t>(from), 16,
                  s.data.begin() + static_cast<std::ptrdiff_t>(to));
    }
  }
}

// An absent column: air, data 0, opacity 0.
void clear_column(LightScratch& s, std::int32_t ox, std::int32_t oz) {
  for (std::int32_t y = 0; y < kChunkHeight; ++y) {
    for (std::int32_t z = 0; z < 16; ++z) {
      const auto to = static_cast<std::ptrdiff_t>(s.index(ox, y, oz + z));
      std::fill_n(s.block.begin() + to, 16, std::uint8_t{0});
      std::fill_n(s.data.begin() + to, 16, std::uint8_t{0});
      std::fill_n(s.opacity.begin() + to, 16, std::uint8_t{0});
    }
  }
}

void store_column(const LightScratch& s, Chunk& chunk, std::int32_t ox, std::int32_t oz) {
  for (std::int32_t y = 0; y < kChunkHeight; ++y) {
    for (std::int32_t z = 0; z < 16; ++z) {
      const std::size_t to = cell_index(0, y, z);
      const std::size_t from = s.index(ox, y, oz + z);
      for (std::int32_t x = 0; x < 16; ++x) {
        chunk.light[to + x] = static_cast<std::uint8_t>(s.sky[from + x] << 4 | s.block_light[from + x]);
      }
    }
  }
}

// Sky light straight down every vertical line. Then the cells that can pass light on are
// queued: of the cells with 2 or more that light can leave, only those with a neighbour the
// flood would raise. The others could never raise anything, since values only grow, so the
// flood ends where queueing every such cell would end. Above the tops of a line and of its
// four side neighbours everything is open sky at 15, so the search stops there.
void seed_sky(LightScratch& s) {
  const std::int32_t side = s.side;
  const auto row = static_cast<std::size_t>(side);
  const std::size_t layer = row * row;
  // Layer by layer from the top, with the running value of every vertical line, so the
  // grids are walked in memory order.
  std::vector<std::uint8_t>& running = s.running;
  std::vector<std::int16_t>& top = s.top;
  std::vector<std::int16_t>& ground = s.ground;
  running.assign(layer, 15);
  top.assign(layer, -1);
  ground.assign(layer, 0);
  for (std::int32_t y = kChunkHeight - 1; y >= 0; --y) {
    const std::size_t base = layer * static_cast<std::size_t>(y);
    for (std::size_t k = 0; k < layer; ++k) {
      const std::uint8_t opacity = s.opacity[base + k];
      std::uint8_t& value = running[k];
      s.sky[base + k] = value;
      if (opacity == 0) continue;
      if (top[k] < 0) top[k] = static_cast<std::int16_t>(y);
      if (opacity == 15 && ground[k] == 0) ground[k] = static_cast<std::int16_t>(y);
      value = opacity == 15 || value <= opacity ? 0 : static_cast<std::uint8_t>(value - opacity - 1);
    }
  }
  // Only cells above the first opaque cell of their line have light, and above `reach`
  // nothing can be raised, so each line is searched between the two.
  for (std::int32_t z = 0; z < side; ++z) {
    for (std::int32_t x = 0; x < side; ++x) {
      const std::size_t k = static_cast<std::size_t>(z) * row + static_cast<std::size_t>(x);
      std::int32_t highest = top[k];
      if (x > 0) highest = std::max<std::int32_t>(highest, top[k - 1]);
      if (x + 1 < side) highest = std::max<std::int32_t>(highest, top[k + 1]);
      if (z > 0) highest = std::max<std::int32_t>(highest, top[k - row]);
      if (z + 1 < side) highest = std::max<std::int32_t>(highest, top[k + row]);
      const std::int32_t reach = std::min(highest + 1, kChunkHeight - 1);
      for (std::int32_t y = ground[k]; y <= reach; ++y) {
        const std::size_t i = layer * static_cast<std::size_t>(y) + k;
        const std::int32_t v = s.sky[i];
        if (v < 2 || s.opacity[i] == 15) continue;
        const auto raises = [&](std::size_t n) {
          const std::int32_t opacity = s.opacity[n];
          return opacity != 15 && s.sky[n] + 1 + opacity < v;
        };
        if ((x > 0 && raises(i - 1)) || (x + 1 < side && raises(i + 1)) || (y > 0 && raises(i - layer)) ||
            (y + 1 < kChunkHeight && raises(i + layer)) || (z > 0 && raises(i - row)) ||
            (z + 1 < side && raises(i + row))) {
          s.push(x, y, z);
        }
      }
    }
  }
}

// Emitters take their emission and are queued.
void seed_blocks(LightScratch& s) {
  for (const std::uint64_t cell : s.emitters) {
    const auto x = static_cast<std::int32_t>(cell & kCoordMask);
    const auto z = static_cast<std::int32_t>((cell >> 21) & kCoordMask);
    const auto y = static_cast<std::int32_t>((cell >> 42) & kCoordMask);
    const std::size_t i = s.index(x, y, z);
    s.block_light[i] = emission_of(s.block[i], s.data[i]);
    s.queue.push_back(cell);
  }
}

const Chunk* loaded_chunk(const World& world, std::int32_t cx, std::int32_t cz) {
  return world.chunks.find(ChunkKey{cx, cz});
}

Chunk* loaded_chunk(World& world, std::int32_t cx, std::int32_t cz) { return world.chunks.find(ChunkKey{cx, cz}); }

// Reads one face: for each (face index t, y), the world cell outside the square is
// (wx(t), y, wz(t)) and the face cell in the grid is (gx(t), y, gz(t)).
template <typename Outside, typename Face>
void import_face(const World& world, LightMode mode, LightScratch& s, Outside outside, Face face) {
  const std::int32_t side = s.side;
  std::vector<std::uint8_t>& grid = s.grid(mode);
  for (std::int32_t t = 0; t < side; ++t) {
    const auto [wx, wz] = outside(t);
    const Chunk* chunk = loaded_chunk(world, wx >> 4, wz >> 4);
    if (chunk == nullptr) continue;
    const auto [gx, gz] = face(t);
    for (std::int32_t y = 0; y < kChunkHeight; ++y) {
      const std::uint8_t packed = chunk->light[cell_index(wx, y, wz)];
      const std::int32_t v = mode == LightMode::Sky ? packed >> 4 : packed & 15;
      if (v < 2) continue;
      const std::size_t i = s.index(gx, y, gz);
      if (grid[i] < v - 1) {
        grid[i] = static_cast<std::uint8_t>(v - 1);
        s.push(gx, y, gz);
      }
    }
  }
}

bool any_loaded(const World& world) { return !world.chunks.empty(); }

}  // namespace

const std::array<std::uint8_t, 256> OPACITY = make_opacity();
const std::array<std::uint8_t, 256> EMISSION = make_emission();

std::uint8_t light_emission(std::uint8_t id, std::uint8_t data) { return emission_of(id, data); }

void LightScratch::reset(std::int32_t new_side) {
  side = new_side;
  const std::size_t cells = static_cast<std::size_t>(new_side) * static_cast<std::size_t>(new_side) * kChunkHeight;
  for (auto* g : {&block, &data, &opacity, &sky, &block_light}) {
    if (g->size() < cells) g->resize(cells);
  }
  // Block ids, data and opacity are written column by column by the caller, and the sky
  // grid by the vertical pass; only block light starts at 0 everywhere.
  std::fill_n(block_light.begin(), cells, std::uint8_t{0});
  queue.clear();
  emitters.clear();
}

LightScratch& light_scratch() {
  thread_local LightScratch scratch;
  return scratch;
}

void release_light_scratch() { light_scratch() = LightScratch{}; }

void import_border_light(const World& world, std::int32_t cx, std::int32_t cz, std::int32_t r, LightMode mode,
                         LightScratch& s) {
  const std::int32_t side = s.side;
  const std::int32_t wx0 = (cx - r) * 16;
  const std::int32_t wz0 = (cz - r) * 16;
  using Pair = std::pair<std::int32_t, std::int32_t>;
  // West, east, north and south faces.
  import_face(world, mode, s, [&](std::int32_t t) { return Pair{wx0 - 1, wz0 + t}; },
              [&](std::int32_t t) { return Pair{0, t}; });
  import_face(world, mode, s, [&](std::int32_t t) { return Pair{wx0 + side, wz0 + t}; },
              [&](std::int32_t t) { return Pair{side - 1, t}; });
  import_face(world, mode, s, [&](std::int32_t t) { return Pair{wx0 + t, wz0 - 1}; },
              [&](std::int32_t t) { return Pair{t, 0}; });
  import_face(world, mode, s, [&](std::int32_t t) { return Pair{wx0 + t, wz0 + side}; },
              [&](std::int32_t t) { return Pair{t, side - 1}; });
}

void spread_light(LightScratch& s, LightMode mode) {
  std::vector<std::uint8_t>& grid = s.grid(mode);
  const std::int32_t side = s.side;
  // The queue grows while it is worked off, so it is walked by index.
  for (std::size_t head = 0; head < s.queue.size(); ++head) {
    const std::uint64_t entry = s.queue[head];
    const auto x = static_cast<std::int32_t>(entry & kCoordMask);
    const auto z = static_cast<std::int32_t>((entry >> 21) & kCoordMask);
    const auto y = static_cast<std::int32_t>((entry >> 42) & kCoordMask);
    const std::size_t i = s.index(x, y, z);
    const std::int32_t v = grid[i];
    if (v < 2) continue;
    if (s.opacity[i] == 15 && (mode == LightMode::Sky || !is_emitter(s.block[i], s.data[i]))) continue;
    const auto visit = [&](std::int32_t nx, std::int32_t ny, std::int32_t nz) {
      if (nx < 0 || nx >= side || nz < 0 || nz >= side || ny < 0 || ny >= kChunkHeight) return;
      const std::size_t n = s.index(nx, ny, nz);
      const std::int32_t opacity = s.opacity[n];
      if (opacity == 15) return;
      const std::int32_t nv = std::max(0, v - 1 - opacity);
      if (grid[n] < nv) {
        grid[n] = static_cast<std::uint8_t>(nv);
        s.push(nx, ny, nz);
      }
    };
    visit(x - 1, y, z);
    visit(x + 1, y, z);
    visit(x, y - 1, z);
    visit(x, y + 1, z);
    visit(x, y, z - 1);
    visit(x, y, z + 1);
  }
  s.queue.clear();
}

void relight_area(World& world, std::int32_t cx, std::int32_t cz, std::int32_t r) {
  const std::int32_t columns = 2 * r + 1;
  LightScratch& s = light_scratch();
  s.reset(columns * 16);
  bool loaded = false;
  for (std::int32_t j = 0; j < columns; ++j) {
    for (std::int32_t i = 0; i < columns; ++i) {
      if (const Chunk* chunk = loaded_chunk(world, cx - r + i, cz - r + j)) {
        load_column(s, *chunk, i * 16, j * 16);
        loaded = true;
      } else {
        clear_column(s, i * 16, j * 16);
      }
    }
  }
  seed_sky(s);
  import_border_light(world, cx, cz, r, LightMode::Sky, s);
  spread_light(s, LightMode::Sky);
  seed_blocks(s);
  import_border_light(world, cx, cz, r, LightMode::Block, s);
  spread_light(s, LightMode::Block);
  if (!loaded) return;
  for (std::int32_t j = 0; j < columns; ++j) {
    for (std::int32_t i = 0; i < columns; ++i) {
      if (Chunk* chunk = loaded_chunk(world, cx - r + i, cz - r + j)) store_column(s, *chunk, i * 16, j * 16);
    }
  }
}

void light_chunk_alone(Chunk& chunk) {
  LightScratch& s = light_scratch();
  s.reset(16);
  load_column(s, chunk, 0, 0);
  seed_sky(s);
  spread_light(s, LightMode::Sky);
  seed_blocks(s);
  spread_light(s, LightMode::Block);
  store_column(s, chunk, 0, 0);
}

void relight_pending(World& world) {
  std::vector<ChunkKey> pending(world.relight_queue.begin(), world.relight_queue.end());
  world.relight_queue.clear();
  if (any_loaded(world)) {
    const std::vector<ChunkKey> keys = world.chunks.sorted_keys();
    std::int32_t min_cx = keys.front().cx, max_cx = min_cx, min_cz = keys.front().cz, max_cz = min_cz;
    for (const ChunkKey& key : keys) {
      min_cx = std::min(min_cx, key.cx);
      max_cx = std::max(max_cx, key.cx);
      min_cz = std::min(min_cz, key.cz);
      max_cz = std::max(max_cz, key.cz);
    }
    const std::int64_t span_x = std::int64_t{max_cx} - min_cx;
    const std::int64_t span_z = std::int64_t{max_cz} - min_cz;
    const std::int64_t radius = std::max((span_x + 1) / 2, (span_z + 1) / 2);
    if (radius <= kMaxSquareRadius) {
      const auto centre_x = static_cast<std::int32_t>((std::int64_t{min_cx} + max_cx) / 2);
      const auto centre_z = static_cast<std::int32_t>((std::int64_t{min_cz} + max_cz) / 2);
      relight_area(world, centre_x, centre_z, static_cast<std::int32_t>(radius));
    } else {
      // One square over the whole spread would be mostly empty columns: relight every
      // loaded column with its neighbours instead.
      pending.insert(pending.end(), keys.begin(), keys.end());
    }
  }
  std::sort(pending.begin(), pending.end());
  pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
  std::size_t taken = 0;
  std::vector<bool> done(pending.size(), false);
  std::size_t next = 0;
  while (taken < kRelightRoundKeys * kRelightRounds) {
    while (next < pending.size() && done[next]) ++next;
    if (next == pending.size()) break;
    const ChunkKey key = pending[next];
    done[next] = true;
    ++taken;
    if (!any_loaded(world) || loaded_chunk(world, key.cx, key.cz) == nullptr) continue;
    relight_area(world, key.cx, key.cz, 1);
    // The square covered every key within one column of this one.
    for (std::size_t k = next + 1; k < pending.size(); ++k) {
      if (pending[k].cx > key.cx + 1) break;
      if (!done[k] && pending[k].cz >= key.cz - 1 && pending[k].cz <= key.cz + 1) done[k] = true;
    }
  }
  // Keys beyond this call's share stay queued, in ascending order.
  for (std::size_t k = 0; k < pending.size(); ++k) {
    if (!done[k]) world.relight_queue.push(pending[k]);
  }
}

}  // namespace brelk
