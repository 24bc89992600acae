/*
 * Changes and reads players' inventories by player id; an unknown id does nothing or yields
 * nothing. Giving, taking and wearing edit the stored inventory in place without telling the
 * client, so send_inventory is a separate call to make afterwards.
 */
#include <algorithm>
#include <cstdint>
#include <optional>

#include "engine/chunk.h"
#include "engine/net.h"
#include "engine/room.h"
#include "engine/world.h"

namespace brelk {

namespace {

Stack& held_stack(Inventory& inventory) { return inventory.s[held_slot(inventory)]; }

}  // namespace

void give_item(Room& room, std::uint32_t player_id, Stack stack) {
  Player* player = find_player(room, player_id);
  if (player == nullptr || stack.id == 0 || stack.count == 0) return;
  const std::uint16_t left = add_to_inventory(player->inventory, stack).left;
  if (left == 0) return;
  const Entity* owner = entity_by_id(room.world, player->entity_id);
  // What does not fit drops as an item at the player's feet, or at the world spawn when the player
  // has no entity.
  Vec3 at = owner != nullptr ? owner->pos : room.world.spawn;
  at.y += 0.5F;
  room.world.entities.push_back(new_item(room.world, Stack{stack.id, left, stack.durability}, at));
}

void send_inventory(Room& room, std::uint32_t player_id) {
  const Player* player = find_player(room, player_id);
  if (player == nullptr) return;
  send_to(room, player_id, msg::Inventory{.inventory = player->inventory});
}

void take_held_item(Room& room, std::uint32_t player_id) {
  Player* player = find_player(room, player_id);
  if (player == nullptr) return;
  Stack& slot = held_stack(player->inventory);
  // Covers a count of 0 too, which would wrap around if decremented.
  if (slot.count <= 1) {
    slot = Stack{};
  } else {
    --slot.count;
  }
}

void wear_tool(Room& room, std::uint32_t player_id) {
  Player* player = find_player(room, player_id);
  if (player == nullptr) return;
  Stack& slot = held_stack(player->inventory);
  if (slot.id == 0 || slot.count == 0) return;
  const std::uint16_t max = durability(slot.id);
  if (max == 0) return;
  // A stored durability of 0 means an unused tool, and a value above the maximum is treated the
  // same way. With a maximum of 60, the first use stores 59.
  std::uint16_t uses = slot.durability == 0 || slot.durability > max ? max : slot.durability;
  --uses;
  // The slot has to be emptied here: a stored 0 would read as a brand-new tool on the next use.
  if (uses == 0) {
    slot = Stack{};  // the tool breaks
  } else {
    slot.durability = uses;
  }
}

std::optional<Inventory> inventory_of(const Room& room, std::uint32_t player_id) {
  const Player* player = find_player(room, player_id);
  if (player == nullptr) return std::nullopt;
  return player->inventory;
}

void give_snowballs(Inventory& inventory) {
  // One snowball; when it does not fit nothing is given and nothing drops.
  if (const auto snowball = make_stack(kItemSnowball, 1)) (void)add_to_inventory(inventory, *snowball);
}

std::optional<std::uint32_t> entity_of_player(const Room& room, std::uint32_t player_id) {
  const Player* player = find_player(room, player_id);
  if (player == nullptr) return std::nullopt;
  return player->entity_id;
}

}  // namespace brelk
