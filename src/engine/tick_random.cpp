// Random block ticks: the slow changes of the landscape.
#include "engine/tick.h"

namespace brelk {

void random_ticks(World&) {}

}  // namespace brelk
