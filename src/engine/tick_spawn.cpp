// New mobs: breeding of animals in love and the spawner around the players.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/number.h"
#include "engine/chunk.h"
#include "engine/room.h"
#include "engine/tick.h"
#include "engine/world.h"

namespace brelk {
namespace {

// Animals by day beyond which nobody gets a spawn attempt.
constexpr std::size_t kDayAnimalCap = 10;
// Spawn tries per player, and the ground the spawner does not build on.
constexpr int kSpawnTries = 8;
constexpr std::int64_t kHighestGround = 124;
// Block light or sky light a daytime spawn needs.
constexpr std::uint8_t kDaySpawnLight = 8;
// How close two animals in love must stand.
constexpr float kBreedDistance = 3.0F;

bool is_animal(const Entity& entity) { return entity.kind.is_mob() && is_passive(entity.kind.mob); }

// A sheep's wool colour from one draw: mostly white, then black, red and blue.
std::uint32_t wool_colour(Xorshift128Plus& rng) {
  const std::uint32_t roll = rng.next() % 100;
  if (roll < 60) return 0;
  if (roll < 75) return 3;
  if (roll < 88) return 1;
  return 2;
}

// Solid for standing on: an open fence gate lets things through.
bool solid_ground(const World& world, std::int64_t x, std::int64_t y, std::int64_t z) {
  const std::uint8_t block = block_at_wide(world, x, y, z);
  if (!is_solid(block)) return false;
  return block != kBlockFenceGate || (data_at_wide(world, x, y, z) & 2) == 0;
}

// The spawner's state within one call.
struct Spawner {
  World& world;
  Xorshift128Plus rng;
  bool night = false;
  bool dark = false;
  std::size_t mobs = 0;      // mobs before this call, dead ones included
  std::size_t animals = 0;   // animals, growing with every animal placed
  std::size_t spawned = 0;   // mobs placed by this call

  void add(MobKind kind, Vec3 at) {
    Entity mob = new_mob(kind, at);
    if (kind == MobKind::Sheep) mob.owner = wool_colour(rng) << 1;
    mob.id = world.next_entity_id++;
    world.entities.push_back(mob);
  }

  std::size_t room_left() const { return mobs + spawned >= kMaxMobs ? 0 : kMaxMobs - (mobs + spawned); }

  // The kind of a new mob from one draw; zombies only in the dark.
  MobKind roll_kind() {
    const std::uint32_t roll = rng.next() % (dark ? 150u : 115u);
    if (roll < 30) return MobKind::Pig;
    if (roll < 55) return MobKind::Cow;
    if (roll < 75) return MobKind::Sheep;
    if (roll < 115) return MobKind::Chicken;
    return MobKind::Zombie;
  }

  // One try round the player's cell (px, pz); true when a mob was placed.
  bool try_spawn(std::int64_t px, std::int64_t pz) {
    const std::uint32_t span = night ? 41 : 57;
    const std::int64_t reach = night ? 20 : 28;
    const std::int64_t dx = std::int64_t{rng.next() % span} - reach;
    const std::int64_t dz = std::int64_t{rng.next() % span} - reach;
    const std::int64_t d2 = dx * dx + dz * dz;
    if (d2 < 64 || d2 > (night ? 400 : 784)) return false;
    const std::int64_t x = px + dx;
    const std::int64_t z = pz + dz;
    if (!std::in_range<std::int32_t>(x) || !std::in_range<std::int32_t>(z)) return false;
    const auto cx = static_cast<std::int32_t>(x);
    const auto cz = static_cast<std::int32_t>(z);
    const Chunk* chunk = chunk_at(world, cx, cz);
    if (chunk == nullptr) return false;
    std::int64_t ground = -1;
    for (std::int32_t y = kChunkHeight - 1; y >= 0; --y) {
      if (is_solid(chunk->blocks[cell_index(cx, y, cz)])) {
        ground = y;
        break;
      }
    }
    if (ground < 0 || ground > kHighestGround) return false;
    const auto y = static_cast<std::int32_t>(ground + 1);
    if (block_at(world, cx, y, cz) != kBlockAir || block_at(world, cx, y + 1, cz) != kBlockAir) return false;
    if (!dark) {
      const std::uint8_t light = light_at(world, cx, y, cz);
      if (std::max(light >> 4, light & 15) < kDaySpawnLight) return false;
    }
    const MobKind kind = roll_kind();
    add(kind, Vec3{static_cast<float>(cx) + 0.5F, static_cast<float>(y), static_cast<float>(cz) + 0.5F});
    spawned += 1;
    if (kind == MobKind::Zombie) return true;
    animals += 1;
    std::size_t herd = rng.next() % 3;
    herd = std::min(herd, room_left());
    if (!night) herd = std::min(herd, animals >= kDayAnimalCap ? 0 : kDayAnimalCap - animals);
    const std::size_t placed = place_herd(kind, x, y, z, herd);
    spawned += placed;
    animals += placed;
    return true;
  }

