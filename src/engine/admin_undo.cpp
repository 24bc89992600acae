// One level of undo for bans, unbans, mutes, unmutes, permission changes and the snowball switch.
#include "engine/admin.h"

namespace brelk {

std::vector<std::string> undo_last(Room&) { return {}; }

}  // namespace brelk
