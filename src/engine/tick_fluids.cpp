// Water and lava: the fluid phase of the world step.
#include <span>

#include "engine/tick.h"

namespace brelk {

void fluid_phase(World&, std::span<const BlockPos>) {}

}  // namespace brelk
