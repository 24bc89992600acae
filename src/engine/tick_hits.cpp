// Arrow and snowball hits after the entity step has moved every projectile.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/number.h"
#include "engine/room.h"
#include "engine/tick.h"
#include "engine/world.h"

namespace brelk {
namespace {

// One projectile that passed through a target in this step. `damage` is an arrow's, the
// direction a snowball's.
struct Hit {
  std::uint32_t projectile = 0;
  std::uint32_t target = 0;
  std::int16_t damage = 0;
  float dir_x = 0;
  float dir_z = 0;
};

// The lists of the phase, kept from step to step so that steady steps do not allocate.
struct HitScratch {
  std::vector<Hit> hits;
  std::vector<ItemSpawn> spawns;
};

HitScratch& hit_scratch() {
  thread_local HitScratch scratch;
  return scratch;
}

// One axis of the slab test: narrows [t_min, t_max] to where the segment from `start` to
// `end` lies within [lo, hi]; false when it never does.
bool clip_axis(float start, float end, float lo, float hi, float& t_min, float& t_max) {
  const float delta = end - start;
  if (std::fabs(delta) < 1e-6F) return lo <= start && start <= hi;
  float t1 = (lo - start) / delta;
  float t2 = (hi - start) / delta;
  if (t1 > t2) std::swap(t1, t2);
  t_min = std::max(t_min, t1);
  t_max = std::min(t_max, t2);
  return t_min <= t_max;
}

// Whether the projectile's path of this step, from pos - vel to pos, passes through the
// target's box.
bool path_hits(const Entity& projectile, const Entity& target) {
  const Vec3 end = projectile.pos;
  const Vec3 start{end.x - projectile.vel.x, end.y - projectile.vel.y, end.z - projectile.vel.z};
  const float half = target.width / 2;
  float t_min = 0;
  float t_max = 1;
  return clip_axis(start.x, end.x, target.pos.x - half, target.pos.x + half, t_min, t_max) &&
         clip_axis(start.y, end.y, target.pos.y, target.pos.y + target.height, t_min, t_max) &&
         clip_axis(start.z, end.z, target.pos.z - half, target.pos.z + half, t_min, t_max);
}

// The first living mob or player in list order, other than the shooter, that the
// projectile's path passes through (not the nearest one).
std::optional<std::uint32_t> first_target(const World& world, const Entity& projectile) {
  for (const Entity& entity : world.entities) {
    if (entity.id == projectile.id || entity.id == projectile.owner) continue;
    if (entity.kind != EntityKind::Player && !entity.kind.is_mob()) continue;
    if (entity.hp <= 0) continue;
    if (path_hits(projectile, entity)) return entity.id;
  }
  return std::nullopt;
}

// Where the effects of a hit are shown: a little above the middle of the target.
Vec3 hit_point(const Entity& target) {
  return Vec3{target.pos.x, target.pos.y + 0.55F * target.height, target.pos.z};
}

float length(Vec3 v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

// Removes the projectiles of the hits from the entity list; the rest keep their order.
void remove_projectiles(World& world, const std::vector<Hit>& hits) {
  if (hits.empty()) return;
  std::erase_if(world.entities, [&hits](const Entity& entity) {
    return std::any_of(hits.begin(), hits.end(), [&entity](const Hit& hit) { return hit.projectile == entity.id; });
  });
}

}  // namespace

std::int16_t arrow_damage(float speed) {
  return std::clamp<std::int16_t>(round_to<std::int16_t>(speed * 4), 1, 10);
}

void arrow_hits(World& world, TickDamage& damage) {
  HitScratch& scratch = hit_scratch();
  scratch.hits.clear();
  scratch.spawns.clear();
  for (const Entity& arrow : world.entities) {
    if (arrow.kind != EntityKind::Arrow || arrow.hp <= 0) continue;
    const float speed = length(arrow.vel);
    if (!(speed >= kArrowMinSpeed)) continue;
    if (const auto target = first_target(world, arrow)) {
      scratch.hits.push_back(Hit{.projectile = arrow.id, .target = *target, .damage = arrow_damage(speed)});
    }
  }
  for (const Hit& hit : scratch.hits) {
    const Entity* target = entity_by_id(world, hit.target);
    if (target == nullptr) continue;
    const Vec3 at = hit_point(*target);
    const bool wounded = hurt(world, hit.target, hit.damage);
    push_fx(world, FxRecord{.kind = FxRecord::Hurt, .amount = hit.damage, .at = at});
    if (!wounded) continue;
    Entity& struck = *entity_by_id(world, hit.target);
    if (struck.kind == EntityKind::Player) {
      // The tick tells the player its new hp and respawns it when the arrow killed it.
      damage.hurts.push_back(Hurt{.entity = struck.id, .amount = hit.damage});
    } else if (struck.hp <= 0) {
      // Only the hit that brought the hp down to 0 gets here: a later arrow finds the mob
      // dead and hurts it no more, so its loot drops once.
      spawn_loot(struck, scratch.spawns);
      struck.death = kDeathTicks;
      push_fx(world, FxRecord{.kind = FxRecord::Death, .mob = struck.kind.mob, .at = at});
    }
  }
  remove_projectiles(world, scratch.hits);
  for (const ItemSpawn& spawn : scratch.spawns) spawn_dropped_item(world, spawn.stack, spawn.at);
}

void snowball_hits(World& world) {
  HitScratch& scratch = hit_scratch();
  scratch.hits.clear();
  for (const Entity& ball : world.entities) {
    if (ball.kind != EntityKind::Snowball || ball.hp <= 0) continue;
    const float speed = length(ball.vel);
    Hit hit{.projectile = ball.id};
    if (speed > 0.0001F) {
      hit.dir_x = ball.vel.x / speed;
      hit.dir_z = ball.vel.z / speed;
    }
    if (const auto target = first_target(world, ball)) {
      hit.target = *target;
      scratch.hits.push_back(hit);
    }
  }
  for (const Hit& hit : scratch.hits) {
    Entity* target = entity_by_id(world, hit.target);
    if (target == nullptr) continue;
    const Vec3 at = hit_point(*target);
    if (world.snowball_switch) {
      target->vel.x += hit.dir_x * 0.28F;
      target->vel.y += 0.08F;
      target->vel.z += hit.dir_z * 0.28F;
      target->chill = std::max<std::uint16_t>(target->chill, kSnowballChill);
      if (target->kind == EntityKind::Player) {
        world.chill_events.push_back(ChillEvent{.entity = target->id, .ticks = target->chill});
      }
    }
    push_fx(world, FxRecord{.kind = FxRecord::Place, .block = kBlockSnowLayer, .at = at});
  }
  remove_projectiles(world, scratch.hits);
}

}  // namespace brelk
