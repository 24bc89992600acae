#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/chunk.h"
#include "engine/entity.h"

namespace brelk {

// ---------------------------------------------------------------------------
// Records held by the world
// ---------------------------------------------------------------------------

// A cell position; ordered by x, then y, then z, all signed.
struct BlockPos {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;

  friend constexpr bool operator==(BlockPos, BlockPos) = default;
  friend constexpr auto operator<=>(BlockPos, BlockPos) = default;
};

namespace detail {
// A fresh 64-bit key from the system's random source; every call draws anew.
[[nodiscard]] std::uint64_t draw_hash_key();

// The key of KeyedHasher: drawn on the first call and the same for the rest of the process.
[[nodiscard]] inline std::uint64_t process_hash_key() {
  static const std::uint64_t key = draw_hash_key();
  return key;
}
}  // namespace detail

// The hash of maps keyed by block position or entity id: mix64 under a key drawn once per
// process, so players cannot choose positions that collide. Iteration order of such maps
// differs between runs; anything taken from them for users or files is sorted first.
// Inline: every entity and player lookup of the loop and the tick goes through it.
struct KeyedHasher {
  [[nodiscard]] std::size_t operator()(BlockPos pos) const noexcept {
    std::uint64_t h = detail::process_hash_key();
    h = mix64(h ^ static_cast<std::uint32_t>(pos.x));
    h = mix64(h ^ static_cast<std::uint32_t>(pos.y));
    h = mix64(h ^ static_cast<std::uint32_t>(pos.z));
    return static_cast<std::size_t>(h);
  }
  [[nodiscard]] std::size_t operator()(std::uint32_t id) const noexcept {
    return static_cast<std::size_t>(mix64(detail::process_hash_key() ^ id));
  }
};

// One block change of the current tick, sent as SetBlock. `data` is as passed to set_block.
struct BlockChange {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  std::uint8_t block = 0;
  std::uint8_t data = 0;

  friend bool operator==(const BlockChange&, const BlockChange&) = default;
};

// A visual effect waiting for the end of the tick: the kind (the Fx variant's number), its
// payload fields (only those of its kind are meaningful, the rest stay 0) and the point.
struct FxRecord {
  enum Kind : std::uint8_t { Break, Place, Hurt, Death, Love, Flame, Splash, Dust, Heal, Beacon, Zap, Chip };

  Kind kind = Break;
  std::uint8_t block = 0;    // Break, Place, Chip
  std::uint8_t power = 0;    // Chip
  std::int16_t amount = 0;   // Hurt, Heal
  MobKind mob = MobKind::Pig;  // Death
  bool hard = false;         // Dust
  Vec3 at;

  friend bool operator==(const FxRecord&, const FxRecord&) = default;
};

// At most this many effects wait in the effect queue; pushing onto a full queue drops the oldest.
inline constexpr std::size_t kMaxFx = 24;

// A burning block; `timer` counts the steps left (100 when lit).
struct Fire {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  std::uint16_t timer = 0;

  friend bool operator==(const Fire&, const Fire&) = default;
};

// At most this many fires burn at once.
inline constexpr std::size_t kMaxFires = 64;

// Precipitation of a weather; the number is the `precip` byte of the Weather message.
enum class Precip : std::uint8_t { Clear = 0, Rain = 1, Snow = 2 };

// A weather: intensity 0..1, precipitation and thunder.
struct Weather {
  float intensity = 0;
  Precip precip = Precip::Clear;
  bool thunder = false;

  friend bool operator==(const Weather&, const Weather&) = default;
};

// A sleeping place: the entity id of the player that slept there and the bed's cell.
struct Home {
  std::uint32_t owner = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;

  friend bool operator==(const Home&, const Home&) = default;
};

// The eggs of one nest: `timer` is the warm steps left until the next chick (0 while not
// counting), `eggs` 0..4.
struct Nest {
  std::uint16_t timer = 0;
  std::uint8_t eggs = 0;

  friend bool operator==(const Nest&, const Nest&) = default;
};

// A minecart station: how long a cart waits (1..2000 ticks) and where it leaves (-1, 0, 1).
struct Stop {
  std::uint16_t ticks = 0;
  std::int8_t direction = 0;

  friend bool operator==(const Stop&, const Stop&) = default;
};

// A snowball hit to be sent as Chill.
struct ChillEvent {
  std::uint32_t entity = 0;
  std::uint16_t ticks = 0;

