// libFuzzer target for the stops file's reader and the entity record's reader: every input
// is read as a stops file (as it is and with its checksum made right) and as one entity
// record (see save_fuzz_check.h).
#include <cstdio>
#include <cstdlib>

#include "save_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const char* broken = brelk::fuzz::check_records(data, size)) {
    std::fprintf(stderr, "record reader property broken: %s\n", broken);
    std::abort();
  }
  return 0;
}
