#pragma once

namespace brelk {

// The whole start-up sequence and the run; returns the process exit code
// (0 normal stop or usage, 2 bad arguments or configuration, 1 world or port failure).
int server_main(int argc, char** argv);

}  // namespace brelk
