// Mobs: their part of the entity step (the dead mob's countdown, eggs, wool, the goal and
// the steering, cliffs, jumps, contact and sun damage, removal far away), what a dead mob
// drops, and the removal of a mob killed by a player's blow.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

#include "base/number.h"

#include "engine/chunk.h"
#include "engine/net.h"
#include "engine/room.h"
#include "engine/tick.h"
#include "engine/world.h"

namespace brelk {

namespace {

// ---- Mob behaviour ----

// How much faster than walking a panicking animal flees and a lured one follows.
constexpr float kFleeFactor = 1.45F;
constexpr float kLureFactor = 1.15F;

// Closer than this to the point it goes to, a mob stands still.
constexpr float kArrival = 0.35F;

// Wanted motion this short counts as standing still.
constexpr float kStill = 0.0001F;

// A hen lays when 7 * id + age is a non-zero multiple of this.
constexpr std::uint32_t kLayPeriod = 1200;

// A shorn sheep on dirt looks for grass again after this many ticks.
constexpr std::uint32_t kWoolRetry = 20;

// The turns tried when the way ahead is blocked, in order, as the single-precision cosine
// and sine of +45, -45, +90, -90, +135, -135 and 180 degrees.
struct Turn {
  float c = 0;
  float s = 0;
};
constexpr std::array<Turn, 7> kTurns = {{
    {0.7071055F, 0.7071081F},
    {0.7071055F, -0.7071081F},
    {-3.6199901e-6F, 1.0F},
    {-3.6199901e-6F, -1.0F},
    {-0.70711064F, 0.7071029F},
    {-0.70711064F, -0.7071029F},
    {-1.0F, -8.742278e-8F},
}};

struct Cell {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t z = 0;
};

Cell cell_of(Vec3 pos) {
  return Cell{floor_to<std::int32_t>(pos.x), floor_to<std::int32_t>(pos.y), floor_to<std::int32_t>(pos.z)};
}

// Block and data of a cell in 64-bit coordinates: air beyond the 32-bit range.
std::uint8_t block_of(const World& world, std::int64_t x, std::int64_t y, std::int64_t z) {
  if (y < 0 || y >= kChunkHeight || x != static_cast<std::int32_t>(x) || z != static_cast<std::int32_t>(z)) return kBlockAir;
  return block_at(world, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(z));
}

std::uint8_t data_of(const World& world, std::int64_t x, std::int64_t y, std::int64_t z) {
  if (y < 0 || y >= kChunkHeight || x != static_cast<std::int32_t>(x) || z != static_cast<std::int32_t>(z)) return 0;
  return data_at(world, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(z));
}

bool solid_at(const World& world, std::int64_t x, std::int64_t y, std::int64_t z) {
  return blocks_movement(block_of(world, x, y, z), data_of(world, x, y, z));
}

float length_of(Flat v) { return std::sqrt(v.x * v.x + v.z * v.z); }

Flat scaled(Flat v, float factor) { return Flat{v.x * factor, v.z * factor}; }

// Where a mob `height` blocks high can stand in column (x, z), searching down from `from`
// (at most 127) to 1: the height above the first solid cell with room above it, unless
// that place is in water or lava.
std::optional<std::int32_t> standing_height(const World& world, std::int64_t x, std::int64_t z, std::int64_t from,
                                            std::int64_t height) {
  for (std::int64_t g = std::min<std::int64_t>(from, kChunkHeight - 1); g >= 1; --g) {
    if (!solid_at(world, x, g, z)) continue;
    bool room = true;
    for (std::int64_t above = g + 1; above <= g + height && room; ++above) room = !solid_at(world, x, above, z);
    if (!room) continue;
    const std::uint8_t feet = block_of(world, x, g + 1, z);
    if (feet == kBlockWater || feet == kBlockLava) return std::nullopt;
    return static_cast<std::int32_t>(g + 1);
  }
  return std::nullopt;
}

std::int32_t clamp_i32(std::int64_t value) { return clamp_cast<std::int32_t>(value); }

// A new wander target and its ticks, drawn from a generator seeded by the mob's age and id.
// Sheep first try to keep apart from the other sheep.
void roll_target(const World& world, Entity& mob, const EntityStep& step) {
  Xorshift128Plus rng = seeded_rng(entity_seed(mob.age, mob.id), 0, 0);
  const Cell at = cell_of(mob.pos);
  const std::int64_t height =
      std::clamp<std::int64_t>(saturate_cast<std::int32_t>(std::ceil(mob.height)), 1, kChunkHeight);
  mob.target.reset();
  if (mob.kind.is_mob(MobKind::Sheep)) {
    float best = -1.0F;
    for (int attempt = 0; attempt < 8; ++attempt) {
      const float angle = static_cast<float>(rng.next() % 6283) * 0.001F;
      const auto distance = static_cast<float>(rng.next() % 5 + 3);
      const std::int64_t dx = saturate_cast<std::int32_t>(std::round(std::cos(angle) * distance));
      const std::int64_t dz = saturate_cast<std::int32_t>(std::round(std::sin(angle) * distance));
      if (dx == 0 && dz == 0) continue;
      const std::int64_t tx = at.x + dx;
      const std::int64_t tz = at.z + dz;
      const std::optional<std::int32_t> ground = standing_height(world, tx, tz, at.y, height);
      if (!ground) continue;
      const float cx = static_cast<float>(tx) + 0.5F;
      const float cz = static_cast<float>(tz) + 0.5F;
      float score = 64.0F;
      for (const MobSpot& other : step.mobs) {
        if (other.kind != MobKind::Sheep || other.id == mob.id) continue;
        score = std::min(score, horizontal_distance(Vec3{cx, 0.0F, cz}, other.pos));
      }
      if (score > best) {
        best = score;
        mob.target = std::tuple{clamp_i32(tx), *ground, clamp_i32(tz)};
      }
    }
  }
  if (!mob.target) {
    const std::int64_t tx = at.x + static_cast<std::int64_t>(rng.next() % 13) - 6;
    const std::int64_t tz = at.z + static_cast<std::int64_t>(rng.next() % 13) - 6;
    if (const std::optional<std::int32_t> ground = standing_height(world, tx, tz, at.y, height)) {
      mob.target = std::tuple{clamp_i32(tx), *ground, clamp_i32(tz)};
    }
  }
  mob.ai_timer = 39 + rng.next() % 60;
}

// Walking to a point at speed s; close to it the mob stands, and drops a wander target it
// has reached.
Flat go_to(Entity& mob, float px, float pz, float s) {
  const float dx = px - mob.pos.x;
  const float dz = pz - mob.pos.z;
  const float d = std::sqrt(dx * dx + dz * dz);
  if (d >= kArrival) return Flat{dx / d * s, dz / d * s};
  if (mob.target) {
    const auto [tx, ty, tz] = *mob.target;
    if (std::fabs(mob.pos.x - static_cast<float>(tx)) < 1.0F && std::fabs(mob.pos.z - static_cast<float>(tz)) < 1.0F) {
      mob.target.reset();
    }
  }
  return Flat{};
}

Flat wander(const World& world, Entity& mob, const EntityStep& step, float s) {
  if (mob.ai_timer == 0 || !mob.target) {
    roll_target(world, mob, step);
  } else {
    mob.ai_timer -= 1;
  }
  if (!mob.target) return Flat{};
  const auto [tx, ty, tz] = *mob.target;
  return go_to(mob, static_cast<float>(tx) + 0.5F, static_cast<float>(tz) + 0.5F, s);
}

// The nearest player of the snapshot closer than `limit` horizontally (the first among equals).
const PlayerSpot* nearest_player(const EntityStep& step, Vec3 pos, float limit, float& distance) {
  return nearest_within(std::span<const PlayerSpot>(step.players), pos, distance,
                        [limit](const PlayerSpot&, float d) { return d < limit; });
}

// The wanted horizontal motion: chase, flee, follow wheat or wander.
Flat choose_goal(const World& world, Entity& mob, const EntityStep& step, float s) {
  float distance = 0;
  if (!is_passive(mob.kind.mob)) {
    if (const PlayerSpot* prey = nearest_player(step, mob.pos, kChaseDistance, distance)) {
      return go_to(mob, prey->pos.x, prey->pos.z, s);
    }
    return wander(world, mob, step, s);
  }
  if (mob.panic > 0 && !step.players.empty()) {
    if (const PlayerSpot* threat = nearest_player(step, mob.pos, kFleeDistance, distance)) {
      Flat away;
      if (distance < 0.001F) {
        const float theta = static_cast<float>(mob.id % 4) * (std::numbers::pi_v<float> / 2.0F);
        away = Flat{std::cos(theta), std::sin(theta)};
      } else {
        away = Flat{(mob.pos.x - threat->pos.x) / distance, (mob.pos.z - threat->pos.z) / distance};
      }
      return steer_around(world, mob, Flat{away.x * s * kFleeFactor, away.z * s * kFleeFactor});
    }
  }
  const LurePoint* lure = nearest_within(std::span<const LurePoint>(world.lure_points), mob.pos, distance,
                                         [](const LurePoint&, float d) { return d < kLureDistance; });
  if (lure != nullptr) {
    mob.target.reset();
    if (distance <= kLureStop) return Flat{};
    const Flat toward{(lure->pos.x - mob.pos.x) / distance, (lure->pos.z - mob.pos.z) / distance};
    return steer_around(world, mob, Flat{toward.x * s * kLureFactor, toward.z * s * kLureFactor});
  }
  return wander(world, mob, step, s);
}

// Farthest a laying hen reaches a nest, horizontally from the nest cell's centre.
constexpr float kNestReach = 6.0F;

// A hen's egg: into the nearest nest within reach when that nest takes it, else onto the
// ground at its feet. Among nests at the same distance the smallest cell wins, so the choice
// does not depend on the map's order.
void lay_egg(World& world, const Entity& hen, EntityStep& step) {
  const BlockPos* nearest = nullptr;
  float nearest_distance = 0.0F;
  for (const auto& [cell, nest] : world.nests) {
    const float dx = static_cast<float>(cell.x) + 0.5F - hen.pos.x;
    const float dz = static_cast<float>(cell.z) + 0.5F - hen.pos.z;
    const float distance = std::sqrt(dx * dx + dz * dz);
    if (distance > kNestReach) continue;
    if (nearest == nullptr || distance < nearest_distance || (distance == nearest_distance && cell < *nearest)) {
      nearest = &cell;
      nearest_distance = distance;
    }
  }
  if (nearest != nullptr && add_egg(world, *nearest)) return;
  if (const std::optional<Stack> egg = make_stack(kItemEgg, 1)) step.spawns.push_back(ItemSpawn{hen.pos, *egg});
}

// The wanted motion slows with the cold.
float cold_factor(std::uint16_t chill) {
  if (chill == 0) return 1.0F;
  if (chill < 50) return 0.6F;
  if (chill < 100) return 0.45F;
  return 0.32F;
}

// A passive mob does not walk off a drop of more than three cells.
bool cliff_ahead(const World& world, const Entity& mob, Flat wanted) {
  const Cell at = cell_of(mob.pos);
  std::int64_t x = at.x;
  std::int64_t z = at.z;
  if (std::fabs(wanted.x) >= std::fabs(wanted.z)) {
    x += wanted.x >= 0 ? 1 : -1;
  } else {
    z += wanted.z >= 0 ? 1 : -1;
  }
  for (std::int64_t y = at.y; y >= at.y - 3; --y) {
    if (solid_at(world, x, y, z)) return false;
  }
  return true;
}

// A mob on the ground jumps onto a one-block step with room above it.
Jump jump_for(const World& world, const Entity& mob, Flat wanted) {
  const Cell at = cell_of(mob.pos);
  const auto step_up = [&](std::int64_t x, std::int64_t z) {
    return solid_at(world, x, at.y, z) && !solid_at(world, x, at.y + 1, z) && !solid_at(world, x, at.y + 2, z);
  };
  if (step_up(at.x + (wanted.x >= 0 ? 1 : -1), at.z)) return Jump::Yes;
  if (step_up(at.x, at.z + (wanted.z >= 0 ? 1 : -1))) return Jump::Yes;
  return Jump::No;
}

// Dry weather for the sun: a fixed clear weather, or an automatic weather of intensity 0.
bool dry(const World& world, const Cell& at) {
  if (world.fixed_weather) return world.fixed_weather->precip == Precip::Clear;
  return automatic_weather(world.seed, world.time, clamp_i32(at.x), clamp_i32(at.z)).intensity == 0.0F;
}

// Cactus and lava every 10 ticks, and for a zombie the open sun of a dry day every 20.
std::int16_t contact_damage(const World& world, const Entity& mob) {
  constexpr std::array<std::uint8_t, 2> kHurtful{kBlockCactus, kBlockLava};
  std::int16_t damage = 0;
  if (mob.age % 10 == 0 && box_touches(world, mob, kHurtful)) damage = 2;
  if (mob.kind.is_mob(MobKind::Zombie) && !mob.in_water && mob.age % 20 == 0 &&
      daylight(world.time, world.day_length) >= kNightDaylight) {
    const Cell at = cell_of(mob.pos);
    const std::int32_t head = floor_to<std::int32_t>(mob.pos.y + mob.height);
    if (dry(world, at) && light_at(world, clamp_i32(at.x), head, clamp_i32(at.z)) >= 0xC0) damage += 1;
  }
  return damage;
}

Vec3 effect_point(const Entity& entity) {
  return Vec3{entity.pos.x, entity.pos.y + 0.55F * entity.height, entity.pos.z};
}

}  // namespace

bool step_blocked(const World& world, const Entity& mob, Flat direction) {
  const std::int64_t y = floor_to<std::int32_t>(mob.pos.y);
  for (const float ahead : {0.55F, 1.0F}) {
    const std::int64_t x = floor_to<std::int32_t>(mob.pos.x + ahead * direction.x);
    const std::int64_t z = floor_to<std::int32_t>(mob.pos.z + ahead * direction.z);
    if (solid_at(world, x, y, z) && solid_at(world, x, y + 1, z)) return true;
  }
  return false;
}

Flat steer_around(const World& world, const Entity& mob, Flat wanted) {
  const float length = length_of(wanted);
  if (length < kStill) return wanted;
  const Flat unit{wanted.x / length, wanted.z / length};
  if (!step_blocked(world, mob, unit)) return wanted;
  for (const Turn& turn : kTurns) {
    const Flat turned{unit.x * turn.c - unit.z * turn.s, unit.x * turn.s + unit.z * turn.c};
    if (!step_blocked(world, mob, turned)) return scaled(turned, length);
  }
  return wanted;
}

void mob_step(World& world, Entity& mob, EntityStep& step) {
  // Fallen out of the generated world: gone without loot, so it no longer counts as a mob.
  if (mob.pos.y < kVoidDepth) {
    step.removals.push_back(mob.id);
    return;
  }
  if (mob.hp < 1) {
    if (mob.death != 0) {
      mob.death -= 1;
      if (mob.death != 0) return;
    }
    step.removals.push_back(mob.id);
    return;
  }
  const MobKind kind = mob.kind.mob;
  const Cell at = cell_of(mob.pos);

  if (kind == MobKind::Chicken && !is_young(mob)) {
    const std::uint32_t u = 7 * mob.id + mob.age;
    if (u != 0 && u % kLayPeriod == 0) lay_egg(world, mob, step);
  }
  if (kind == MobKind::Sheep && (mob.owner & 1u) != 0) {
    if (mob.wool_timer == 0) {
      if (block_of(world, at.x, at.y - 1, at.z) == kBlockGrass) {
        set_block(world, clamp_i32(at.x), clamp_i32(at.y - 1), clamp_i32(at.z), kBlockDirt, 0);
        mob.owner &= ~1u;
      } else {
        mob.wool_timer = kWoolRetry;
      }
    } else {
      mob.wool_timer -= 1;
    }
  }

  float s = mob_info(kind).speed;
  if (is_young(mob)) s *= kYoungSpeedFactor;
  Flat wanted = scaled(choose_goal(world, mob, step, s), cold_factor(mob.chill));

  const bool moving = length_of(wanted) >= kStill;
  if (is_passive(kind) && mob.on_ground && moving && cliff_ahead(world, mob, wanted)) wanted = Flat{};
  const Jump jump = mob.on_ground && length_of(wanted) >= kStill ? jump_for(world, mob, wanted) : Jump::No;
  (void)physics_step(world, mob, WantedMotion{wanted.x, 0.0F, wanted.z}, jump);

  std::int16_t damage = contact_damage(world, mob);
  if (damage != 0) {
    push_fx(world, FxRecord{.kind = FxRecord::Flame, .at = effect_point(mob)});
    if (mob.hp > 0 && mob.invuln == 0) {
      if (mob.guard != 0) damage = 1;
      mob.hp = static_cast<std::int16_t>(mob.hp - damage);
      mob.hurt_ticks = 10;
      if (is_passive(kind)) mob.panic = kPanicTicks;
      if (mob.hp <= 0) {
        push_fx(world, FxRecord{.kind = FxRecord::Death, .mob = kind, .at = effect_point(mob)});
        spawn_loot(mob, step.spawns);
        mob.death = kDeathTicks;
        return;
      }
    }
  }

  if (!step.players.empty()) {
    float closest = 0;
    bool first = true;
    for (const PlayerSpot& player : step.players) {
      const float dx = player.pos.x - mob.pos.x;
      const float dz = player.pos.z - mob.pos.z;
      const float squared = dx * dx + dz * dz;
      if (first || squared < closest) closest = squared;
      first = false;
    }
    if (closest > kDespawnDistance * kDespawnDistance) step.removals.push_back(mob.id);
  }
}

// ---- Mob death and loot ----

namespace {

struct LootRow {
  std::uint16_t item = 0;
  std::uint32_t base = 0;  // the count is base + draw % (base ^ 3)
};

LootRow loot_row(MobKind kind) {
  switch (kind) {
    case MobKind::Pig: return {kItemPorkchopRaw, 1};
    case MobKind::Cow: return {kItemBeefRaw, 1};
    case MobKind::Sheep: return {kItemMuttonRaw, 1};
    case MobKind::Chicken: return {kItemFeather, 0};
    case MobKind::Zombie: return {kItemRottenFlesh, 0};
  }
  return {kItemRottenFlesh, 0};
}

}  // namespace

std::vector<Stack> mob_loot(std::uint32_t owner, EntityKind kind, Xorshift128Plus& rng) {
  std::vector<Stack> drops;
  if (!kind.is_mob()) return drops;
  const LootRow row = loot_row(kind.mob);
  const std::uint32_t count = row.base + rng.next() % (row.base ^ 3u);
  if (count > 0) {
    if (const auto stack = make_stack(row.item, static_cast<std::uint16_t>(count))) drops.push_back(*stack);
  }
  if (kind.mob == MobKind::Sheep && (owner & 1u) == 0) {
    if (rng.next() % 3 == 0) drops.push_back(single_stack(static_cast<std::uint8_t>(kBlockWoolWhite + ((owner >> 1) & 3u))));
  }
  if (kind.mob == MobKind::Cow) {
    if (rng.next() % 2 == 0) {
      if (const auto leather = make_stack(kItemLeather, 1)) drops.push_back(*leather);
    }
  }
  return drops;
}

void spawn_loot(const Entity& mob, std::vector<ItemSpawn>& spawns) {
  Xorshift128Plus rng = seeded_rng(entity_seed(mob.age, mob.id), 7, 0);
  for (const Stack& stack : mob_loot(mob.owner, mob.kind, rng)) spawns.push_back(ItemSpawn{mob.pos, stack});
}

void remove_entity(Room& room, std::uint32_t entity_id) {
  World& world = room.world;
  const Entity* found = entity_by_id(world, entity_id);
  if (found == nullptr) return;
  const Entity dead = *found;
  if (dead.kind.is_mob()) {
    push_fx(world, FxRecord{.kind = FxRecord::Death,
                            .mob = dead.kind.mob,
                            .at = Vec3{dead.pos.x, dead.pos.y + 0.55F * dead.height, dead.pos.z}});
  }
  const std::vector<Stack> drops = mob_loot(dead.owner, dead.kind, world.loot);
  forget_entity(room, entity_id);
  broadcast(room, msg::RemoveEntity{.id = entity_id});
  for (const Stack& stack : drops) spawn_dropped_item(world, stack, dead.pos);
}

}  // namespace brelk
