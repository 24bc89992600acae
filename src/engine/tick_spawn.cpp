// New mobs: breeding of animals in love and the spawner around the players.
#include "engine/tick.h"

namespace brelk {

void breeding(World&) {}

void spawn_mobs(World&) {}

}  // namespace brelk
