// What hurts players after the world step: armour, zombie blows, falls, cactus and lava,
// then the respawn of the dead and the delivery of picked-up items.
#include "engine/tick.h"

namespace brelk {

bool hurt(World&, std::uint32_t, std::int32_t) { return false; }

void armour_points(Room&, TickDamage&) {}

void zombie_blows(World&, TickDamage&) {}

void falls(World&, TickDamage&) {}

void cactus_and_lava(World&, TickDamage&) {}

std::vector<Home> homes_of(const std::vector<Home>&, std::uint32_t) { return {}; }

void deaths_and_respawn(Room&, const TickDamage&) {}

void deliver_pickups(Room&) {}

}  // namespace brelk
