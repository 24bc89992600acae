// libFuzzer target for the configuration file's parser (see config_fuzz_check.h).
#include <cstdio>
#include <cstdlib>

#include "config_fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const char* broken = brelk::fuzz::check_config_text(data, size)) {
    std::fprintf(stderr, "configuration parser property broken: %s\n", broken);
    std::abort();
  }
  return 0;
}
