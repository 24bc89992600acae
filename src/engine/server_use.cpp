// The Use and Sleep requests: what a player does with the item in a slot to the block or
// entity it aims at, and sleeping through the night in a bed, which records the bed as a
// home. What Use does to entities is the tick's (tick_interactions.cpp).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/chunk.h"
#include "engine/net.h"
#include "engine/room.h"
#include "engine/server.h"
#include "engine/tick.h"
#include "engine/world.h"

namespace brelk {

namespace {

constexpr std::uint8_t kShelfBooks = 6;  // books a bookshelf holds
constexpr std::uint8_t kSnowBlockLayers = 7;
constexpr std::int16_t kHpPerFood = 2;
constexpr std::uint8_t kGateOpen = 2;  // data bit of an open fence gate

// A bookshelf: a held book goes in, an empty hand takes one out.
void use_bookshelf(Room& room, std::uint32_t player_id, std::uint8_t slot, BlockPos shelf) {
  if (!check_perm(room, player_id, kPermBuild)) return;
  Player* player = find_player(room, player_id);
  if (player == nullptr) return;
  World& world = room.world;
  const std::uint8_t books = data_at(world, shelf.x, shelf.y, shelf.z) & 7;
  Stack& held = player->inventory.s[slot];
  if (held.id == kItemBook && !held.empty()) {
    if (books >= kShelfBooks) {
      send_deny(room, player_id, "书架上已经塞满六本了。");
      return;
    }
    take_one(held);
    set_block(world, shelf.x, shelf.y, shelf.z, kBlockBookshelf, static_cast<std::uint8_t>(books + 1));
    send_inventory(room, player_id);
    return;
  }
  if (!held.empty()) return;
  if (books == 0) {
    send_deny(room, player_id, "书架是空的；手里拿本书右键就能放进去。");
    return;
  }
  set_block(world, shelf.x, shelf.y, shelf.z, kBlockBookshelf,
            static_cast<std::uint8_t>(std::min(books, kShelfBooks) - 1));
  // The shelf has given the book up already, so a full inventory drops it at the feet.
  if (const auto book = make_stack(kItemBook, 1)) give_item(room, player_id, *book);
  send_inventory(room, player_id);
}

// A fence gate: an open one closes and forgets its timer; a closed one opens and closes by
// itself when its timer runs out.
void use_fence_gate(Room& room, std::uint32_t player_id, BlockPos gate) {
  if (!check_perm(room, player_id, kPermBuild)) return;
  World& world = room.world;
  const std::uint8_t data = data_at(world, gate.x, gate.y, gate.z);
  if ((data & kGateOpen) != 0) {
    set_block(world, gate.x, gate.y, gate.z, kBlockFenceGate, static_cast<std::uint8_t>(data & ~kGateOpen));
    world.gate_timers.erase(gate);
  } else {
    set_block(world, gate.x, gate.y, gate.z, kBlockFenceGate, static_cast<std::uint8_t>(data | kGateOpen));
    start_block_timer(world.gate_timers, gate);
  }
}

// A nest: an empty hand takes an egg, a held egg is laid, anyone may do either. False when
// the held item has nothing to do with the nest.
bool use_nest(Room& room, std::uint32_t player_id, std::uint8_t slot, BlockPos nest) {
  Player* player = find_player(room, player_id);
  if (player == nullptr) return true;
  Stack& held = player->inventory.s[slot];
  if (held.empty()) {
    if (!take_egg(room.world, nest)) {
      send_deny(room, player_id, "鸡窝是空的。");
      return true;
    }
    // The nest has given the egg up already, so a full inventory drops it at the feet.
    if (const auto egg = make_stack(kItemEgg, 1)) give_item(room, player_id, *egg);
    send_inventory(room, player_id);
    return true;
  }
  if (held.id != kItemEgg) return false;
  if (!add_egg(room.world, nest)) {
    send_deny(room, player_id, "鸡窝已经满了。");
    return true;
  }
  take_one(held);
  send_inventory(room, player_id);
  return true;
}

// An empty hand at snow: a snow block becomes a layer of 7, a layer loses one, and the
// player gets a snowball.
void scoop_snow(Room& room, std::uint32_t player_id, std::optional<BlockPos> aim) {
  if (!check_perm(room, player_id, kPermBuild)) return;
  Player* player = find_player(room, player_id);
  if (player == nullptr || entity_by_id(room.world, player->entity_id) == nullptr || !aim) return;
  World& world = room.world;
  const BlockPos cell = *aim;
  const std::uint8_t block = block_at(world, cell.x, cell.y, cell.z);
  if (block == kBlockSnowBlock) {
    set_block(world, cell.x, cell.y, cell.z, kBlockSnowLayer, kSnowBlockLayers);
  } else if (block == kBlockSnowLayer) {
    const std::uint8_t layers = data_at(world, cell.x, cell.y, cell.z) & 7;
    if (layers < 2) {
      send_deny(room, player_id, "雪太薄了，再捏就只剩铲子能挖的那一层。");
      return;
    }
    set_block(world, cell.x, cell.y, cell.z, kBlockSnowLayer, static_cast<std::uint8_t>(layers - 1));
  } else {
    return;
  }
  push_fx(world, FxRecord{.kind = FxRecord::Place,
                          .block = kBlockSnowLayer,
                          .at = Vec3{static_cast<float>(cell.x) + 0.5F, static_cast<float>(cell.y) + 0.08F,
                                     static_cast<float>(cell.z) + 0.5F}});
  give_snowballs(player->inventory);
  send_inventory(room, player_id);
}

// Food from the slot: 2 hp per food point up to full health, also when the eater is at
// full health already; the eater's own client and the others see the new hp.
void eat(Room& room, std::uint32_t player_id, std::uint8_t slot, std::uint8_t food_value) {
  Player* player = find_player(room, player_id);
  if (player == nullptr) return;
  take_one(player->inventory.s[slot]);
  const std::uint32_t entity_id = player->entity_id;
  if (Entity* eater = entity_by_id(room.world, entity_id)) {
    const std::int32_t healed = eater->hp + kHpPerFood * static_cast<std::int32_t>(food_value);
    eater->hp = static_cast<std::int16_t>(std::min<std::int32_t>(healed, kPlayerHp));
    room.changed_entities.insert(entity_id);
    sync_entity(room, entity_id, player_id);
  }
  send_inventory(room, player_id);
}

// What an item does when no block decides it: food is eaten, a block wants a face,
// anything else does nothing.
void use_held_item(Room& room, std::uint32_t player_id, std::uint8_t slot, const Stack& held) {
  const ItemInfo info = item_info(held.id);
  if (info.kind == ItemKind::Food) {
    eat(room, player_id, slot, info.type);
  } else if (held.id < kBlockCount) {
    send_deny(room, player_id, "对着某个面放，别空挥");
  }
}

// The home list after `home` was slept in: that cell first, once, and at most
// kHomesPerOwner entries of its owner; other owners' entries keep their places.
void record_home(std::vector<Home>& homes, const Home& home) {
  std::erase(homes, home);
  homes.insert(homes.begin(), home);
  std::size_t own = 0;
  std::size_t kept = 0;
  for (const Home& entry : homes) {
    if (entry.owner == home.owner && ++own > kHomesPerOwner) continue;
    homes[kept++] = entry;
  }
  homes.resize(kept);
}

// The point 29/30 through the day that holds `time`, after every night moment of it;
// saturating, and exact for any day length.
std::uint64_t morning_after(std::uint64_t time, std::uint64_t day_length) {
  const std::uint64_t late = day_length / 30 * 29 + day_length % 30 * 29 / 30;
  return saturating_add(time - time % day_length, late);
}

}  // namespace

void handle_use(Room& room, std::uint32_t player_id, const msg::Use& use) {
  if (use.slot >= kInventorySlots) {
    send_deny(room, player_id, "格子号不对");
    return;
  }
  Player* player = find_player(room, player_id);
  if (player == nullptr) return;
  const std::optional<BlockPos> aim = aimed_block(room, player_id);
  const std::uint8_t aimed = aim ? block_at(room.world, aim->x, aim->y, aim->z) : kBlockAir;
  if (aimed == kBlockBookshelf) {
    use_bookshelf(room, player_id, use.slot, *aim);
    return;
  }
  if (aimed == kBlockFenceGate) {
    use_fence_gate(room, player_id, *aim);
    return;
  }
  if (aimed == kBlockNest && use_nest(room, player_id, use.slot, *aim)) return;
  const Stack held = player->inventory.s[use.slot];
  if (held.empty()) {
    scoop_snow(room, player_id, aim);
    return;
  }
  switch (held.id) {
    case kItemSnowball: {
      const std::uint32_t entity_id = player->entity_id;
      if (entity_by_id(room.world, entity_id) != nullptr && deflect_snowballs(room.world, entity_id) > 0) return;
      throw_snowball(room, player_id, use.slot);
      return;
    }
    case kItemShears:
      if (const auto target = attack_aimed(room, player_id)) {
        shear_sheep(room, player_id, *target);
        return;
      }
      break;
    case kItemBucket:
      if (const auto target = attack_aimed(room, player_id)) {
        milk_cow(room, player_id, use.slot, *target);
        return;
      }
      break;
    case kItemMilkBucket:
      drink_milk(room, player_id, use.slot);
      return;
    case kItemEgg:
      place_egg(room, player_id);
      return;
    default:
      break;
  }
  use_held_item(room, player_id, use.slot, held);
}

void handle_sleep(Room& room, std::uint32_t player_id, const msg::Sleep& sleep) {
  if (!check_perm(room, player_id, kPermSleep)) return;
  const Player* player = find_player(room, player_id);
  if (player == nullptr) return;
  const std::uint32_t owner = player->entity_id;
  if (!within_reach(room, player_id, sleep.x, sleep.y, sleep.z)) {
    send_deny(room, player_id, "太远了，够不着");
    return;
  }
  World& world = room.world;
  if (!is_bed(block_at(world, sleep.x, sleep.y, sleep.z))) {
    send_deny(room, player_id, "那一格没有床（或者那张床还没进这个世界的视野）。");
    return;
  }
  if (daylight(world.time, world.day_length) >= kNightDaylight) {
    send_deny(room, player_id, "现在还不是晚上，睡不着。");
    return;
  }
  const std::uint64_t before = world.time;
  world.time = morning_after(before, world.day_length);
  record_home(world.homes, Home{.owner = owner, .x = sleep.x, .y = sleep.y, .z = sleep.z});
  const bool skipped = world.time != before;
  if (skipped) broadcast(room, msg::Time{.time = world.time});
  msg::Slept slept{.id = owner, .skipped = skipped, .homes = {}};
  for (const Home& home : homes_of(world.homes, owner)) slept.homes.push_back(HomeCell{home.x, home.y, home.z});
  send_to(room, player_id, slept);
}

}  // namespace brelk
