// Mob death and loot: what a dead mob drops, the loot of mobs that die in the world step,
// and the removal of a mob killed by a player's blow.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/chunk.h"
#include "engine/net.h"
#include "engine/room.h"
#include "engine/tick.h"
#include "engine/world.h"

namespace brelk {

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
