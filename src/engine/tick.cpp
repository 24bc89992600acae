// The server tick: the order of its phases, the ban countdown and the held-item effects.
#include "engine/tick.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "engine/room.h"

namespace brelk {
namespace {

// Ticks left at or below which a timed ban is announced.
constexpr std::uint32_t kBanNoticeWindow = 600;

// Scratch lists of the tick; their storage is kept between ticks. One set per thread.
struct TickScratch {
  TickDamage damage;
  std::vector<std::pair<std::uint32_t, std::size_t>> window;  // (ticks left, index in the ban list)
};

TickScratch& tick_scratch() {
  thread_local TickScratch scratch;
  return scratch;
}

bool announced(const Room& room, const std::string& name) {
  return std::find(room.announced_bans.begin(), room.announced_bans.end(), name) != room.announced_bans.end();
}

}  // namespace

void ban_countdown(Room& room) {
  if (room.bans.empty()) return;
  auto& window = tick_scratch().window;

  // Announce the bans that are in the window, the soonest first; equal ticks keep list order.
  window.clear();
  for (std::size_t i = 0; i < room.bans.size(); ++i) {
    const auto& ticks = room.bans[i].ticks_left;
    if (ticks && *ticks >= 1 && *ticks <= kBanNoticeWindow) window.emplace_back(*ticks, i);
  }
  std::stable_sort(window.begin(), window.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [ticks, index] : window) {
    const std::string& name = room.bans[index].name;
    if (announced(room, name)) continue;
    room.announced_bans.push_back(name);
    const std::uint32_t seconds = std::max<std::uint32_t>(ticks / 20, 1);
    broadcast_notice(room, fill("「{}」的封禁还剩 {} 秒，到时候自动放行。", {name, to_text(seconds)}));
  }

  // Count down; the bans that reach 0 are released in list order.
  const std::size_t first_released = room.released_bans.size();
  room.bans.count_down(room.released_bans);

  // Only released entries left the list, so the names no entry bans any more are among them,
  // in list order.
  for (std::size_t i = first_released; i < room.released_bans.size(); ++i) {
    const std::string name = room.released_bans[i];
    if (is_banned(room.bans, name)) continue;
    std::erase(room.announced_bans, name);
    broadcast_notice(room, fill("「{}」的封禁到期，已经放行了。", {name}));
  }
}

void held_items(Room& room) {
  World& world = room.world;
  world.lure_points.clear();
  for (const auto& [id, player] : room.players) {
    if (!player.joined) continue;
    Entity* entity = entity_by_id(world, player.entity_id);
    if (entity == nullptr) continue;
    const std::uint16_t held = player.inventory.s[held_slot(player.inventory)].id;
    entity->warm_hand = held == kItemWarmStone;
    if (held == kItemWheat) world.lure_points.push_back(LurePoint{.pos = entity->pos, .entity = entity->id});
  }
  // The players map has no stable order; the mobs follow the first lure among equals.
  std::sort(world.lure_points.begin(), world.lure_points.end(),
            [](const LurePoint& a, const LurePoint& b) { return a.entity < b.entity; });
}

void server_tick(Room& room) {
  TickDamage& damage = tick_scratch().damage;
  damage.clear();

  room.tick_counter += 1;
  ban_countdown(room);
  held_items(room);
  world_step(room.world, damage);
  send_chills(room);
  weather_on_blocks(room.world);
  armour_points(room, damage);
  zombie_blows(room.world, damage);
  falls(room.world, damage);
  cactus_and_lava(room.world, damage);
  lightning(room.world, damage);
  deaths_and_respawn(room, damage);
  deliver_pickups(room);
  send_block_changes(room);
  entity_sync(room);
  send_effects(room);
  send_time(room);
  stream_chunks(room);
}

}  // namespace brelk
