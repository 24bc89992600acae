// The request handlers of joined players: the dispatch table, movement, dig and place,
// the inventory and crafting requests, attack, chat, ping and bye (use and sleep live in
// server_use.cpp). Handlers change the room in place and answer through the send queues;
// they never touch a socket.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/number.h"
#include "base/text.h"
#include "engine/admin.h"
#include "engine/chunk.h"
#include "engine/craft.h"
#include "engine/net.h"
#include "engine/room.h"
#include "engine/server.h"
#include "engine/tick.h"
#include "engine/world.h"

namespace brelk {

namespace {

// Compared with the straight line from the last accepted position, so a move of exactly 5.0 passes
// and anything longer is refused.
constexpr float kMoveLimit = 5.0F;
// Both height bounds are inclusive and apply to a player's body only. Block edits have the
// narrower range from 0 up to, but not including, kChunkHeight.
constexpr float kLowestY = -16.0F;
constexpr float kHighestY = 160.0F;
// Shorter moves, including a turn on the spot, are stored in the entity, but handle_move does not
// sync them.
constexpr float kAnnounceThreshold = 0.0001F;
constexpr float kPitchLimit = 1.5F;
constexpr float kAttackReach = 8.5F;
constexpr float kPi = std::numbers::pi_v<float>;
// Must stay single precision: reduce_positive_yaw reproduces the rounding of float subtraction
// with this exact value.
constexpr float kTurn = 2.0F * std::numbers::pi_v<float>;

// Merges the lambdas given to std::visit into one overload set. A lambda naming the exact message
// type beats the generic `const auto&` one, which therefore acts as the fallback.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;


// A NaN coordinate gives a NaN distance, which passes every `>` limit test, so handle_move checks
// that its vectors are finite before calling this. Finite values that overflow give infinity,
// which fails the limit as it should.
float distance(Vec3 a, Vec3 b) {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  const float dz = a.z - b.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Subtracts whole turns from a yaw above pi exactly as a loop of `yaw -= 2 pi` in single
// precision would. Inside one binade (above 64, where no rounding tie can occur) every such
// step removes the same amount, so the steps that stay in the binade are taken at once; the
// step that leaves it is taken singly. Nothing for a yaw a turn no longer changes.
std::optional<float> reduce_positive_yaw(float yaw) {
  // The last step can land below zero, so the result lies between about -pi and pi: 4.0 becomes
  // about -2.283.
  while (yaw > kPi) {
    const float next = yaw - kTurn;
    // For huge values the gap between neighbouring floats swallows a whole turn, as at 2.0e8 where
    // the gap is 16. Without this exit the loop would never end.
    if (next == yaw) return std::nullopt;
    // Below 64 about ten single steps are enough, so there is no need for the batch calculation.
    if (yaw < 64.0F) {
      yaw = next;
      continue;
    }
    int exponent = 0;
    (void)std::frexp(yaw, &exponent);
    // frexp gives a fraction in [0.5, 1), so the power of two at or below yaw is 2^(exponent - 1).
    // For yaw 100 the exponent is 7 and the binade is [64, 128).
    const double lower = std::ldexp(1.0, exponent - 1);  // the binade is [lower, 2 lower)
    // The step is what the float subtraction really removed, after rounding, and not kTurn itself.
    // Repeating the rounded amount is what keeps the batch equal to the loop.
    const double step = static_cast<double>(yaw) - static_cast<double>(next);
    // Kept unrounded in double, because `next` may already have been rounded up onto the boundary
    // and would hide that the step leaves the binade.
    const double exact_next = static_cast<double>(yaw) - static_cast<double>(kTurn);
    if (exact_next < lower) {
      yaw = next;  // this step leaves the binade
      continue;
    }
    // Steps i = 0..n-1 from yaw - i * step keep their exact result at or above `lower`.
    const double n = std::floor((exact_next - lower) / step) + 1.0;
    // Yaw 100 has exact_next of about 93.717, so n = floor(29.717 / 6.283) + 1 = 5 and yaw drops
    // to about 68.584. The next step leaves the binade, and ten single steps then end near -0.531.
    // Both operands are multiples of the binade's float spacing, so the cast back loses nothing.
    yaw = static_cast<float>(static_cast<double>(yaw) - n * step);
  }
  return yaw;
}

}  // namespace

// ---- Helpers with a contract of their own ----

float wrap_yaw(float yaw) {
  // A NaN would fail the loop's comparison with pi and come back unchanged, so it is replaced
  // here, before it can reach an entity.
  if (!is_finite_f32(yaw)) return 0.0F;
  // Adding turns to a negative yaw rounds as the mirror image of subtracting them.
  const std::optional<float> reduced = yaw < 0 ? reduce_positive_yaw(-yaw) : reduce_positive_yaw(yaw);
  if (!reduced) return 0.0F;
  // The sign test uses the original yaw, because the reduced value may itself be negative: -4.0
  // reduces as 4.0 to about -2.283 and returns as about 2.283.
  return yaw < 0 ? -*reduced : *reduced;
}

// Damage is looked up by tool tier, with one row for swords and one for every other tool: at tier
// 2 a sword deals 5 and another tool 4. An empty hand or an item that is not a tool deals 1.
std::int16_t melee_damage(const Stack& held) {
  static constexpr std::array<std::int16_t, 5> kSword = {2, 4, 5, 6, 7};
  static constexpr std::array<std::int16_t, 5> kTool = {1, 3, 4, 5, 6};
  if (held.empty()) return 1;
  const ItemInfo info = item_info(held.id);
  if (info.kind != ItemKind::Tool) return 1;
  // A tier past the end of the tables uses the last entry. Both tables must keep the same length,
  // since one index serves both.
  const std::size_t tier = std::min<std::size_t>(info.tier, kSword.size() - 1);
  return info.type == kToolSword ? kSword[tier] : kTool[tier];
}

// ---- Dispatch ----

void dispatch(Room& room, std::uint32_t player_id, const Message& message) {
  const Player* player = find_player(room, player_id);
  if (player == nullptr || player->leaving) return;
  // Until the player has joined, every message goes to the handshake, so the handlers below run
  // only for joined players when called from here.
  if (!player->joined) {
    join_handshake(room, player_id, message);
    return;
  }
  // A late Hello or an Unknown message is ignored without a reply. Any other message type without
  // its own lambda gets the denial at the end, so a new request needs an entry here to work.
  std::visit(Overloaded{
                 [](const msg::Hello&) {},
                 [](const msg::Unknown&) {},
                 [&](const msg::MoveEntity& m) { handle_move(room, player_id, m); },
                 [&](const msg::Select& m) { handle_select(room, player_id, m); },
                 [&](const msg::MoveInv& m) { handle_move_inv(room, player_id, m); },
                 [&](const msg::Craft& m) { handle_craft(room, player_id, m); },
                 [&](const msg::Drop& m) { handle_drop(room, player_id, m); },
                 [&](const msg::Dig& m) { handle_dig(room, player_id, m); },
                 [&](const msg::Place& m) { handle_place(room, player_id, m); },
                 [&](const msg::Use& m) { handle_use(room, player_id, m); },
                 [&](const msg::Attack& m) { handle_attack(room, player_id, m); },
                 [&](const msg::Chat& m) { handle_chat(room, player_id, m); },
                 [&](const msg::Ping& m) { handle_ping(room, player_id, m); },
                 [&](const msg::Bye& m) { handle_bye(room, player_id, m); },
                 [&](const msg::Sleep& m) { handle_sleep(room, player_id, m); },
                 [&](const auto&) { send_deny(room, player_id, "这条消息不是你该发的"); },
             },
             message);
}

// ---- Movement ----

void handle_move(Room& room, std::uint32_t player_id, const msg::MoveEntity& move) {
  Player* player = find_player(room, player_id);
  if (player == nullptr) return;
  // A client may move only its own entity. This and the other impossible values below earn a
  // strike, not just a denial.
  if (move.id != player->entity_id) {
    add_strike(room, player_id, "不能控制别人的身体");
    return;
  }
  if (!is_finite_vec(move.pos) || !is_finite_vec(move.vel)) {
    add_strike(room, player_id, "位置不是数");
    return;
  }
  if (move.pos.y < kLowestY || move.pos.y > kHighestY) {
    add_strike(room, player_id, "跑到世界外面了");
    return;
  }
  // Measured from last_pos, which changes only when a move is accepted. A refused move therefore
  // does not bring the next one any closer to its goal.
  const float moved = distance(move.pos, player->last_pos);
  if (moved > kMoveLimit) {
    add_strike(room, player_id, "移动太快");
    // The client snaps back to what the server holds.
    if (const Entity* entity = entity_by_id(room.world, move.id)) {
      send_to(room, player_id, move_entity_of(*entity));
    } else {
      // With no entity to snap back to, the client is told to remove its copy.
      send_to(room, player_id, msg::RemoveEntity{.id = move.id});
    }
    return;
  }
  // Updated before the entity lookup, so accepted moves keep the distance check current even while
  // the player has no entity in the world.
  player->last_pos = move.pos;
  Entity* entity = entity_by_id(room.world, move.id);
  if (entity == nullptr) return;
  entity->pos = move.pos;
  entity->vel = move.vel;
  entity->yaw = wrap_yaw(move.yaw);
  // A bad pitch or yaw is repaired and not punished: a pitch of 2.0 becomes 1.5 and a non-finite
  // one becomes 0.
  entity->pitch = is_finite_f32(move.pitch) ? std::clamp(move.pitch, -kPitchLimit, kPitchLimit) : 0.0F;
  entity->on_ground = move.on_ground;
  entity->in_water = move.in_water;
  if (moved > kAnnounceThreshold) sync_entity(room, *entity, player_id);
}

// ---- Dig and place ----

namespace {

// An item entity of a dug block: from the cell's centre, rising slowly, soon picked up.
void drop_dug_item(World& world, Stack stack, std::int32_t x, std::int32_t height, std::int32_t z) {
  const Vec3 at{static_cast<float>(x) + 0.5F, static_cast<float>(height) + 0.45F, static_cast<float>(z) + 0.5F};
  world.entities.push_back(new_item(world, stack, at, Vec3{0, 0.18F, 0}, 8));
}

// Indexed directly by the face number in the client's message, so the order is part of the
// protocol: below, above, -z, +z, -x, +x.
constexpr std::array<std::array<std::int32_t, 3>, 6> kFaceOffsets = {{
    {0, -1, 0},
    {0, 1, 0},
    {0, 0, -1},
    {0, 0, 1},
    {-1, 0, 0},
    {1, 0, 0},
}};

}  // namespace

void handle_dig(Room& room, std::uint32_t player_id, const msg::Dig& dig) {
  if (!check_perm(room, player_id, kPermBuild)) return;
  if (!within_reach(room, player_id, dig.x, dig.y, dig.z)) {
    send_deny(room, player_id, "太远了，够不着");
    return;
  }
  if (dig.y < 0 || dig.y >= kChunkHeight) {
    send_deny(room, player_id, "那一格不在世界里");
    return;
  }
  World& world = room.world;
  const std::uint8_t block = block_at(world, dig.x, dig.y, dig.z);
  // Digging air is ignored silently, so a repeated dig of one cell yields no second drop and no
  // extra tool wear.
  if (block == kBlockAir) return;
  if (block == kBlockWater || block == kBlockLava) {
    send_deny(room, player_id, "水和岩浆不能直接挖");
    return;
  }
  // Negative hardness marks a block that cannot be broken at all.
  if (block_info(block).hardness < 0) {
    send_deny(room, player_id, "这个方块挖不动");
    return;
  }
  const std::optional<Inventory> inventory = inventory_of(room, player_id);
  if (!inventory) return;
  // Worked out from the inventory as it is before wear_tool runs, so the blow that wears the tool
  // still counts with it.
  const DigResult result = dig_result(*inventory, block);

  // The heights at which drops appear. Digging a reed at y 64 with two above it gives 64, 65 and
  // 66, and thus one drop at each.
  std::vector<std::int32_t> heights{dig.y};
  std::uint16_t books = 0;
  if (block == kBlockBookshelf) {
    // The book count sits in the low three bits, capped at 6, so a stored 7 yields 6. It must be
    // read before set_block overwrites the data with 0.
    books = std::min<std::uint16_t>(data_at(world, dig.x, dig.y, dig.z) & 7, 6);
    set_block(world, dig.x, dig.y, dig.z, kBlockAir, 0);
  } else if (block == kBlockReed) {
    const std::vector<std::int32_t> above = reeds_above(world, dig.x, dig.y, dig.z);
    set_block(world, dig.x, dig.y, dig.z, kBlockAir, 0);
    for (const std::int32_t y : above) set_block(world, dig.x, y, dig.z, kBlockAir, 0);
    heights.insert(heights.end(), above.begin(), above.end());
  } else {
    set_block(world, dig.x, dig.y, dig.z, kBlockAir, 0);
  }

  // Without harvest the block is still gone, but neither its own drop nor the books appear. The
  // tool wears either way.
  if (result.harvest) {
    std::vector<Stack> drops;
    if (result.drop) drops.push_back(*result.drop);
    for (std::uint16_t i = 0; i < books; ++i) {
      if (const auto book = make_stack(kItemBook, 1)) drops.push_back(*book);
    }
    for (const Stack& stack : drops) {
      // Books are not multiplied by this double loop, since a bookshelf has just one height.
      for (const std::int32_t height : heights) drop_dug_item(world, stack, dig.x, height, dig.z);
    }
  }
  wear_tool(room, player_id);
  send_inventory(room, player_id);
}

void handle_place(Room& room, std::uint32_t player_id, const msg::Place& place) {
  if (!check_perm(room, player_id, kPermBuild)) return;
  // Must come before the table lookup, as the face is taken from the message unchecked.
  if (place.face >= kFaceOffsets.size()) {
    send_deny(room, player_id, "那一面不存在");
    return;
  }
  const auto& offset = kFaceOffsets[place.face];
  // Saturating: a click at the edge of the coordinate range must not wrap to the far side.
  const auto shifted = [](std::int32_t value, std::int32_t delta) {
    // The sum is made in 64 bits and then clamped: x 2147483647 with face 5 stays 2147483647
    // instead of overflowing.
    return clamp_cast<std::int32_t>(static_cast<std::int64_t>(value) + delta);
  };
  const std::int32_t x = shifted(place.x, offset[0]);
  const std::int32_t y = shifted(place.y, offset[1]);
  const std::int32_t z = shifted(place.z, offset[2]);
  // Reach is tested on the cell that will be filled, not on the one clicked.
  if (!within_reach(room, player_id, x, y, z)) {
    send_deny(room, player_id, "太远了，够不着");
    return;
  }
  if (y < 0 || y >= kChunkHeight) {
    send_deny(room, player_id, "那个位置超出世界高度");
    return;
  }
  const std::optional<Inventory> inventory = inventory_of(room, player_id);
  if (!inventory) return;
  const Stack held = inventory->s[held_slot(*inventory)];
  // The client names the block it believes it holds. A mismatch is refused, so a stale view of the
  // hand cannot place something else. The later uses of place.id also rely on this bound by
  // kBlockCount.
  if (held.empty() || held.id >= kBlockCount || held.id != place.id) {
    send_deny(room, player_id, "手上拿的不是这个方块");
    return;
  }
  World& world = room.world;
  const std::uint8_t there = block_at(world, x, y, z);
  // Water counts as free and is replaced by the new block.
  if (there != kBlockAir && there != kBlockWater) {
    send_deny(room, player_id, "那一格已经被占了");
    return;
  }
  if (is_solid(place.id) && overlaps_player(room, player_id, x, y, z)) {
    send_deny(room, player_id, "不能把自己砌进墙里");
    return;
  }
  if (place.id == kBlockReed) {
    // Tested before the item is taken, so a refusal costs the player nothing.
    if (!reed_can_stay(world, x, y, z)) {
      send_deny(room, player_id, "芦苇只能种在水边");
      return;
    }
    take_held_item(room, player_id);
    set_block(world, x, y, z, kBlockReed, 0);
  } else {
    take_held_item(room, player_id);
    // Only the low four bits of the client's data are kept, so 0x1F is stored as 0x0F.
    set_block(world, x, y, z, place.id, place.data & 0x0F);
  }
  send_inventory(room, player_id);
}

// ---- Inventory and crafting ----

void handle_select(Room& room, std::uint32_t player_id, const msg::Select& select) {
  Player* player = find_player(room, player_id);
  if (player == nullptr) return;
  if (select.slot >= kHotbarSlots) {
    send_deny(room, player_id, "快捷栏只有 9 格");
    return;
  }
  player->inventory.selected = select.slot;
  send_inventory(room, player_id);
}

void handle_move_inv(Room& room, std::uint32_t player_id, const msg::MoveInv& move) {
  if (!check_perm(room, player_id, kPermCraft)) return;
  Player* player = find_player(room, player_id);
  if (player == nullptr) return;
  if (move.a == move.b || move.a >= kInventorySlots || move.b >= kInventorySlots) {
    send_deny(room, player_id, "格子号不对");
    return;
  }
  // Swaps whole stacks, also when one is empty. Equal items are not merged.
  std::swap(player->inventory.s[move.a], player->inventory.s[move.b]);
  send_inventory(room, player_id);
}

namespace {

constexpr std::string_view kNothingToCraft = "没有能合成的东西（或者背包满了）";

// Whether slots 0..35 can take `count` of the item without touching anything else.
bool has_room_for(const Inventory& inventory, std::uint16_t id, std::uint16_t count) {
  const std::uint16_t max_stack = item_info(id).max_stack;
  std::uint32_t room = 0;
  for (std::size_t slot = 0; slot < kCarrySlots; ++slot) {
    const Stack& stack = inventory.s[slot];
    if (stack.empty()) {
      // An empty slot counts for at least one item, even when max_stack is 0.
      room += std::max<std::uint16_t>(max_stack, 1);
    } else if (stack.id == id && max_stack >= 2 && stack.count < max_stack) {
      // The condition above keeps count below max_stack, so this subtraction cannot go negative.
      // With a limit of 64, a stack of 62 adds 2.
      room += max_stack - stack.count;
    }
    if (room >= count) return true;
  }
  return false;
}

}  // namespace

void handle_craft(Room& room, std::uint32_t player_id, const msg::Craft& craft) {
  if (!check_perm(room, player_id, kPermCraft)) return;
  Player* player = find_player(room, player_id);
  if (player == nullptr) return;
  Inventory& inventory = player->inventory;
  // The chosen grid size is kept in the inventory even when the craft is then refused.
  inventory.grid_size = craft.large ? 3 : 2;
  const std::size_t size = inventory.grid_size;

  CraftGrid grid{};
  std::vector<std::size_t> occupied;
  for (std::size_t row = 0; row < size; ++row) {
    for (std::size_t column = 0; column < size; ++column) {
      // Rows are always three cells apart, so the small grid uses cells 0, 1, 3 and 4.
      const std::size_t cell = row * 3 + column;
      const Stack& stack = inventory.s[kGridSlot + cell];
      if (stack.empty()) continue;
      grid[cell] = stack.id;
      occupied.push_back(kGridSlot + cell);
    }
  }
  if (occupied.empty()) {
    send_deny(room, player_id, kNothingToCraft);
    return;
  }
  const Recipe* recipe = find_recipe(grid, size);
  const std::optional<Stack> result = recipe != nullptr ? make_stack(recipe->result, recipe->count) : std::nullopt;
  // Room is checked before any ingredient is taken, so a full inventory loses nothing. This is
  // also why the result of add_to_inventory can be ignored.
  if (!result || !has_room_for(inventory, result->id, result->count)) {
    send_deny(room, player_id, kNothingToCraft);
    return;
  }
  for (const std::size_t slot : occupied) take_one(inventory.s[slot]);
  (void)add_to_inventory(inventory, *result);
  send_inventory(room, player_id);
}

void handle_drop(Room& room, std::uint32_t player_id, const msg::Drop& drop) {
  if (!check_perm(room, player_id, kPermCraft)) return;
  Player* player = find_player(room, player_id);
  if (player == nullptr) return;
  if (drop.slot >= kInventorySlots) {
    send_deny(room, player_id, "格子号不对");
    return;
  }
  Stack& slot = player->inventory.s[drop.slot];
  if (slot.empty()) return;
  // From a stack of 12, a single drop leaves 11. When the count covers the whole stack, the slot
  // is reset to an empty Stack.
  const std::uint16_t count = drop.all ? slot.count : 1;
  const Stack dropped{slot.id, count, slot.durability};
  if (slot.count > count) {
    slot.count = static_cast<std::uint16_t>(slot.count - count);
  } else {
    slot = Stack{};
  }
  World& world = room.world;
  const Entity* owner = entity_by_id(world, player->entity_id);
  // A player without an entity drops the item at the world's spawn point.
  Vec3 at = owner != nullptr ? owner->pos : world.spawn;
  at.y += 0.8F;
  Entity item = new_item(world, dropped, at, Vec3{0, 0.15F, 0}, kDropPickupDelay);
  item.owner = player->entity_id;
  world.entities.push_back(item);
  send_inventory(room, player_id);
}

// ---- Attack, chat, ping, bye ----

void handle_attack(Room& room, std::uint32_t player_id, const msg::Attack& attack) {
  const Player* player = find_player(room, player_id);
  if (player == nullptr || attack.target == player->entity_id) return;
  World& world = room.world;
  const Entity* attacker = entity_by_id(world, player->entity_id);
  if (attacker == nullptr) return;
  const Vec3 attacker_pos = attacker->pos;
  const Stack held = player->inventory.s[held_slot(player->inventory)];
  const std::int16_t damage = melee_damage(held);
  Entity* target = entity_by_id(world, attack.target);
  if (target == nullptr) return;
  if (target->kind.tag == EntityKind::Player) {
    send_deny(room, player_id, "这个房间暂时不打队友");
    return;
  }
  // Entities that are neither players nor mobs, such as dropped items, are ignored without a reply
  // or tool wear.
  if (!target->kind.is_mob()) return;
  if (distance(attacker_pos, target->pos) > kAttackReach) {
    send_deny(room, player_id, "太远了，打不到");
    return;
  }
  // Only the blow that takes the last hp kills: a mob already dying of something else
  // keeps its one loot.
  const bool wounded = hurt(world, attack.target, damage);
  const bool killed = wounded && target->hp <= 0;
  if (wounded) {
    // The effect is placed at 55% of the target's height: for a mob at y 64 that is 2 high, at y
    // 65.1.
    push_fx(world, FxRecord{.kind = FxRecord::Hurt,
                            .amount = damage,
                            .at = Vec3{target->pos.x, target->pos.y + 0.55F * target->height, target->pos.z}});
  }
  wear_tool(room, player_id);
  // Sent before the removal below, while the target is still in the world.
  sync_entity(room, attack.target, player_id);
  if (killed) remove_entity(room, attack.target);
}

void handle_chat(Room& room, std::uint32_t player_id, const msg::Chat& chat) {
  if (!check_perm(room, player_id, kPermChat)) return;
  const std::string cleaned = sanitize_text(chat.text, kTextCap);
  const std::string text(trim(cleaned));
  if (text.empty()) return;
  const Player* player = find_player(room, player_id);
  if (player == nullptr) return;
  const std::string name = player->name;
  const std::uint32_t entity_id = player->entity_id;
  // Commands branch off before the mute check, so a muted admin can still use them. Their text is
  // neither sent to others nor queued as a chat event.
  if (text.starts_with('/')) {
    if (!check_perm(room, player_id, kPermAdmin)) return;
    for (std::string& line : run_admin_command(room, true, player_id, text)) {
      // Replies go to the sender alone, with 0 in place of a speaker's entity id.
      send_to(room, player_id, msg::Chat{.from = 0, .text = std::move(line)});
    }
    return;
  }
  if (is_muted(room.mutes, name)) {
    send_to(room, player_id, msg::Chat{.from = 0, .text = "你被禁言了，先听着。"});
    return;
  }
  // Chat is room traffic: it reaches the players let in (those being kicked included), never
  // a connection still in its handshake, and never echoes to its sender.
  const Message line = msg::Chat{.from = entity_id, .text = text};
  send_where(room, line, [player_id](const Player& other) { return other.joined && other.id != player_id; });
  // report_events turns this into a console line when the tick's duties run.
  room.events.push_back({.kind = EventKind::Chat, .player = player_id, .name = name, .text = text});
}

void handle_ping(Room& room, std::uint32_t player_id, const msg::Ping& ping) {
  send_to(room, player_id, msg::Pong{.seq = ping.seq});
}

// The player is removed at once, so no pointer to it may be used afterwards. dispatch does not
// touch its own again after the visit.
void handle_bye(Room& room, std::uint32_t player_id, const msg::Bye&) { (void)remove_player(room, player_id); }

}  // namespace brelk