  friend bool operator==(const ChillEvent&, const ChillEvent&) = default;
};

// A player holding wheat, which passive mobs follow.
struct LurePoint {
  Vec3 pos;
  std::uint32_t entity = 0;

  friend bool operator==(const LurePoint&, const LurePoint&) = default;
};

// An item picked up by a player's entity during the entity step.
struct Pickup {
  std::uint32_t entity = 0;
  Stack stack;

  friend bool operator==(const Pickup&, const Pickup&) = default;
};

// xorshift128+ over two words. One draw is a u32: (s0 + s1) >> 32, then the words step.
struct Xorshift128Plus {
  std::uint64_t s0 = 0;
  std::uint64_t s1 = 0;

  // One output; advances the state.
  std::uint32_t next() {
    const std::uint64_t a = s0;
    const std::uint64_t b = s1;
    const auto out = static_cast<std::uint32_t>((a + b) >> 32);
    const std::uint64_t t = a ^ (a << 23);
    s0 = b;
    s1 = t ^ (t >> 18) ^ b ^ (b >> 22);
    return out;
  }

  friend bool operator==(const Xorshift128Plus&, const Xorshift128Plus&) = default;
};

// The generator grown from one 64-bit word: s0 = mix64(word + kGoldenGamma), or a fixed
// non-zero word when that sum is 0 (an all-zero state would only ever give zeros), and
// s1 = mix64((word ^ 0xa5a5a5a55a5a5a5a) + kGoldenGamma). Every seeded generator of the
// server is made here.
[[nodiscard]] constexpr Xorshift128Plus seeded_generator(std::uint64_t word) {
  Xorshift128Plus rng;
  rng.s0 = word + kGoldenGamma == 0 ? 0x123456789abcdef0ULL : mix64(word + kGoldenGamma);
  rng.s1 = mix64((word ^ 0xa5a5a5a55a5a5a5aULL) + kGoldenGamma);
  return rng;
}

// Three values folded into one word (wrapping u64 arithmetic, M = 0x1000000001b3):
// h = (a ^ kGoldenGamma) * M; h = (h ^ (h >> 31) ^ b) * M; h = (h ^ (h >> 31) ^ c) * M;
// the word is h ^ (h >> 31). The seeded generators start from it, and the weather picks
// its sample columns and spots with it.
[[nodiscard]] std::uint64_t fold_hash(std::uint64_t a, std::uint64_t b, std::uint64_t c);

// The generator seeded from three values: fold_hash of them grows the generator through
// seeded_generator. Used by random ticks
// (cx ^ seed, cz, time), the spawner (seed, 0, time), mob loot (age ^ id, 7, 0), terrain's
// first animals and the entity step's own draws.
[[nodiscard]] Xorshift128Plus seeded_rng(std::uint64_t a, std::uint64_t b, std::uint64_t c);

// The seed value of the draws that depend on one entity alone: age xor id, taken as a
// signed 32-bit value and widened with its sign.
[[nodiscard]] constexpr std::uint64_t entity_seed(std::uint32_t age, std::uint32_t id) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(age ^ id)));
}

// ---------------------------------------------------------------------------
// The world
// ---------------------------------------------------------------------------

// The whole state of the block world and everything in it. One thread owns it.
struct World {
  std::string name = "world";
  std::vector<Entity> entities;          // every moving thing, found by id with a linear scan
  std::vector<Home> homes;               // newest first per owner, at most 4 per owner; saved
  KeyQueue changed_chunks;               // columns that changed, each key once
  KeyQueue relight_queue;                // columns whose light is stale, each key once
  std::vector<BlockChange> block_changes;     // this tick's changes, sent as SetBlock
  std::vector<BlockPos> pending_updates;      // cells whose fluid state must be recomputed
  std::vector<BlockPos> redstone_updates;     // cells whose redstone state must be recomputed
  std::vector<FxRecord> fx_queue;             // oldest first, at most kMaxFx
  std::vector<Fire> fires;                    // at most kMaxFires, one per cell, in lighting order
  std::vector<ChillEvent> chill_events;       // sent as Chill and cleared by the tick
  std::vector<LurePoint> lure_points;         // rebuilt every tick
  std::vector<Pickup> pickups;                // handed to the players by the tick
  std::optional<Weather> fixed_weather;       // none: automatic weather
  ChunkMap chunks;                            // the loaded columns
  EditMap edits;                              // cells changed since generation; saved
  std::unordered_map<std::uint32_t, float, KeyedHasher> fall_start;  // entity id -> fall start y
  std::unordered_map<BlockPos, std::uint8_t, KeyedHasher> thin_ice;  // steps on thin ice
  std::unordered_map<BlockPos, std::uint16_t, KeyedHasher> gate_timers;  // ticks until a gate closes
  std::unordered_map<BlockPos, Nest, KeyedHasher> nests;
  std::map<BlockPos, Stop> stops;             // minecart stations, kept in the stops file
  std::uint64_t seed = 0;
  std::uint64_t time = 0;                     // ticks, +1 per world step
  Xorshift128Plus loot;                       // loot and wool rolls; saved
  std::uint64_t day_length = 24000;           // never 0
  std::uint32_t next_entity_id = 1;           // 0 is the host
  Vec3 spawn{8.5F, 80.0F, 8.5F};
  bool snowball_switch = true;                // whether snowballs push and slow players
};

