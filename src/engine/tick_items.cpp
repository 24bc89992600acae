// Items and projectiles in the entity step: items fall, are drawn to players, picked up,
// merged and expire; arrows and snowballs fly until they land.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/number.h"
#include "engine/chunk.h"
#include "engine/room.h"
#include "engine/tick.h"
#include "engine/world.h"

namespace brelk {
namespace {

// Whether the cell holding `pos` is solid: a projectile has hit the ground or a wall.
bool inside_solid(const World& world, Vec3 pos) {
  return is_solid(block_at(world, floor_to<std::int32_t>(pos.x), floor_to<std::int32_t>(pos.y),
                           floor_to<std::int32_t>(pos.z)));
}

// Hits on side walls do not count here, so arrow_step and snowball_step pair this with
// inside_solid.
bool stopped_vertically(const Collision& collision) { return collision.hit_floor || collision.hit_ceiling; }

// Friction on the ground: each horizontal component halves, and stops below 0.001.
float halve(float value) {
  const float halved = value * 0.5F;
  return std::fabs(halved) < 0.001F ? 0.0F : halved;
}

}  // namespace

// The world is read only here, so pickups and removals go into `step`. physics_step runs first,
// which means friction and pull set below act on the next step's move.
void item_step(const World& world, Entity& item, EntityStep& step) {
  (void)physics_step(world, item, WantedMotion{}, Jump::No);
  if (item.on_ground) {
    item.vel.x = halve(item.vel.x);
    item.vel.z = halve(item.vel.z);
  }
  if (item.pickup_delay == 0 && !step.players.empty()) {
    float nearest_distance = 0;
    const auto pullable = [&item](const PlayerSpot& player, float d) {
      return !(d > kPickupPull || std::fabs(player.pos.y - item.pos.y) > kPickupHeight);
    };
    const PlayerSpot* nearest =
        nearest_within(std::span<const PlayerSpot>(step.players), item.pos, nearest_distance, pullable);
    if (nearest != nullptr) {
      if (nearest_distance <= kPickupReach) {
        // Taking the stack out at once keeps it from being handed over or merged a second time:
        // merge_items passes over an item without a stack.
        if (item.stack) {
          step.pickups.push_back(Pickup{.entity = nearest->id, .stack = *item.stack});
          item.stack.reset();
        }
      } else {
        const float dx = nearest->pos.x - item.pos.x;
        const float dz = nearest->pos.z - item.pos.z;
        // The lower bound avoids dividing by zero when item and player share the same x and z.
        const float length = std::max(std::sqrt(dx * dx + dz * dz), 0.0001F);
        // Old speed fades to 60% while 0.09 towards the player is added, so under a steady pull
        // this line alone settles at 0.09 / 0.4 = 0.225. The vertical speed is left to
        // physics_step.
        item.vel.x = item.vel.x * 0.6F + dx / length * 0.09F;
        item.vel.z = item.vel.z * 0.6F + dz / length * 0.09F;
      }
    }
  }
  if (item.age > kItemLifetime) step.removals.push_back(item.id);
}

void arrow_step(const World& world, Entity& arrow, EntityStep& step) {
  const Collision collision = physics_step(world, arrow, WantedMotion{}, Jump::No);
  // The position tested is the one after the move, so an arrow that ended inside a wall is caught
  // even without a floor or ceiling hit.
  if (stopped_vertically(collision) || inside_solid(world, arrow.pos)) {
    step.removals.push_back(arrow.id);
    // The draw depends on the arrow's age and id, not on a shared generator, so the order of
    // entities cannot change it. An even result, one in two, leaves an arrow item.
    Xorshift128Plus rng = seeded_rng(entity_seed(arrow.age, arrow.id), 3, 1);
    if ((rng.next() & 1) == 0) {
      if (const std::optional<Stack> drop = make_stack(kItemArrow, 1)) {
        // The drop is set back by half the remaining velocity, towards open space: x 10.2 with
        // velocity 0.8 gives 9.8, one cell back.
        const Vec3 at{arrow.pos.x - 0.5F * arrow.vel.x, arrow.pos.y - 0.5F * arrow.vel.y,
                      arrow.pos.z - 0.5F * arrow.vel.z};
        step.spawns.push_back(ItemSpawn{at, *drop});
      }
    }
    // Leaving here keeps an expired arrow that also landed from being queued for removal twice.
    return;
  }
  if (arrow.age > kProjectileLifetime) step.removals.push_back(arrow.id);
}

void snowball_step(World& world, Entity& snowball, EntityStep& step) {
  const Collision collision = physics_step(world, snowball, WantedMotion{}, Jump::No);
  if (stopped_vertically(collision) || inside_solid(world, snowball.pos)) {
    push_fx(world, FxRecord{.kind = FxRecord::Place, .block = kBlockSnowLayer, .at = snowball.pos});
    step.removals.push_back(snowball.id);
    return;
  }
  if (snowball.age > kProjectileLifetime) step.removals.push_back(snowball.id);
}

void merge_items(std::vector<Entity>& entities, EntityStep& step) {
  // Only pairs closer than kMergeDistance can merge. They are found through a sweep over the
  // items sorted by x and then handled in list order (first by the earlier item, then by the
  // later), which is the order a scan of every pair would meet them in.
  const auto mergeable = [](const Entity& entity) {
    // A NaN coordinate would break the ordering that the sort by x relies on.
    return entity.kind == EntityKind::Item && entity.stack && !entity.stack->empty() && is_finite_vec(entity.pos);
  };
  step.items.clear();
  for (std::size_t i = 0; i < entities.size(); ++i) {
    if (mergeable(entities[i])) step.items.push_back(i);
  }
  if (step.items.size() < 2) return;
  std::sort(step.items.begin(), step.items.end(),
            [&](std::size_t a, std::size_t b) { return entities[a].pos.x < entities[b].pos.x; });
  step.pairs.clear();
  for (std::size_t a = 0; a < step.items.size(); ++a) {
    const Entity& first = entities[step.items[a]];
    for (std::size_t b = a + 1; b < step.items.size(); ++b) {
      const Entity& second = entities[step.items[b]];
      // With x ascending, later items are only farther away, so the inner scan can end here.
      if (second.pos.x - first.pos.x > kMergeDistance) break;
      if (first.stack->id != second.stack->id) continue;
      const float dx = second.pos.x - first.pos.x;
      const float dy = second.pos.y - first.pos.y;
      const float dz = second.pos.z - first.pos.z;
      if (std::sqrt(dx * dx + dy * dy + dz * dz) > kMergeDistance) continue;
      // The smaller list index goes first, so the earlier item receives: indices 7 and 2 become
      // (2, 7).
      step.pairs.emplace_back(std::min(step.items[a], step.items[b]), std::max(step.items[a], step.items[b]));
    }
  }
  std::sort(step.pairs.begin(), step.pairs.end());
  for (const auto& [into, from] : step.pairs) {
    std::optional<Stack>& keep = entities[into].stack;
    std::optional<Stack>& give = entities[from].stack;
    // Both stacks are checked again because an earlier pair may have emptied one. If (0, 1) used
    // up item 1, the pair (1, 2) is skipped.
    if (!keep || !give || keep->empty() || give->empty() || keep->id != give->id) continue;
    const std::uint16_t max = item_info(keep->id).max_stack;
    if (max < 2 || keep->count >= max || give->count >= max) continue;
    // The check above guarantees room for at least one. With a maximum of 64, 60 and 10 become 64
    // and 6.
    const std::uint16_t moved = std::min<std::uint16_t>(give->count, static_cast<std::uint16_t>(max - keep->count));
    keep->count = static_cast<std::uint16_t>(keep->count + moved);
    if (moved == give->count) {
      // The entity stays in the list without a stack, so the indices held in the remaining pairs
      // stay valid.
      give.reset();
    } else {
      give->count = static_cast<std::uint16_t>(give->count - moved);
    }
  }
}

}  // namespace brelk
