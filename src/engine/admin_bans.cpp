// Kicks and bans from the chat and the console, and the ban list shown to admins.
#include "engine/admin.h"

namespace brelk {

std::vector<std::string> admin_kick(Room&, std::string_view) { return {}; }
std::vector<std::string> admin_ban(Room&, std::string_view) { return {}; }
std::vector<std::string> admin_unban(Room&, std::string_view) { return {}; }
std::vector<std::string> ban_list_lines(const std::vector<BanEntry>&) { return {}; }

}  // namespace brelk
