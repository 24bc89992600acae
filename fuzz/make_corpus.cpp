// Writes the seed corpus of the frame decoder's fuzz target into the directory given as
// the only argument: one file per sample message and protocol version, a stream of all
// of them, and the framing edge cases. `make fuzz-corpus` runs it.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "net_samples.h"

namespace {

void write_file(const std::string& path, const brelk::Bytes& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  brelk::Bytes stream;
  std::set<brelk::Bytes> seen;
  int n = 0;
  for (const brelk::Message& message : brelk::samples::sample_messages()) {
    for (std::uint32_t version = 1; version <= brelk::kProtocolVersion; ++version) {
      const auto frame = brelk::encode_message(message, version);
      if (version == brelk::kProtocolVersion && frame) stream.insert(stream.end(), frame->begin(), frame->end());
      // Versions that give the same bytes need one seed only.
      if (!frame || !seen.insert(*frame).second) continue;
      write_file(dir + "/msg-" + std::to_string(n) + "-v" + std::to_string(version), *frame);
    }
    ++n;
  }
  write_file(dir + "/stream-all", stream);
  const std::vector<std::pair<const char*, brelk::Bytes>> edges = {
      {"edge-empty-frame", {0x00}},
      {"edge-prefix-continues", {0x85}},
      {"edge-max-frame-prefix", {0x80, 0x80, 0x40}},
      {"edge-too-big", {0x81, 0x80, 0x40}},
      {"edge-tenth-prefix", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {"edge-unknown-tags", {0x01, 0x00, 0x02, 0x1E, 0xFF, 0x01, 0xC8}},
      {"edge-setblock-y128", {0x0F, 0x07, 0, 0, 0, 0, 128, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"edge-chunk-count", {0x0C, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 1, 2, 3}},
      {"edge-string-length", {0x08, 0x12, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x41}},
  };
  for (const auto& [name, bytes] : edges) write_file(dir + "/" + name, bytes);
  return 0;
}
