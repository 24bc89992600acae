#pragma once

// The property the frame decoder must keep on any input, shared by the libFuzzer target
// and the corpus regression test (which runs it with the normal compiler).

#include <cstddef>
#include <cstdint>
#include <variant>

#include "engine/net.h"

namespace brelk::fuzz {

// Feeds `data` to decode_frame until it asks for more bytes or stops moving. Returns
// nullptr when every property held, else a description of the first one broken:
// the read position stays inside the buffer and never moves back, need-more consumes
// nothing, and every decoded message but Unknown re-encodes (at the newest version) to a
// frame that decodes to the same message, compared by its encoding so floats compare by
// bit pattern.
inline const char* check_decode_frame(const std::uint8_t* data, std::size_t size) {
  RecvBuffer buffer;
  buffer.bytes.assign(data, data + size);
  for (;;) {
    const std::uint64_t before = buffer.pos;
    auto result = decode_frame(buffer);
    if (buffer.pos > buffer.bytes.size()) return "read position left the buffer";
    if (buffer.pos < before) return "read position moved back";
    if (!result) {
      if (buffer.pos == before) return nullptr;  // FrameTooBig or a bad prefix: stuck for good
      continue;                                  // the bad frame is consumed; go on
    }
    if (!result->has_value()) {
      if (buffer.pos != before) return "need-more consumed bytes";
      return nullptr;
    }
    if (buffer.pos == before) return "a message consumed nothing";
    const Message& message = **result;
    (void)debug_text(message);
    if (std::holds_alternative<msg::Unknown>(message)) continue;
    if (const auto* add = std::get_if<msg::AddEntity>(&message); add && !entity_writable(add->entity)) {
      return "a decoded entity is one the encoder refuses to write";
    }
    const auto frame = encode_message(message, kProtocolVersion);
    if (!frame) return "a decoded message has no frame at the newest version";
    RecvBuffer again;
    again.bytes = *frame;
    auto second = decode_frame(again);
    if (!second || !second->has_value()) return "a re-encoded frame does not decode";
    if (again.pos != again.bytes.size()) return "a re-encoded frame is not consumed whole";
    const auto frame2 = encode_message(**second, kProtocolVersion);
    if (!frame2 || *frame2 != *frame) return "a re-encoded frame decodes to a different message";
    if ((**second).index() != message.index()) return "a re-encoded frame changed its variant";
  }
}

}  // namespace brelk::fuzz
