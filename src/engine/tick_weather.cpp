// Weather as the tick sees it: the period roll and ramp of the automatic weather, what the
// weather does to blocks, and lightning.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/number.h"
#include "engine/chunk.h"
#include "engine/room.h"
#include "engine/tick.h"
#include "engine/world.h"

namespace brelk {
namespace {

// Samples of weather on blocks per tick.
constexpr std::uint32_t kWeatherSamples = 24;
constexpr std::uint64_t kSampleSalt = 0x9e3779b928ad0251ULL;
// Salts of the position hash: whether a dip may grow a reed, whether a neighbour takes it,
// whether rain on water splashes.
constexpr std::uint64_t kReedSalt = 0x9e3779b921a75604ULL;
constexpr std::uint64_t kReedSpotSalt = 0x9e3779b951a76dbfULL;
constexpr std::uint64_t kSplashSalt = 0x9e3779b97e8422f8ULL;

// Weather changes blocks only when it falls at least this hard, and thaws only by day.
constexpr float kFallingIntensity = 0.5F;
constexpr float kThawDaylight = 0.5F;
constexpr std::uint8_t kWetGrass = 8;
constexpr std::uint8_t kMaxPuddle = 3;
constexpr std::uint8_t kFullSnowLayer = 7;

// Lightning: one strike in about 160 stormy ticks, within 20 blocks of the first player,
// hurting everything within 3 blocks.
constexpr std::uint64_t kStrikeOdds = 160;
constexpr std::uint64_t kStrikeSpread = 41;
constexpr float kStrikeRadius = 3.0F;
constexpr std::int32_t kStrikeDamage = 4;

// The hash that picks sample i of a tick. Its first value cancels fold_hash's own
// kGoldenGamma, so the sample salt alone is mixed in with i and the seed.
std::uint64_t sample_hash(std::uint64_t seed, std::uint64_t time, std::uint64_t i) {
  return fold_hash(i ^ kSampleSalt ^ seed ^ kGoldenGamma, 0, time);
}

// The hash of one column spot for one purpose (salt) and tick; x and z are sign-extended.
std::uint64_t position_hash(const World& world, std::int32_t x, std::int32_t z, std::uint64_t salt) {
  const auto wide_x = static_cast<std::uint64_t>(static_cast<std::int64_t>(x));
  const auto wide_z = static_cast<std::uint64_t>(static_cast<std::int64_t>(z));
  return fold_hash(wide_x ^ world.seed ^ salt ^ kGoldenGamma, wide_z, world.time);
}

// Whether some living entity's box overlaps the unit cell (touching faces do not count).
bool entity_in_cell(const World& world, std::int32_t x, std::int32_t y, std::int32_t z) {
  const auto cx = static_cast<float>(x);
  const auto cy = static_cast<float>(y);
  const auto cz = static_cast<float>(z);
  for (const Entity& entity : world.entities) {
    if (entity.hp <= 0) continue;
    const float half = entity.width / 2.0F;
    if (entity.pos.x - half < cx + 1.0F && entity.pos.x + half > cx && entity.pos.y < cy + 1.0F &&
        entity.pos.y + entity.height > cy && entity.pos.z - half < cz + 1.0F && entity.pos.z + half > cz) {
      return true;
    }
  }
  return false;
}

std::uint8_t puddle_level(std::uint8_t data) { return data & 7; }

bool takes_snow(std::uint8_t block) {
  switch (block) {
    case kBlockStone: case kBlockCobblestone: case kBlockDirt: case kBlockGrass: case kBlockSand:
    case kBlockGravel: case kBlockClay: case kBlockMossyCobble: case kBlockAndesite: case kBlockDiorite:
    case kBlockGranite: case kBlockPath: case kBlockMossyStone:
      return true;
    default:
      return false;
  }
}

bool grows_reed(std::uint8_t block) {
  return block == kBlockDirt || block == kBlockGrass || block == kBlockSand || block == kBlockFarmland;
}

// Clear weather in a warm column by day: puddles dry up, thin ice, snow and ice melt, wet
// grass dries.
void thaw(World& world, std::int32_t x, std::int32_t z) {
  const std::optional<std::int32_t> top = solid_top(world, x, z);
  if (!top) return;
  const std::int32_t a = *top + 1;
  const std::uint8_t above = block_at(world, x, a, z);
  const std::uint8_t above_data = data_at(world, x, a, z);
  const std::uint8_t ground = block_at(world, x, *top, z);
  const std::uint8_t ground_data = data_at(world, x, *top, z);
  if (above == kBlockPuddle) {
    const std::uint8_t level = puddle_level(above_data);
    if (level > 0) {
      set_block(world, x, a, z, kBlockPuddle, static_cast<std::uint8_t>(level - 1));
    } else {
      set_block(world, x, a, z, kBlockAir, 0);
    }
  } else if (above == kBlockThinIce) {
    if (!entity_in_cell(world, x, a, z)) set_block(world, x, a, z, kBlockPuddle, puddle_level(above_data));
  } else if (ground == kBlockThinIce) {
    if (!entity_in_cell(world, x, *top, z)) set_block(world, x, *top, z, kBlockPuddle, puddle_level(ground_data));
  } else if (ground == kBlockGrass && (ground_data & kWetGrass) != 0) {
    set_block(world, x, *top, z, kBlockGrass, static_cast<std::uint8_t>(ground_data & ~kWetGrass));
  } else if (ground == kBlockSnowBlock) {
    set_block(world, x, *top, z, kBlockSnowLayer, kFullSnowLayer);
  } else if (ground == kBlockIce) {
    set_block(world, x, *top, z, kBlockWater, 0);
  } else if (ground == kBlockSnowLayer) {
    if (ground_data < 2) {
      set_block(world, x, *top, z, kBlockAir, 0);
    } else {
      set_block(world, x, *top, z, kBlockSnowLayer, static_cast<std::uint8_t>(ground_data - 1));
    }
  }
}

// Snowfall: snow layers grow into snow blocks, puddles and still water freeze, open ground
// gets a first layer.
void snow(World& world, std::int32_t x, std::int32_t z) {
  const std::optional<std::int32_t> top = solid_top(world, x, z);
  if (!top || *top >= kChunkHeight - 1) return;
  const std::uint8_t ground = block_at(world, x, *top, z);
  const std::uint8_t ground_data = data_at(world, x, *top, z);
  if (ground == kBlockSnowBlock) return;
  if (ground == kBlockSnowLayer) {
    if (ground_data >= kFullSnowLayer) {
      set_block(world, x, *top, z, kBlockSnowBlock, 0);
    } else {
      set_block(world, x, *top, z, kBlockSnowLayer, static_cast<std::uint8_t>(ground_data + 1));
    }
    return;
  }
  const std::int32_t a = *top + 1;
  const std::uint8_t above = block_at(world, x, a, z);
  if (above == kBlockPuddle) {
    if (!entity_in_cell(world, x, a, z)) set_block(world, x, a, z, kBlockThinIce, puddle_level(data_at(world, x, a, z)));
  } else if (above == kBlockWater) {
    if (a > kChunkHeight - 2) return;
    std::int32_t surface = a;
    while (surface < kChunkHeight - 1 && block_at(world, x, surface + 1, z) == kBlockWater) ++surface;
    if (block_at(world, x, surface + 1, z) == kBlockAir) set_block(world, x, surface, z, kBlockIce, 0);
  } else if (takes_snow(ground) && above == kBlockAir) {
    set_block(world, x, a, z, kBlockSnowLayer, 1);
  }
}

// A reed beside a new puddle: the first neighbour with reed ground no higher than one above
// the puddle's floor, air above it, and an even spot hash.
void grow_reed_beside(World& world, std::int32_t x, std::int32_t top, std::int32_t z) {
  constexpr std::int32_t kSides[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  for (const auto& side : kSides) {
    const std::int32_t nx = x + side[0];
    const std::int32_t nz = z + side[1];
    const std::optional<std::int32_t> ground = solid_top(world, nx, nz);
    if (!ground || *ground > top + 1 || !grows_reed(block_at(world, nx, *ground, nz))) continue;
    if (block_at(world, nx, *ground + 1, nz) != kBlockAir) continue;
    if (position_hash(world, nx, nz, kReedSpotSalt) % 2 != 0) continue;
    set_block(world, nx, *ground + 1, nz, kBlockReed, 0);
    return;
  }
}

// Rainfall: dips collect puddles (with perhaps a reed beside), puddles deepen, water
// splashes and the ground gets wet.
void rain(World& world, std::int32_t x, std::int32_t z) {
  const std::optional<std::int32_t> top = solid_top(world, x, z);
  if (!top) return;
  const std::int32_t a = *top + 1;
  const std::uint8_t above = block_at(world, x, a, z);
  if (above == kBlockAir) {
    // A neighbour column is higher when its ground reaches above this cell's floor, and the
    // column at x - 1 is open when it does not.
    const auto higher = [&](std::int32_t nx, std::int32_t nz) {
      const std::optional<std::int32_t> ground = solid_top(world, nx, nz);
      return ground && *ground + 1 > a;
    };
    const bool west_open = !higher(x - 1, z);
    const bool dip = (higher(x + 1, z) && !west_open) || (higher(x, z - 1) && higher(x, z + 1));
    if (dip) {
      set_block(world, x, a, z, kBlockPuddle, 0);
      if (position_hash(world, x, z, kReedSalt) % 3 == 0) grow_reed_beside(world, x, *top, z);
      return;
    }
  } else if (above == kBlockPuddle) {
    const std::uint8_t level = puddle_level(data_at(world, x, a, z));
    if (level < kMaxPuddle) set_block(world, x, a, z, kBlockPuddle, static_cast<std::uint8_t>(level + 1));
    return;
  }
  if (above == kBlockWater && position_hash(world, x, z, kSplashSalt) % 5 == 0) {
    push_fx(world, FxRecord{.kind = FxRecord::Splash,
                            .at = Vec3{static_cast<float>(x) + 0.5F, static_cast<float>(a) + 1.02F,
                                       static_cast<float>(z) + 0.5F}});
  }
  const std::uint8_t ground = block_at(world, x, *top, z);
  const std::uint8_t ground_data = data_at(world, x, *top, z);
  if ((ground == kBlockFarmland || ground == kBlockGrass) && (ground_data & kWetGrass) == 0) {
    set_block(world, x, *top, z, ground, static_cast<std::uint8_t>(ground_data | kWetGrass));
  }
}

}  // namespace

std::optional<std::int32_t> solid_top(const World& world, std::int32_t x, std::int32_t z) {
  const Chunk* chunk = chunk_at(world, x, z);
  if (chunk == nullptr) return std::nullopt;
  // No solid block lies above the column's summarised top.
  for (std::int32_t y = chunk->summary.solid_top[cell_index(x, 0, z)]; y >= 1; --y) {
    if (is_solid(chunk->blocks[cell_index(x, y, z)])) return y;
  }
  return std::nullopt;
}

std::uint32_t weather_roll(std::uint64_t seed, std::uint64_t time) {
  const std::uint64_t period = time / kWeatherPeriod;
  return static_cast<std::uint32_t>(mix64((seed ^ (period * kGoldenGamma)) + kGoldenGamma) % 1000);
}

float weather_ramp(std::uint64_t time) {
  const float f = static_cast<float>(time % kWeatherPeriod) / static_cast<float>(kWeatherPeriod);
  return std::clamp(std::min(f, 1.0F - f) / 0.12F, 0.0F, 1.0F);
}

std::uint32_t temperature_at(std::uint64_t seed, std::int32_t x, std::int32_t z) {
  return noise2(fmix32(static_cast<std::uint32_t>(seed) ^ kSaltTemperature), 96, x, z);
}

Weather automatic_weather(std::uint64_t seed, std::uint64_t time, std::int32_t x, std::int32_t z) {
  const std::uint32_t roll = weather_roll(seed, time);
  if (roll < kRainRoll) return Weather{};
  return Weather{
      .intensity = weather_ramp(time),
      .precip = temperature_at(seed, x, z) < kSnowTemperature ? Precip::Snow : Precip::Rain,
      .thunder = roll >= kStormRoll,
  };
}

Weather weather_at(const World& world, std::int32_t x, std::int32_t z) {
  if (world.fixed_weather) return *world.fixed_weather;
  return automatic_weather(world.seed, world.time, x, z);
}

float daylight(std::uint64_t time, std::uint64_t day_length) {
  constexpr float kTwoPi = 6.2831855F;
  const float d = static_cast<float>(time % day_length) / static_cast<float>(day_length);
  return std::clamp(std::sin(kTwoPi * d) * 0.5F + 0.5F, 0.0F, 1.0F) * 0.85F + 0.15F;
}

void weather_on_blocks(World& world) {
  if (world.chunks.empty()) return;
  // The sorted keys are rebuilt every tick into storage that is kept.
  thread_local std::vector<ChunkKey> keys;
  keys.clear();
  for (const auto& entry : world.chunks) keys.push_back(entry.key);
  std::sort(keys.begin(), keys.end());
  const std::uint64_t cells = static_cast<std::uint64_t>(keys.size()) * 256;
  const float light = daylight(world.time, world.day_length);
  // The samples' spots do not depend on what the samples change, so they are all found
  // first and the memory is asked for their ground in two rounds (the solid top, then the
  // cell under it): the scattered loads overlap instead of each waiting for the last.
  struct Spot {
    std::int32_t x, z;
    const Chunk* chunk;
    std::size_t column;  // (z & 15) * 16 + (x & 15) within the sampled column
  };
  std::array<Spot, kWeatherSamples> spots;
  for (std::uint64_t i = 0; i < kWeatherSamples; ++i) {
    const std::uint64_t k = sample_hash(world.seed, world.time, i) % cells;
    const ChunkKey key = keys[static_cast<std::size_t>(k >> 8)];
    Spot& spot = spots[i];
    spot.x = clamp_cast<std::int32_t>(std::int64_t{key.cx} * 16 + static_cast<std::int64_t>(k % 16));
    spot.z = clamp_cast<std::int32_t>(std::int64_t{key.cz} * 16 + static_cast<std::int64_t>((k >> 4) % 16));
    spot.chunk = world.chunks.find(key);
    spot.column = static_cast<std::size_t>(k % 256);
    __builtin_prefetch(&spot.chunk->summary.solid_top[spot.column]);
  }
  for (const Spot& spot : spots) {
    const std::size_t ground = std::size_t{spot.chunk->summary.solid_top[spot.column]} * 256 + spot.column;
    __builtin_prefetch(&spot.chunk->blocks[ground]);
    __builtin_prefetch(&spot.chunk->data[ground]);
  }
  for (const Spot& spot : spots) {
    const std::int32_t x = spot.x;
    const std::int32_t z = spot.z;
    const Weather weather = weather_at(world, x, z);
    if (weather.precip == Precip::Clear) {
      if (temperature_at(world.seed, x, z) >= kSnowTemperature && light >= kThawDaylight) thaw(world, x, z);
    } else if (weather.intensity >= kFallingIntensity) {
      if (weather.precip == Precip::Snow) {
        snow(world, x, z);
      } else {
        rain(world, x, z);
      }
    }
  }
}

void lightning(World& world, TickDamage& damage) {
  const std::uint64_t seed = world.seed;
  const std::uint64_t time = world.time;
  if (weather_roll(seed, time) < kStormRoll || weather_ramp(time) < 0.5F) return;
  if (mix64(((seed * 257) ^ (time * 0x9e3779b9ULL)) + kGoldenGamma) % kStrikeOdds != 0) return;

  // Around the living player with the smallest entity id, else around the spawn point.
  const Entity* first = nullptr;
  for (const Entity& entity : world.entities) {
    if (entity.kind.tag == EntityKind::Player && entity.hp > 0 && (first == nullptr || entity.id < first->id)) {
      first = &entity;
    }
  }
  const Vec3 centre = first != nullptr ? first->pos : world.spawn;
  const std::uint64_t g = mix64((seed ^ (time * 0xbf58476d1ce4e5b9ULL)) + kGoldenGamma);
  const auto x = clamp_cast<std::int32_t>(std::int64_t{floor_to<std::int32_t>(centre.x)} +
                                          static_cast<std::int64_t>(g % kStrikeSpread) - 20);
  const auto z = clamp_cast<std::int32_t>(std::int64_t{floor_to<std::int32_t>(centre.z)} +
                                          static_cast<std::int64_t>((g >> 16) % kStrikeSpread) - 20);
  const std::optional<std::int32_t> top = solid_top(world, x, z);
  const std::int32_t y = top ? *top + 1 : 1;

  const Vec3 at{static_cast<float>(x) + 0.5F, static_cast<float>(y), static_cast<float>(z) + 0.5F};
  push_fx(world, FxRecord{.kind = FxRecord::Zap, .at = at});
  if (y > 1) ignite(world, BlockPos{x, y - 1, z});

  // The loot of the mobs killed here appears once every entity has been hit.
  thread_local std::vector<ItemSpawn> spawns;
  spawns.clear();
  for (std::size_t i = 0; i < world.entities.size(); ++i) {
    Entity& entity = world.entities[i];
    if ((entity.kind.tag != EntityKind::Player && !entity.kind.is_mob()) || entity.hp <= 0) continue;
    const float dx = entity.pos.x - at.x;
    const float dy = entity.pos.y - at.y;
    const float dz = entity.pos.z - at.z;
    if (std::sqrt(dx * dx + dy * dy + dz * dz) > kStrikeRadius) continue;
    if (!hurt(world, entity.id, kStrikeDamage)) continue;
    const Vec3 point{entity.pos.x, entity.pos.y + 0.55F * entity.height, entity.pos.z};
    if (entity.kind.is_mob() && entity.hp <= 0) {
      spawn_loot(entity, spawns);
      entity.death = kDeathTicks;
      push_fx(world, FxRecord{.kind = FxRecord::Death, .mob = entity.kind.mob, .at = point});
    } else {
      push_fx(world, FxRecord{.kind = FxRecord::Hurt, .amount = kStrikeDamage, .at = point});
    }
    damage.hurts.push_back(Hurt{.entity = entity.id, .amount = kStrikeDamage});
  }
  for (const ItemSpawn& spawn : spawns) spawn_dropped_item(world, spawn.stack, spawn.at);
}

}  // namespace brelk
