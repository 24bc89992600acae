// Redstone: the redstone phase of the world step.
#include <span>

#include "engine/tick.h"

namespace brelk {

void redstone_phase(World&, std::span<const BlockPos>) {}

}  // namespace brelk
