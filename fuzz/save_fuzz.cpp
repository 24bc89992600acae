// libFuzzer target for the save file's reader: every input is tried as it is and with its
// checksum made right, and every file the reader accepts must save again to a file that
// opens to the same world (see save_fuzz_check.h).
#include <cstdio>
#include <cstdlib>

#include "save_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const char* broken = brelk::fuzz::check_save(data, size)) {
    std::fprintf(stderr, "save reader property broken: %s\n", broken);
    std::abort();
  }
  return 0;
}
