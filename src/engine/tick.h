#pragma once

#include "engine/room.h"

namespace brelk {

// Advances the room by one 50 ms tick: the world, the players' entities and the room's
// lists change, and every resulting message is queued on the players' send queues.
// Sends nothing itself and never blocks.
void server_tick(Room& room);

}  // namespace brelk
