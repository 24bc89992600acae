// Fire: the fire phase of the world step.
#include "engine/tick.h"

namespace brelk {

void fire_phase(World&) {}

void ignite(World&, BlockPos) {}

}  // namespace brelk
