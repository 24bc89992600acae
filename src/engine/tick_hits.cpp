// Arrow and snowball hits after the entity step has moved every projectile.
#include "engine/tick.h"

namespace brelk {

void arrow_hits(World&, TickDamage&) {}

void snowball_hits(World&) {}

}  // namespace brelk
