// What hurts players after the world step: armour, zombie blows, falls, cactus and lava,
// then the respawn of the dead and the delivery of picked-up items.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/number.h"
#include "engine/chunk.h"
#include "engine/entity.h"
#include "engine/room.h"
#include "engine/tick.h"
#include "engine/world.h"

namespace brelk {
namespace {

constexpr std::uint32_t kHurtTicks = 10;
constexpr std::uint32_t kRespawnInvuln = 60;
constexpr std::uint8_t kMaxArmour = 20;

// A zombie strikes once a second, a player touching cactus or lava is checked twice a second.
constexpr std::uint32_t kZombieBlowEvery = 20;
constexpr std::uint32_t kContactEvery = 10;
constexpr float kZombieReach = 1.6F;
constexpr float kZombieHeightReach = 2.0F;
constexpr std::int32_t kContactDamage = 2;

// Falls: a drop over kDustDrop raises dust (hard over kHardDustDrop), over kSafeDrop it hurts.
constexpr float kDustDrop = 2.0F;
constexpr float kHardDustDrop = 6.0F;
constexpr float kSafeDrop = 3.0F;

// The point on an entity where its hurt, flame and death effects show.
Vec3 effect_point(const Entity& entity) {
  return Vec3{entity.pos.x, entity.pos.y + 0.55F * entity.height, entity.pos.z};
}

std::uint8_t armour_of_entity(const TickDamage& damage, std::uint32_t entity_id) {
  for (const ArmourPoints& entry : damage.armour) {
    if (entry.entity == entity_id) return entry.points;
  }
  return 0;
}

std::int16_t hurt_amount(std::int32_t amount) { return clamp_cast<std::int16_t>(amount); }

// Whether a cell the entity's box covers holds cactus or lava.
bool touches_cactus_or_lava(const World& world, const Entity& entity) {
  constexpr std::array<std::uint8_t, 2> kHurtful{kBlockCactus, kBlockLava};
  return box_touches(world, entity, kHurtful);
}

// Where a dead player comes back: above its newest home while that is still a bed, else at
// the spawn point.
Vec3 respawn_point(const World& world, std::uint32_t entity_id) {
  const std::vector<Home> homes = homes_of(world.homes, entity_id);
  if (homes.empty() || !is_bed(block_at(world, homes[0].x, homes[0].y, homes[0].z))) return world.spawn;
  return Vec3{static_cast<float>(homes[0].x) + 0.5F, static_cast<float>(homes[0].y) + 1.05F,
              static_cast<float>(homes[0].z) + 0.5F};
}

}  // namespace

std::uint8_t armour_value(std::uint16_t item) {
  const ItemInfo info = item_info(item);
  if (info.kind != ItemKind::Armor || info.tier > 3) return 0;
  // Helmet, chestplate, leggings, boots.
  constexpr std::uint8_t kLeather[4] = {1, 3, 2, 1};
  constexpr std::uint8_t kIron[4] = {2, 6, 5, 2};
  constexpr std::uint8_t kDiamond[4] = {3, 8, 6, 3};
  switch (info.type) {
    case 1: return kLeather[info.tier];
    case 3: return kIron[info.tier];
    case 4: return kDiamond[info.tier];
    default: return 0;
  }
}

std::int32_t zombie_damage(std::uint8_t armour) {
  const float share = std::max(1.0F - 0.04F * static_cast<float>(std::min(armour, kMaxArmour)), 0.2F);
  return std::max(round_to<std::int32_t>(3.0F * share), 1);
}

std::int32_t fall_damage(float drop) {
  if (!(drop > kSafeDrop)) return 0;
  return std::max(round_to<std::int32_t>(drop - kSafeDrop), 1);
}

bool hurt(World& world, std::uint32_t entity_id, std::int32_t amount) {
  Entity* entity = entity_by_id(world, entity_id);
  if (entity == nullptr || entity->hp <= 0 || entity->invuln != 0) return false;
  const std::int32_t taken = entity->guard != 0 ? std::max(amount / 2, 1) : amount;
  const std::int16_t before = entity->hp;
  entity->hp = clamp_cast<std::int16_t>(static_cast<std::int32_t>(entity->hp) - taken);
  entity->hurt_ticks = kHurtTicks;
  if (entity->kind.is_mob() && is_passive(entity->kind.mob)) entity->panic = kPanicTicks;
  return entity->hp < before;
}

void armour_points(Room& room, TickDamage& damage) {
  for (const auto& [id, player] : room.players) {
    if (!player.joined) continue;
    std::uint32_t points = 0;
    for (std::size_t slot = kArmorSlot; slot < kArmorSlot + 4; ++slot) points += armour_value(player.inventory.s[slot].id);
    damage.armour.push_back(ArmourPoints{.entity = player.entity_id,
                                         .points = static_cast<std::uint8_t>(std::min<std::uint32_t>(points, kMaxArmour))});
  }
}

void zombie_blows(World& world, TickDamage& damage) {
  // The targets are the players alive when the phase began. One that an earlier blow of this
  // phase killed stays a target, so a later blow aimed at it does nothing instead of passing
  // on to the next player. Only a blow of this phase can have killed such a player (hurt
  // acts on living entities alone), so its id is among the hurts appended since `first`.
  const std::size_t first = damage.hurts.size();
  const auto target_of_this_phase = [&damage, first](const Entity& candidate) {
    if (candidate.kind.tag != EntityKind::Player) return false;
    if (candidate.hp >= 1) return true;
    return std::any_of(damage.hurts.begin() + static_cast<std::ptrdiff_t>(first), damage.hurts.end(),
                       [&candidate](const Hurt& entry) { return entry.entity == candidate.id; });
  };
  for (std::size_t a = 0; a < world.entities.size(); ++a) {
    const Entity& zombie = world.entities[a];
    if (!zombie.kind.is_mob(MobKind::Zombie) || zombie.hp <= 0 || zombie.age % kZombieBlowEvery != 0) continue;
    float nearest = 0;
    const Entity* target = nearest_within(
        std::span<const Entity>(world.entities), zombie.pos, nearest,
        [&zombie, &target_of_this_phase](const Entity& candidate, float d) {
          return target_of_this_phase(candidate) &&
                 !(d > kZombieReach || std::fabs(candidate.pos.y - zombie.pos.y) > kZombieHeightReach);
        });
    if (target == nullptr) continue;
    const std::int32_t blow = zombie_damage(armour_of_entity(damage, target->id));
    const std::uint32_t target_id = target->id;
    const Vec3 at = effect_point(*target);
    if (hurt(world, target_id, blow)) {
      push_fx(world, FxRecord{.kind = FxRecord::Hurt, .amount = hurt_amount(blow), .at = at});
      damage.hurts.push_back(Hurt{.entity = target_id, .amount = hurt_amount(blow)});
    }
  }
}

void falls(World& world, TickDamage& damage) {
  for (std::size_t i = 0; i < world.entities.size(); ++i) {
    Entity& entity = world.entities[i];
    if (entity.kind.tag != EntityKind::Player) continue;
    if (entity.hp < 1 || entity.in_water) {
      world.fall_start.erase(entity.id);
      continue;
    }
    if (!entity.on_ground) {
      auto [it, inserted] = world.fall_start.try_emplace(entity.id, entity.pos.y);
      if (!inserted) it->second = std::max(it->second, entity.pos.y);
      continue;
    }
    const auto it = world.fall_start.find(entity.id);
    if (it == world.fall_start.end()) continue;
    const float drop = it->second - entity.pos.y;
    world.fall_start.erase(it);
    if (drop > kDustDrop) {
      push_fx(world, FxRecord{.kind = FxRecord::Dust,
                              .hard = drop > kHardDustDrop,
                              .at = Vec3{entity.pos.x, entity.pos.y + 0.05F, entity.pos.z}});
    }
    const std::int32_t fall = fall_damage(drop);
    if (fall == 0) continue;
    const std::uint32_t id = entity.id;
    const Vec3 at{entity.pos.x, entity.pos.y + 1.1F, entity.pos.z};
    const bool hurt_now = hurt(world, id, fall);
    damage.hurts.push_back(Hurt{.entity = id, .amount = hurt_amount(fall)});
    if (hurt_now) push_fx(world, FxRecord{.kind = FxRecord::Hurt, .amount = hurt_amount(fall), .at = at});
  }
}

void cactus_and_lava(World& world, TickDamage& damage) {
  for (std::size_t i = 0; i < world.entities.size(); ++i) {
    const Entity& entity = world.entities[i];
    if (entity.kind.tag != EntityKind::Player || entity.hp < 1 || entity.age % kContactEvery != 0 ||
        entity.in_water) {
      continue;
    }
    if (!touches_cactus_or_lava(world, entity)) continue;
    const std::uint32_t id = entity.id;
    const Vec3 at = effect_point(entity);
    push_fx(world, FxRecord{.kind = FxRecord::Flame, .at = at});
    const bool hurt_now = hurt(world, id, kContactDamage);
    damage.hurts.push_back(Hurt{.entity = id, .amount = kContactDamage});
    if (hurt_now) push_fx(world, FxRecord{.kind = FxRecord::Hurt, .amount = kContactDamage, .at = at});
  }
}

std::vector<Home> homes_of(const std::vector<Home>& homes, std::uint32_t owner) {
  std::vector<Home> own;
  for (const Home& home : homes) {
    if (home.owner == owner) own.push_back(home);
  }
  return own;
}

void deaths_and_respawn(Room& room, const TickDamage& damage) {
  World& world = room.world;
  for (const Hurt& hurt_entry : damage.hurts) {
    room.changed_entities.insert(hurt_entry.entity);
    Entity* entity = entity_by_id(world, hurt_entry.entity);
    // A dead mob lies where it fell until the entity step removes it; only players come back.
    if (entity == nullptr || entity->hp >= 1 || entity->kind.tag != EntityKind::Player) continue;
    entity->pos = respawn_point(world, entity->id);
    entity->vel = Vec3{};
    entity->hp = kPlayerHp;
    entity->on_ground = false;
    entity->in_water = false;
    entity->invuln = kRespawnInvuln;
    // Forgets the fall and makes the respawn point the player's last position, so that its
    // next move is measured from there.
    sync_player_position(room, entity->id);
  }
}

void deliver_pickups(Room& room) {
  if (room.world.pickups.empty()) return;
  // The storage of both lists is kept: the world's list fills again during the next step.
  thread_local std::vector<Pickup> taken;
  taken.clear();
  std::swap(taken, room.world.pickups);
  for (const Pickup& pickup : taken) {
    for (const auto& [id, player] : room.players) {
      if (!is_live(player) || player.entity_id != pickup.entity) continue;
      const std::uint32_t player_id = id;
      give_item(room, player_id, pickup.stack);
      send_inventory(room, player_id);
      break;
    }
  }
  taken.clear();
}

}  // namespace brelk
