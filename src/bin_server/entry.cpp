#include "bin_server/entry.h"

namespace brelk {

int server_main(int, char**) { return 0; }

}  // namespace brelk
