#include "engine/tick.h"

namespace brelk {

void server_tick(Room&) {}

}  // namespace brelk