// What an item entity dropped by the world (leaf decay, loot, arrows, eggs) starts with:
// rising at 0.2 per tick and 30 ticks before it can be picked up.
inline constexpr Vec3 kDropVelocity{0.0F, 0.2F, 0.0F};
inline constexpr std::uint32_t kDropPickupDelay = 30;

// Width and height of every item entity's box.
inline constexpr float kItemSize = 0.25F;

// The one builder of item entities: `stack` (none when its id or count is 0) at `at`,
// moving at `vel`, `pickup_delay` ticks before it can be picked up, kItemSize wide and
// high, hp 1, every other field zero, and the world's next entity id, which advances.
// The caller appends it to the entity list.
[[nodiscard]] Entity new_item(World& world, Stack stack, Vec3 at, Vec3 vel = kDropVelocity,
                              std::uint32_t pickup_delay = kDropPickupDelay);

// new_item with the dropped-item defaults, appended to the world's entity list.
void spawn_dropped_item(World& world, Stack stack, Vec3 at);

// A world with the initial values for `seed` and the loot generator words derived from it.
// It generates nothing: the columns are generated and lit when the world is opened.
[[nodiscard]] World new_world(std::uint64_t seed);

// ---------------------------------------------------------------------------
// Cell access
// ---------------------------------------------------------------------------

// A column with all three arrays zero (air, data 0, light 0) and side mask 63.
[[nodiscard]] std::unique_ptr<Chunk> new_chunk(std::int32_t cx, std::int32_t cz);

// The column holding cell (x, z), or nullptr; never creates one.
[[nodiscard]] inline const Chunk* chunk_at(const World& world, std::int32_t x, std::int32_t z) {
  return world.chunks.find(chunk_key_of(x, z));
}
[[nodiscard]] inline Chunk* chunk_at(World& world, std::int32_t x, std::int32_t z) {
  return world.chunks.find(chunk_key_of(x, z));
}

// The block id of a cell; 0 (air) when y is outside 0..127 or the column is not loaded.
// One hash probe and an array read.
[[nodiscard]] inline std::uint8_t block_at(const World& world, std::int32_t x, std::int32_t y,
                                           std::int32_t z) {
  if (static_cast<std::uint32_t>(y) >= static_cast<std::uint32_t>(kChunkHeight)) return 0;
  const Chunk* chunk = chunk_at(world, x, z);
  return chunk == nullptr ? 0 : chunk->blocks[cell_index(x, y, z)];
}

// The data nibble of a cell; 0 in the same cases as block_at.
[[nodiscard]] inline std::uint8_t data_at(const World& world, std::int32_t x, std::int32_t y,
                                          std::int32_t z) {
  if (static_cast<std::uint32_t>(y) >= static_cast<std::uint32_t>(kChunkHeight)) return 0;
  const Chunk* chunk = chunk_at(world, x, z);
  return chunk == nullptr ? 0 : chunk->data[cell_index(x, y, z)];
}

// The packed light of a cell (sky * 16 + block); 0xF0 in the same cases as block_at.
[[nodiscard]] inline std::uint8_t light_at(const World& world, std::int32_t x, std::int32_t y,
                                           std::int32_t z) {
  if (static_cast<std::uint32_t>(y) >= static_cast<std::uint32_t>(kChunkHeight)) return 0xF0;
  const Chunk* chunk = chunk_at(world, x, z);
  return chunk == nullptr ? 0xF0 : chunk->light[cell_index(x, y, z)];
}

