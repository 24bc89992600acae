// The entity step: timers, cold, movement, minecarts, mobs, pickups and merging of items.
#include "engine/tick.h"

namespace brelk {

void entity_step(World&, TickDamage&) {}

}  // namespace brelk
