// A player's admin history and the CSV export of the admin records.
#include "engine/admin.h"

namespace brelk {

std::vector<std::string> admin_history(Room&, std::string_view) { return {}; }
std::vector<std::string> admin_audit(Room&, std::string_view) { return {}; }

}  // namespace brelk
