/*
 * Program entry point: server_main does the work and supplies the exit code.
 */
#include "bin_server/entry.h"

int main(int argc, char** argv) { return brelk::server_main(argc, argv); }