  // Up to `herd` more mobs of the kind beside the first one at (x, y, z); answers how many.
  std::size_t place_herd(MobKind kind, std::int64_t x, std::int64_t y, std::int64_t z, std::size_t herd) {
    std::size_t placed = 0;
    const std::size_t tries = std::max<std::size_t>(4 * herd, 4);
    for (std::size_t t = 0; t < tries && placed < herd; ++t) {
      const std::int64_t ox = std::int64_t{rng.next() % 7} - 3;
      const std::int64_t oz = std::int64_t{rng.next() % 7} - 3;
      if (ox == 0 && oz == 0) continue;
      const std::int64_t hx = x + ox;
      const std::int64_t hz = z + oz;
      std::int64_t c = y + 2;
      for (; c >= 2; --c) {
        if (solid_ground(world, hx, c - 1, hz) && !solid_ground(world, hx, c, hz)) break;
      }
      if (c < 2 || std::abs(c - y) > 2 || c + 2 > kChunkHeight - 1) continue;
      if (block_at_wide(world, hx, c, hz) != kBlockAir || block_at_wide(world, hx, c + 1, hz) != kBlockAir) continue;
      const float cx = static_cast<float>(hx) + 0.5F;
      const float cz = static_cast<float>(hz) + 0.5F;
      const bool crowded = std::any_of(world.entities.begin(), world.entities.end(), [&](const Entity& e) {
        return e.kind.is_mob() && std::fabs(e.pos.x - cx) < 1.2F && std::fabs(e.pos.z - cz) < 1.2F;
      });
      if (crowded) continue;
      add(kind, Vec3{cx, static_cast<float>(c), cz});
      placed += 1;
    }
    return placed;
  }
};

// One mob of the breeding census.
struct BreedRecord {
  std::uint32_t id = 0;
  Vec3 pos;
  bool in_love = false;
  bool paired = false;
  MobKind kind = MobKind::Pig;
  std::uint32_t colour = 0;
};

// A young one to be born at the end of the pairing.
struct Birth {
  MobKind kind = MobKind::Pig;
  Vec3 at;
  std::uint32_t colour = 0;
};

struct BreedScratch {
  std::vector<BreedRecord> records;
  std::vector<Birth> births;
};

BreedScratch& breed_scratch() {
  thread_local BreedScratch scratch;
  return scratch;
}

bool in_love(const Entity& mob) { return mob.love != 0 && mob.breed_cool == 0; }

}  // namespace

std::size_t mob_count(const World& world) {
  return static_cast<std::size_t>(
      std::count_if(world.entities.begin(), world.entities.end(), [](const Entity& e) { return e.kind.is_mob(); }));
}

Entity newborn_mob(MobKind kind, Vec3 at) {
  Entity young = new_young_mob(kind, at);
  young.breed_cool = kBreedCooldown;
  return young;
}

void spawn_mobs(World& world) {
  const bool has_player = std::any_of(world.entities.begin(), world.entities.end(),
                                      [](const Entity& e) { return e.kind == EntityKind::Player; });
  const std::size_t mobs = mob_count(world);
  if (!has_player || mobs >= kMaxMobs) return;
  Spawner spawner{.world = world, .rng = seeded_rng(world.seed, 0, world.time), .mobs = mobs};
  spawner.night = daylight(world.time, world.day_length) < kNightDaylight;
  spawner.dark = spawner.night || stormy(world);
  spawner.animals = static_cast<std::size_t>(std::count_if(world.entities.begin(), world.entities.end(), is_animal));
  // The list grows behind the players as mobs are added; players are never added here.
  const std::size_t count = world.entities.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (world.entities[i].kind != EntityKind::Player) continue;
    if (spawner.room_left() == 0) continue;
    if (!spawner.night && spawner.animals >= kDayAnimalCap) continue;
    const Vec3 p = world.entities[i].pos;
    const auto px = floor_to<std::int64_t>(p.x);
    const auto pz = floor_to<std::int64_t>(p.z);
    for (int t = 0; t < kSpawnTries; ++t) {
      if (spawner.try_spawn(px, pz)) break;
    }
  }
}

void breeding(World& world) {
  const auto lovers = std::count_if(world.entities.begin(), world.entities.end(),
                                    [](const Entity& e) { return e.kind.is_mob() && in_love(e); });
  if (lovers < 2) return;
  BreedScratch& scratch = breed_scratch();
  scratch.records.clear();
  scratch.births.clear();
  for (const Entity& e : world.entities) {
    if (!e.kind.is_mob()) continue;
    scratch.records.push_back(BreedRecord{.id = e.id,
                                          .pos = e.pos,
                                          .in_love = in_love(e),
                                          .kind = e.kind.mob,
                                          .colour = (e.owner >> 1) & 3});
  }
  for (BreedRecord& a : scratch.records) {
    if (!a.in_love || a.paired) continue;
    for (BreedRecord& b : scratch.records) {
      if (!b.in_love || b.paired || b.kind != a.kind || b.id == a.id) continue;
      const float dx = a.pos.x - b.pos.x;
      const float dy = a.pos.y - b.pos.y;
      const float dz = a.pos.z - b.pos.z;
      if (dx * dx + dy * dy + dz * dz > kBreedDistance * kBreedDistance) continue;
      a.paired = true;
      b.paired = true;
      scratch.births.push_back(Birth{.kind = a.kind,
                                     .at = Vec3{(a.pos.x + b.pos.x) / 2, std::min(a.pos.y, b.pos.y), (a.pos.z + b.pos.z) / 2},
                                     .colour = a.colour});
      break;
    }
  }
  for (Entity& e : world.entities) {
    const auto record = std::find_if(scratch.records.begin(), scratch.records.end(),
                                     [&e](const BreedRecord& r) { return r.paired && r.id == e.id; });
    if (!e.kind.is_mob() || record == scratch.records.end()) continue;
    e.love = 0;
    e.breed_cool = kBreedCooldown;
  }
  std::size_t mobs = mob_count(world);
  for (const Birth& birth : scratch.births) {
    if (mobs >= kMaxMobs) break;
    Entity young = newborn_mob(birth.kind, birth.at);
    if (birth.kind == MobKind::Sheep) young.owner = birth.colour << 1;
    young.id = world.next_entity_id++;
    world.entities.push_back(young);
    mobs += 1;
    push_fx(world, FxRecord{.kind = FxRecord::Love, .at = Vec3{birth.at.x, birth.at.y + 0.8F, birth.at.z}});
  }
}

}  // namespace brelk
