// The permission command: stored bits by name, presets and the cycle.
#include "engine/admin.h"

namespace brelk {

std::vector<std::string> admin_perm(Room&, std::string_view) { return {}; }

}  // namespace brelk