// block_at and data_at for coordinates computed in 64 bits, as neighbour arithmetic leaves
// them: a cell whose x or z lies beyond the 32-bit range is no cell and reads as air, data 0.
[[nodiscard]] inline std::uint8_t block_at_wide(const World& world, std::int64_t x, std::int64_t y,
                                                std::int64_t z) {
  if (y < 0 || y >= kChunkHeight || x != static_cast<std::int32_t>(x) || z != static_cast<std::int32_t>(z)) return 0;
  return block_at(world, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(z));
}
[[nodiscard]] inline std::uint8_t data_at_wide(const World& world, std::int64_t x, std::int64_t y,
                                               std::int64_t z) {
  if (y < 0 || y >= kChunkHeight || x != static_cast<std::int32_t>(x) || z != static_cast<std::int32_t>(z)) return 0;
  return data_at(world, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(z));
}

// Sets a cell and queues its follow-up work: creates an empty column when absent, records the
// edit, keeps the column's summary (note_block), marks the column (and the neighbour across a
// border) changed, appends a BlockChange, queues the column for relighting, the fluid updates
// (when the old or new block is a fluid or a neighbour holds one) and the redstone updates.
// Does nothing when y is outside 0..127 or the cell already holds exactly (id, data).
void set_block(World& world, std::int32_t x, std::int32_t y, std::int32_t z, std::uint8_t id,
               std::uint8_t data);

// Where an entity at `position` can stand in its column: the first standing place scanning
// down from min(floor(y), 127), else just above the column's highest solid block (at most 126);
// nullopt when the column is not loaded or holds no solid block.
[[nodiscard]] std::optional<std::int32_t> ground_height(const World& world, Vec3 position);

// Sets the side mask of a loaded column to 63 and appends its key to the changed-chunk queue
// unless it is queued already (also for a column that is not loaded).
void mark_chunk_changed(World& world, std::int32_t cx, std::int32_t cz);

// Appends the cell and its six neighbours (those with y in 0..127, the four side neighbours
// only when the cell itself is in range) to the pending fluid updates.
void queue_block_update(World& world, std::int32_t x, std::int32_t y, std::int32_t z);

// ---------------------------------------------------------------------------
// Block rules
// ---------------------------------------------------------------------------

// The height of the block's top surface above the cell's floor, 0..1.
[[nodiscard]] float block_height(std::uint8_t id, std::uint8_t data);

// Whether a reed may stand at the cell: on dirt, grass, sand or farmland, with water or a
// puddle in the cell, below it, or beside it at that level or one below.
[[nodiscard]] bool reed_can_stay(const World& world, std::int32_t x, std::int32_t y, std::int32_t z);

// What digging a block gives.
struct DigResult {
  std::optional<Stack> drop;
  bool harvest = false;  // whether the drop (if any) is given

  friend bool operator==(const DigResult&, const DigResult&) = default;
};

// What digging `block` gives a digger holding the held item of `inventory`: nothing and no
// harvest when the block needs a tool tier the held item lacks, else its drop rule.
[[nodiscard]] DigResult dig_result(const Inventory& inventory, std::uint8_t block);

// The y values of the reed cells standing directly on (x, y, z), bottom-up, below 128; the
// cell itself is not included.
[[nodiscard]] std::vector<std::int32_t> reeds_above(const World& world, std::int32_t x, std::int32_t y,
                                                    std::int32_t z);

// ---------------------------------------------------------------------------
// Terrain generation (world_terrain.cpp). Integer arithmetic with 32-bit wrap-around, so
// that a client generating from the same seed agrees cell for cell.
// ---------------------------------------------------------------------------

// The MurmurHash3 32-bit finaliser.
[[nodiscard]] constexpr std::uint32_t fmix32(std::uint32_t v) {
  v ^= v >> 16;
  v *= 0x85ebca6bu;
  v ^= v >> 13;
  v *= 0xc2b2ae35u;
  v ^= v >> 16;
  return v;
}

// The 32-bit terrain seed: fmix32 of the seed's low word xor its high word.
[[nodiscard]] constexpr std::uint32_t terrain_seed32(std::uint64_t seed) {
  return fmix32(static_cast<std::uint32_t>(seed) ^ static_cast<std::uint32_t>(seed >> 32));
}

// The salt of one terrain feature: fmix32(seed32 xor key).
[[nodiscard]] constexpr std::uint32_t terrain_salt(std::uint32_t seed32, std::uint32_t key) {
  return fmix32(seed32 ^ key);
}

