#pragma once

namespace brelk {

// The program: the whole start-up sequence, then the run loop on the calling thread.
// Returns the process exit code: 0 after a normal stop or the usage text, 2 after bad
// arguments or configuration, 1 when the world cannot be opened or the port cannot be
// bound, the self-check's result in self-check mode.
int server_main(int argc, char** argv);

}  // namespace brelk
