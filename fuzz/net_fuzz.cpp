// libFuzzer target for the frame decoder: `make fuzz` builds it with clang and runs it
// for a bounded time over the committed seed corpus.
#include <cstdio>
#include <cstdlib>

#include "net_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const char* broken = brelk::fuzz::check_decode_frame(data, size)) {
    std::fprintf(stderr, "decode_frame property broken: %s\n", broken);
    std::abort();
  }
  return 0;
}
