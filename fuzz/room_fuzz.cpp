// libFuzzer target for the request handlers: the input's bytes choose the steps of a room
// driven through the real receive path (see room_drive.h). A server fault ends the run.
#include <cstdio>
#include <cstdlib>

#include "room_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brelk::fuzz::Draw draw(std::span<const std::uint8_t>(data, size));
  brelk::fuzz::RoomDriver driver(size, draw, false);
  if (const char* broken = driver.run(draw, 1024)) {
    std::fprintf(stderr, "room property broken: %s\n", broken);
    std::abort();
  }
  return 0;
}
