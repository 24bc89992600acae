#include "engine/serverapp.h"

namespace brelk {

ServerConfig default_config() { return ServerConfig{}; }

}  // namespace brelk