// Salt keys of the terrain features.
inline constexpr std::uint32_t kSaltOceanFloor = 0x08d12dfd;
inline constexpr std::uint32_t kSaltCaveA = 0x538453d7;
inline constexpr std::uint32_t kSaltCaveB = 0xf1bbcd88;
inline constexpr std::uint32_t kSaltTemperature = 0x17156075;
inline constexpr std::uint32_t kSaltHumidity = 0xb54cda26;
inline constexpr std::uint32_t kSaltLava = 0x6a99b44c;
inline constexpr std::uint32_t kSaltOres = 0x8ff34739;
inline constexpr std::uint32_t kSaltPlants = 0xcc623a9b;
inline constexpr std::uint32_t kSaltTrees = 0x2e2ac0ea;
inline constexpr std::uint32_t kSaltHills = 0x3c6ef362;
inline constexpr std::uint32_t kSaltBase = 0x9e3779b1;
inline constexpr std::uint32_t kSaltHillScale = 0x78dde6c4;
inline constexpr std::uint32_t kSaltDetail = 0xdaa66d13;

// Floor division of a coordinate by a positive cell size: `cell` = floor(x / size) and
// `offset` = x - cell * size, in 0..size-1, also for negative x.
struct FloorDiv {
  std::int32_t cell = 0;
  std::int32_t offset = 0;
};
[[nodiscard]] constexpr FloorDiv floor_div(std::int32_t x, std::int32_t size) {
  std::int32_t q = x / size;
  std::int32_t r = x % size;
  if (r < 0) {
    q -= 1;
    r += size;
  }
  return {q, r};
}

// The 16.16 smooth-step 3f^2 - 2f^3 of a fraction 0..65535, with 64-bit products.
[[nodiscard]] constexpr std::uint32_t smooth16(std::uint32_t f) {
  const std::uint64_t q = (std::uint64_t{f} * f) >> 16;
  return static_cast<std::uint32_t>(3 * q - 2 * ((std::uint64_t{f} * q) >> 16));
}

// a + (b - a) * s in 16.16, the product signed 64-bit and shifted arithmetically.
[[nodiscard]] constexpr std::int32_t lerp16(std::int32_t a, std::int32_t b, std::uint32_t s) {
  const std::int64_t product = (std::int64_t{b} - a) * std::int64_t{s};
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) +
                                   static_cast<std::uint32_t>(product >> 16));
}

// 2D value noise with salt value `salt` on a lattice of `cell` blocks; 0..65535.
[[nodiscard]] std::uint32_t noise2(std::uint32_t salt, std::int32_t cell, std::int32_t x, std::int32_t z);

// 3D value noise with salt value `salt` on a 20-block lattice; 0..65535.
[[nodiscard]] std::uint32_t noise3(std::uint32_t salt, std::int32_t x, std::int32_t y, std::int32_t z);

// The y of the top block of column (x, z), 4..110.
[[nodiscard]] std::int32_t surface_height(std::uint32_t seed32, std::int32_t x, std::int32_t z);

enum class Biome : std::uint8_t { Ocean = 0, Beach = 1, Plains = 2, Forest = 3, Desert = 4, Snowy = 5 };

// The biome of column (x, z) whose surface is at `height`: ocean up to 60, beach 61..63,
// else by temperature and humidity noise.
[[nodiscard]] Biome biome_at(std::uint32_t seed32, std::int32_t x, std::int32_t z, std::int32_t height);

// Whether generation lights a column itself. `Later` leaves the light array as it is, for a
// caller that relights the column (with all its loaded neighbours) right afterwards.
enum class ChunkLight : std::uint8_t { Own, Later };

// Fills `chunk` (all air, its cx and cz set) with the terrain of the seed: ground, caves,
// lava, ores, bedrock, plants and trees, summarises it (summarize_column), then (with
// ChunkLight::Own) computes its own light for it alone.
void generate_terrain(std::uint64_t seed, Chunk& chunk, ChunkLight light = ChunkLight::Own);

// Generates column (cx, cz) from the world's seed (lit on its own unless `light` is Later),
// lays the saved edits of that column over it (and summarises it again), inserts it into the
// chunk map, queues it as changed and marks its loaded neighbours changed. Does nothing when
// the chunk map already holds the column.
void generate_chunk(World& world, std::int32_t cx, std::int32_t cz, ChunkLight light = ChunkLight::Own);

// Places up to six animals of one kind (chosen from the seed) on free ground 3 to 12 blocks
// from the spawn point, in loaded columns only; the third one placed is young.
void spawn_initial_animals(World& world);

}  // namespace brelk
