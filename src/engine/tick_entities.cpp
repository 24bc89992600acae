// The entity step: timers, grow-up, the cold counter and frost, then each entity by kind
// (items, projectiles, carts, mobs), item merging, removals and the items created in the step.
#include <algorithm>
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

// The step's lists keep their storage from one step to the next. One set per thread.
EntityStep& step_lists() {
  thread_local EntityStep step;
  return step;
}

template <typename T>
void count_down(T& timer) {
  if (timer != 0) --timer;
}

void cool(std::uint16_t& chill, std::uint16_t amount) { chill = chill > amount ? chill - amount : 0; }

// Period of a player's exposure to the cold: every that many ticks (counted from its id) the
// cold counter rises; 0 when the player is sheltered or it is a dry day and the counter falls.
std::uint32_t exposure_period(const World& world, const Entity& player, bool night) {
  const std::int64_t x = floor_to<std::int32_t>(player.pos.x);
  const std::int64_t y = floor_to<std::int32_t>(player.pos.y);
  const std::int64_t z = floor_to<std::int32_t>(player.pos.z);
  const auto cx = static_cast<std::int32_t>(x);
  const auto cz = static_cast<std::int32_t>(z);
  const auto block = [&](std::int64_t at) {
    return at < 0 || at >= kChunkHeight ? kBlockAir : block_at(world, cx, static_cast<std::int32_t>(at), cz);
  };
  if (block(y) == kBlockWater || block(y + 1) == kBlockWater) return 12;
  const std::int64_t top = std::min<std::int64_t>(y + 25, kChunkHeight - 1);
  for (std::int64_t above = std::max<std::int64_t>(y + 1, 0); above <= top; ++above) {
    if (is_solid(block(above))) return 0;
  }
  const Weather weather = weather_at(world, cx, cz);
  if (weather.intensity > 0.1F && weather.precip != Precip::Clear) return weather.precip == Precip::Snow ? 10 : 20;
  return night ? 40 : 0;
}

// The cold counter of one entity; answers whether it was warmed.
bool cold_counter(const World& world, Entity& entity, bool night) {
  if (entity.kind == EntityKind::Player) {
    if (entity.warm_hand || near_warmth(world, entity.pos)) {
      cool(entity.chill, 4);
      return true;
    }
    const std::uint32_t period = exposure_period(world, entity, night);
    if (period == 0) {
      cool(entity.chill, 1);
    } else if ((std::uint64_t{entity.id} + world.time) % period == 0) {
      entity.chill = std::min<std::uint16_t>(entity.chill + 1, kMaxChill);
    }
    return false;
  }
  if (entity.kind.is_mob()) {
    if (entity.warm_hand || near_warmth(world, entity.pos)) {
      cool(entity.chill, 4);
      return true;
    }
  }
  cool(entity.chill, 1);
  return false;
}

// Frost damage of a player left in the cold: 1 at once and then every kFrostInterval ticks,
// never below 1 hp. The hurt goes to the tick's hurt list so the player's client learns it.
void frost(World& world, Entity& entity, bool warm, std::uint16_t cold_before, TickDamage& damage) {
  const bool applies = !warm && cold_before >= kFrostChill && entity.kind == EntityKind::Player && entity.hp >= 2 &&
                       entity.invuln == 0;
  if (!applies) {
    entity.frost = 0;
    return;
  }
  if (entity.frost != 0 && --entity.frost != 0) return;
  entity.hp = static_cast<std::int16_t>(entity.hp - 1);
  entity.hurt_ticks = 10;
  push_fx(world, FxRecord{.kind = FxRecord::Hurt,
                          .amount = 1,
                          .at = Vec3{entity.pos.x, entity.pos.y + 0.55F * entity.height, entity.pos.z}});
  entity.frost = kFrostInterval;
  damage.hurts.push_back(Hurt{.entity = entity.id, .amount = 1});
}

// Timers, grow-up, cold and frost: what every entity goes through before its own kind's step.
void common_step(World& world, Entity& entity, bool night, TickDamage& damage) {
  entity.age += 1;
  count_down(entity.hurt_ticks);
  count_down(entity.panic);
  count_down(entity.love);
  count_down(entity.breed_cool);
  if (entity.kind.is_mob() && entity.breed_cool == 0 && is_young(entity)) {
    const MobInfo& info = mob_info(entity.kind.mob);
    entity.width = info.width;
    entity.height = info.height;
    entity.power = 0.0F;
  }
  count_down(entity.pickup_delay);

  const std::uint16_t cold_before = entity.chill;
  const bool warm = cold_counter(world, entity, night);
  count_down(entity.guard);
  count_down(entity.invuln);
  frost(world, entity, warm, cold_before, damage);
}

}  // namespace

void EntityStep::clear() {
  players.clear();
  mobs.clear();
  removals.clear();
  spawns.clear();
  pickups.clear();
  items.clear();
  pairs.clear();
  night = false;
}

void entity_step(World& world, TickDamage& damage) {
  EntityStep& step = step_lists();
  step.clear();
  step.night = daylight(world.time, world.day_length) < kNightDaylight;

  // The list is detached for the step: nothing the step calls sees the entities through the world.
  std::vector<Entity> entities = std::move(world.entities);
  world.entities.clear();
  for (const Entity& entity : entities) {
    if (entity.kind == EntityKind::Player) step.players.push_back(PlayerSpot{entity.id, entity.pos});
    if (entity.kind.is_mob() && entity.hp >= 1) step.mobs.push_back(MobSpot{entity.id, entity.pos, entity.kind.mob});
  }

  for (Entity& entity : entities) {
    common_step(world, entity, step.night, damage);
    switch (entity.kind.tag) {
      case EntityKind::Player:
        break;
      case EntityKind::Item:
        item_step(world, entity, step);
        break;
      case EntityKind::Arrow:
        arrow_step(world, entity, step);
        break;
      case EntityKind::Snowball:
        snowball_step(world, entity, step);
        break;
      case EntityKind::Minecart:
        cart_step(world, entity);
        break;
      case EntityKind::Mob:
        mob_step(world, entity, step);
        break;
    }
  }

  merge_items(entities, step);
  for (const Entity& entity : entities) {
    if (entity.kind == EntityKind::Item && !entity.stack) step.removals.push_back(entity.id);
  }

  // Attach the list again; anything that reached the world's list meanwhile stays behind it.
  entities.insert(entities.end(), world.entities.begin(), world.entities.end());
  world.entities = std::move(entities);
  world.pickups.insert(world.pickups.end(), step.pickups.begin(), step.pickups.end());

  if (!step.removals.empty()) {
    std::sort(step.removals.begin(), step.removals.end());
    std::erase_if(world.entities, [&](const Entity& entity) {
      return std::binary_search(step.removals.begin(), step.removals.end(), entity.id);
    });
  }
  for (const ItemSpawn& spawn : step.spawns) world.entities.push_back(new_item(world, spawn.stack, spawn.at));
}

}  // namespace brelk
