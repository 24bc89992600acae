// Throughput of the frame encoder and decoder over streams of typical frames: entity
// moves, chat lines and full ChunkData columns of 32768 cells. Figures are bytes of
// frames per second.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/net.h"

namespace {

using brelk::Bytes;
using brelk::Message;

// Fixed message sets are built once per benchmark call, outside the timed loop, and passed to
// encode or decode, which hold the loops. stream_of turns a set into one contiguous run of frames:
// decode replays that run, while the encoding side needs only its length to turn iterations into
// bytes.
std::vector<Message> move_frames() {
  std::vector<Message> out;
  for (std::uint32_t i = 0; i < 256; ++i) {
    const float f = static_cast<float>(i);
    out.push_back(brelk::msg::MoveEntity{1000 + i, {f * 0.5f, 64.25f, -f}, {0.01f, -0.0784f, 0.0f}, f * 0.1f,
                                         -0.3f, 20, (i & 1) != 0, false});
  }
  return out;
}

std::vector<Message> chat_frames() {
  std::vector<Message> out;
  for (std::uint32_t i = 0; i < 256; ++i) {
    out.push_back(brelk::msg::Chat{i % 27, "玩家 b 说：今天天气不错，我们去挖矿吧！ round " + std::to_string(i)});
  }
  return out;
}

std::vector<Message> chunk_frames() {
  std::vector<Message> out;
  for (int c = 0; c < 4; ++c) {
    brelk::msg::ChunkData chunk{c, -c, {}};
    chunk.cells.reserve(brelk::kMaxChunkCells);
    for (std::uint32_t i = 0; i < brelk::kMaxChunkCells; ++i) {
      // The pattern repeats every 96 cells: cell 100 gets 100, 4 and 4, cell 95 gets 95, 95 and
      // 15.
      chunk.cells.push_back({i, static_cast<std::uint8_t>(i % 96), static_cast<std::uint8_t>(i & 15)});
    }
    out.push_back(std::move(chunk));
  }
  return out;
}

Bytes stream_of(const std::vector<Message>& messages) {
  Bytes stream;
  for (const Message& m : messages) brelk::append_frame(stream, m, brelk::kProtocolVersion);
  return stream;
}

void encode(benchmark::State& state, const std::vector<Message>& messages) {
  // One untimed encoding gives the exact size to reserve, so the timed appends need not grow the
  // buffer.
  const std::size_t size = stream_of(messages).size();
  Bytes out;
  out.reserve(size);
  for (auto _ : state) {
    // Clearing keeps the capacity, so later passes reuse the same storage.
    out.clear();
    for (const Message& m : messages) brelk::append_frame(out, m, brelk::kProtocolVersion);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void decode(benchmark::State& state, const std::vector<Message>& messages) {
  brelk::RecvBuffer buffer;
  buffer.bytes = stream_of(messages);
  std::size_t count = 0;
  for (auto _ : state) {
    // Rewinding the read position replays the same bytes without copying them; this relies on
    // decode_frame leaving consumed bytes in place.
    buffer.pos = 0;
    for (;;) {
      auto result = brelk::decode_frame(buffer);
      // A decoding error and an empty optional (no complete frame left) both end the pass; the
      // count after the loop catches a pass that stopped early.
      if (!result || !result->has_value()) break;
      benchmark::DoNotOptimize(result->operator*().index());
      ++count;
    }
  }
  // With 256 messages, 10 iterations must have decoded 2560.
  if (count != state.iterations() * messages.size()) state.SkipWithError("stream did not decode whole");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.bytes.size()));
}

void BM_EncodeMoveEntity(benchmark::State& state) { encode(state, move_frames()); }
void BM_DecodeMoveEntity(benchmark::State& state) { decode(state, move_frames()); }
void BM_EncodeChat(benchmark::State& state) { encode(state, chat_frames()); }
void BM_DecodeChat(benchmark::State& state) { decode(state, chat_frames()); }
void BM_EncodeChunkData(benchmark::State& state) { encode(state, chunk_frames()); }
void BM_DecodeChunkData(benchmark::State& state) { decode(state, chunk_frames()); }

// encode_message, which allocates the frame it gives, as a broadcast does per recipient.
void BM_EncodeMessageMoveEntity(benchmark::State& state) {
  const auto messages = move_frames();
  // Same messages and byte count as BM_EncodeMoveEntity, so the two rates compare directly.
  const std::size_t size = stream_of(messages).size();
  for (auto _ : state) {
    // Each result is a temporary, so releasing it is timed too.
    for (const Message& m : messages) benchmark::DoNotOptimize(brelk::encode_message(m, brelk::kProtocolVersion));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(BM_EncodeMoveEntity);
BENCHMARK(BM_DecodeMoveEntity);
BENCHMARK(BM_EncodeChat);
BENCHMARK(BM_DecodeChat);
BENCHMARK(BM_EncodeChunkData);
BENCHMARK(BM_DecodeChunkData);
BENCHMARK(BM_EncodeMessageMoveEntity);

}  // namespace
