// Block timers, trampling and nests: fence gates that close again, snow and thin ice under
// players, nest discovery and hatching.
#include "engine/tick.h"

namespace brelk {

void fence_gate_timers(World&) {}

void press_snow_layers(World&) {}

void crack_thin_ice(World&) {}

void discover_nests(World&) {}

void warm_nests(World&) {}

}  // namespace brelk
