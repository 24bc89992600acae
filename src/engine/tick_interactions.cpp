// What Use does to entities: batting back and throwing snowballs, shearing sheep, milking
// cows, drinking milk, and the answer to an egg used away from a nest. The results show
// through the effect queue, sync_entity and the next entity sync.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "base/text.h"
#include "engine/chunk.h"
#include "engine/net.h"
#include "engine/room.h"
#include "engine/tick.h"
#include "engine/world.h"

namespace brelk {

namespace {

// Each handler starts from plain ids, looks up the player, entity and slot, checks the conditions,
// then changes the world or the inventory in place. A failed lookup ends the handler silently,
// while send_deny carries both refusals and the success messages. A thrown or batted ball only
// gets its position, velocity and owner here; snowball_step moves it later and snowball_hits
// settles what it strikes. Entity pointers reach into world.entities, so once a ball or a drop is
// added they must not be used again.
constexpr float kBatReach = 3.2F;
constexpr float kBatCone = 0.5F;        // cosine of the 30° half-angle round the look
constexpr float kBatMinSpeed = 0.9F;
constexpr float kAlreadyAway = 0.35F;   // along the look by this share of its speed: flying away
constexpr float kBatLift = 0.12F;
constexpr float kBatNudge = 0.12F;
constexpr std::uint16_t kBatGuard = 40;

constexpr float kThrowSpeed = 1.1F;
constexpr float kSnowballSize = 0.2F;

// mob_step takes one off the timer per step; at 0 the wool returns only if the sheep stands on
// grass, which turns to dirt.
constexpr std::uint32_t kWoolRegrowTicks = 600;
// A sheep has no owner, so its owner field holds wool state: bit 0 is shorn, bits 1-2 the colour.
// An owner of 5 (binary 101) is a shorn sheep of colour 2, blue.
constexpr std::uint32_t kShornBit = 1;

struct WoolColour {
  std::uint8_t block;
  std::string_view word;
};
// Indexed by the two colour bits, so it needs exactly four rows. mob_loot adds the same bits to
// kBlockWoolWhite, so the row order has to agree with the block ids.
constexpr std::array<WoolColour, 4> kWoolColours = {{
    {kBlockWoolWhite, "白色"},
    {kBlockWoolRed, "红色"},
    {kBlockWoolBlue, "蓝色"},
    {kBlockWoolBlack, "黑色"},
}};

float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

float length(Vec3 v) { return std::sqrt(dot(v, v)); }

// The player's entity, or null when the player or its entity is missing.
Entity* entity_of(Room& room, std::uint32_t player_id) {
  const Player* player = find_player(room, player_id);
  return player == nullptr ? nullptr : entity_by_id(room.world, player->entity_id);
}

// The slot `slot` of the player, or null for a missing player or a slot past the last.
Stack* slot_of(Room& room, std::uint32_t player_id, std::uint8_t slot) {
  Player* player = find_player(room, player_id);
  if (player == nullptr || slot >= kInventorySlots) return nullptr;
  return &player->inventory.s[slot];
}

// Sets the slot to one item of `id`.
void replace_with_one(Stack& slot, std::uint16_t id) {
  // When make_stack yields nothing the slot keeps its old content.
  if (const auto one = make_stack(id, 1)) slot = *one;
}

}  // namespace

// Bats back other players' snowballs near the eye and in front of the look, and returns how many
// were turned. The player's own balls are skipped, so a ball just batted cannot be batted again by
// the same player.
std::uint64_t deflect_snowballs(World& world, std::uint32_t entity_id) {
  Entity* player = entity_by_id(world, entity_id);
  if (player == nullptr) return 0;
  const Vec3 eye = aiming_eye(*player);
  const Vec3 look = look_direction(player->yaw, player->pitch);
  const float look_length = length(look);
  std::uint64_t batted = 0;
  for (Entity& ball : world.entities) {
    if (ball.kind.tag != EntityKind::Snowball || ball.hp <= 0 || ball.owner == entity_id) continue;
    const Vec3 v{ball.pos.x - eye.x, ball.pos.y - eye.y, ball.pos.z - eye.z};
    const float dist = length(v);
    // Written as a negation so that a NaN distance is rejected too.
    if (!(dist <= kBatReach)) continue;
    // A ball practically at the eye has no usable direction; it skips the cone test, which would
    // divide by almost zero, and counts as in front.
    if (dist > 0.0001F && dot(v, look) / (dist * look_length) < kBatCone) continue;
    const float speed = std::max(length(ball.vel), kBatMinSpeed);
    // The floor on speed matters here: a ball drifting straight away at 0.3 is compared with 0.35
    // * 0.9 = 0.315 and is still batted, while one leaving at 1.1 exceeds 0.385 and is left alone.
    if (dot(look, ball.vel) > kAlreadyAway * speed) continue;
    ball.vel = Vec3{look.x * speed, look.y * speed + kBatLift, look.z * speed};
    ball.pos = Vec3{ball.pos.x + look.x * kBatNudge, ball.pos.y + look.y * kBatNudge, ball.pos.z + look.z * kBatNudge};
    // first_target skips a ball's owner, so from now on the ball can strike its first thrower but
    // not the one who batted it.
    ball.owner = entity_id;
    push_fx(world, FxRecord{.kind = FxRecord::Place, .block = kBlockSnowLayer, .at = ball.pos});
    ++batted;
  }
  // Set once, not added per ball; common_step counts it down.
  if (batted > 0) player->guard = kBatGuard;
  return batted;
}

void throw_snowball(Room& room, std::uint32_t player_id, std::uint8_t slot) {
  World& world = room.world;
  if (!world.snowball_switch) {
    send_deny(room, player_id, "房主把打雪仗关了，雪球先收着吧。");
    return;
  }
  const Entity* thrower = entity_of(room, player_id);
  Stack* held = slot_of(room, player_id, slot);
  if (thrower == nullptr || held == nullptr || held->id != kItemSnowball || held->count < 1) return;
  take_one(*held);
  const Vec3 look = look_direction(thrower->yaw, thrower->pitch);
  Entity ball;
  ball.id = world.next_entity_id++;
  ball.kind = EntityKind::Snowball;
  ball.pos = aiming_eye(*thrower);
  ball.vel = Vec3{look.x * kThrowSpeed, look.y * kThrowSpeed, look.z * kThrowSpeed};
  ball.width = kSnowballSize;
  ball.height = kSnowballSize;
  ball.power = kThrowSpeed;
  ball.owner = thrower->id;
  // Balls with hp of 0 or less are ignored by both snowball_hits and deflect_snowballs.
  ball.hp = 1;
  world.entities.push_back(ball);  // `thrower` is not used past this point
  send_inventory(room, player_id);
}

void shear_sheep(Room& room, std::uint32_t player_id, std::uint32_t target) {
  if (!check_perm(room, player_id, kPermBuild)) return;
  World& world = room.world;
  Entity* sheep = entity_by_id(world, target);
  if (sheep == nullptr || !sheep->kind.is_mob(MobKind::Sheep)) return;
  if (is_young(*sheep)) {
    send_deny(room, player_id, "小羊羔还没长毛。");
    return;
  }
  if ((sheep->owner & kShornBit) != 0) {
    send_deny(room, player_id, "这只羊刚剪过，等它吃会儿草。");
    return;
  }
  sheep->owner |= kShornBit;
  sheep->wool_timer = kWoolRegrowTicks;
  const WoolColour& colour = kWoolColours[(sheep->owner >> 1) & 3];
  const Vec3 at = sheep->pos;  // the drops below may move the entity list
  // One to three blocks: a draw of 5 gives 1 + 5 % 3 = 3. The draw advances world.loot, which
  // remove_entity also uses for its drops.
  const std::uint32_t count = 1 + world.loot.next() % 3;
  for (std::uint32_t i = 0; i < count; ++i) spawn_dropped_item(world, single_stack(colour.block), at);
  wear_tool(room, player_id);
  send_inventory(room, player_id);
  send_deny(room, player_id, fill("剪下 {} 块{}羊毛。", {to_text(count), colour.word}));
}

// Nothing is recorded on the cow, so it can be milked again at once.
void milk_cow(Room& room, std::uint32_t player_id, std::uint8_t slot, std::uint32_t target) {
  if (!check_perm(room, player_id, kPermBuild)) return;
  const Entity* cow = entity_by_id(room.world, target);
  if (cow == nullptr || !cow->kind.is_mob(MobKind::Cow)) return;
  if (is_young(*cow)) {
    send_deny(room, player_id, "小牛还没奶。");
    return;
  }
  Stack* bucket = slot_of(room, player_id, slot);
  if (bucket == nullptr) return;
  replace_with_one(*bucket, kItemMilkBucket);
  send_inventory(room, player_id);
  send_deny(room, player_id, "挤好一桶奶。");
}

void drink_milk(Room& room, std::uint32_t player_id, std::uint8_t slot) {
  Entity* drinker = entity_of(room, player_id);
  Stack* milk = slot_of(room, player_id, slot);
  if (drinker == nullptr || milk == nullptr) return;
  const std::int16_t top = full_hp(*drinker);
  if (drinker->hp >= top && drinker->chill == 0) {
    send_deny(room, player_id, "现在不冷也没受伤，牛奶先留着。");
    return;
  }
  // Heals 2 but stops at the full value: with a top of 20, 19 becomes 20.
  drinker->hp = static_cast<std::int16_t>(std::min<std::int32_t>(drinker->hp + 2, top));
  // With the counter at 0, frost() cannot hurt the player until the cold has climbed back to
  // kFrostChill.
  drinker->chill = 0;
  drinker->frost = 0;
  replace_with_one(*milk, kItemBucket);
  const std::uint32_t entity_id = drinker->id;
  room.changed_entities.insert(entity_id);
  sync_entity(room, entity_id, player_id);
  send_inventory(room, player_id);
}

// Only picks a hint, the longer one when a block is aimed at; no slot is passed in, so the egg is
// not used up.
void place_egg(Room& room, std::uint32_t player_id) {
  if (!check_perm(room, player_id, kPermBuild)) return;
  if (!aimed_block(room, player_id)) {
    send_deny(room, player_id, "鸡蛋要放进鸡窝里。");
    return;
  }
  send_deny(room, player_id, "鸡蛋要放进鸡窝里，旁边生火保温才会孵。");
}

}  // namespace brelk
