/*
 * Closes an owned descriptor and switches descriptors to non-blocking mode.
 */
#include "platform/descriptor.h"

#include <fcntl.h>
#include <unistd.h>

namespace brelk {

void Descriptor::reset() {
  // The member becomes -1 before close runs, so a second call does nothing.
  if (descriptor_ >= 0) ::close(std::exchange(descriptor_, -1));
}

bool set_nonblocking(int descriptor) {
  // F_SETFL replaces the status flags as a set, so the current ones are read first and kept.
  const int flags = ::fcntl(descriptor, F_GETFL, 0);
  return flags >= 0 && ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace brelk
