// Byte primitives and the frame encoder and decoder of the game protocol. The entity and
// inventory records live in net_records.cpp, the diagnostic texts in net_debug.cpp.
#include "engine/net.h"

#include <algorithm>
#include <type_traits>

#include "base/fault.h"
#include "base/text.h"

namespace brelk {

// ---------------------------------------------------------------------------
// Primitives
// ---------------------------------------------------------------------------

namespace {

// Assembles sizeof(T) little-endian bytes at the cursor. The value is built unsigned and converted
// to T last, which restores the sign: bytes FE FF give 0xFFFE, read as int16_t -2.
template <typename T>
std::optional<T> read_le(ByteCursor& cursor) {
  // A short read leaves the cursor where it was, so a caller that has tested remaining() can tell
  // a missing field from a present one.
  if (cursor.remaining() < sizeof(T)) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= static_cast<std::uint64_t>(cursor.data[cursor.pos + i]) << (8 * i);
  }
  cursor.pos += sizeof(T);
  return static_cast<T>(static_cast<std::make_unsigned_t<T>>(value));
}

// Mirror of read_le. The shift works on the unsigned bit pattern, so a negative value needs no
// special case: int16_t -2 goes out as FE FF.
template <typename T>
void write_le(Bytes& out, T value) {
  const auto bits = static_cast<std::make_unsigned_t<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

}  // namespace

std::optional<std::uint8_t> read_u8(ByteCursor& cursor) { return read_le<std::uint8_t>(cursor); }
std::optional<std::int16_t> read_i16(ByteCursor& cursor) { return read_le<std::int16_t>(cursor); }
std::optional<std::uint16_t> read_u16(ByteCursor& cursor) { return read_le<std::uint16_t>(cursor); }
std::optional<std::int32_t> read_i32(ByteCursor& cursor) { return read_le<std::int32_t>(cursor); }
std::optional<std::uint32_t> read_u32(ByteCursor& cursor) { return read_le<std::uint32_t>(cursor); }
std::optional<std::uint64_t> read_u64(ByteCursor& cursor) { return read_le<std::uint64_t>(cursor); }

// Takes the bit pattern as it stands, so NaN and infinity pass through; fields that must be finite
// go through read_finite instead.
std::optional<float> read_f32(ByteCursor& cursor) {
  const auto bits = read_le<std::uint32_t>(cursor);
  if (!bits) return std::nullopt;
  return std::bit_cast<float>(*bits);
}

// Returns a view into the cursor's own bytes, not a copy, so it is valid only while that storage
// is. The count is compared as 64 bits before it is narrowed to size_t.
std::optional<std::span<const std::uint8_t>> read_raw(ByteCursor& cursor, std::uint64_t count) {
  if (cursor.remaining() < count) return std::nullopt;
  const auto view = cursor.data.subspan(static_cast<std::size_t>(cursor.pos), static_cast<std::size_t>(count));
  cursor.pos += count;
  return view;
}

// Reads a varint, seven bits per byte with the low group first, without moving any cursor. The
// caller gets the value so far, the bytes looked at and how the scan ended; decode_frame relies on
// the partial value and length as well as on a complete result. Example: AC 02 gives 0x2C | 2 << 7
// = 300 with length 2.
VarintScan scan_varint(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  VarintScan scan;
  // Nine bytes carry 63 bits, so a 64-bit value needs at most one more bit from a tenth byte.
  for (int k = 0; k < 10; ++k) {
    if (at >= bytes.size()) return scan;  // DataEnded
    const std::uint8_t byte = bytes[static_cast<std::size_t>(at)];
    ++at;
    ++scan.length;
    // Kept after the loop too: together with TenthExtra it tells decode_frame whether the tenth
    // byte had its continuation bit set.
    scan.continues = (byte & 0x80) != 0;
    if (k < 9) {
      scan.value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * k);
      if (!scan.continues) break;
    } else {
      // The tenth byte can only supply bit 63.
      scan.value |= static_cast<std::uint64_t>(byte & 1) << 63;
      // A tenth byte of 0 or 1 has no continuation bit, so passing this test ends the loop with a
      // complete value. 0x02 or 0x81 both land here, the second with continues set.
      if (byte > 1) {
        scan.end = VarintEnd::TenthExtra;
        return scan;
      }
    }
  }
  scan.end = VarintEnd::Complete;
  return scan;
}

std::optional<std::uint64_t> read_varint(ByteCursor& cursor) {
  const VarintScan scan = scan_varint(cursor.data, cursor.pos);
  // The scanned bytes are consumed even when the varint turns out to be cut short or overlong,
  // unlike the fixed-width reads.
  cursor.pos += scan.length;
  if (scan.end != VarintEnd::Complete) return std::nullopt;
  return scan.value;
}

// Reads a varint byte count and that many bytes of UTF-8. Both the count and max are in bytes, not
// characters. The three failures stay distinct: Truncated for missing bytes, TooLong for more than
// max, BadBody for text that is not UTF-8.
std::expected<std::string, DecodeError> read_string(ByteCursor& cursor, std::size_t max) {
  const auto length = read_varint(cursor);
  if (!length) return std::unexpected(DecodeError::Truncated);
  // Checked against the bytes present before anything is sized by it.
  if (*length > cursor.remaining()) return std::unexpected(DecodeError::Truncated);
  const auto start = static_cast<std::size_t>(cursor.pos);
  // Moved before the length and UTF-8 checks, so after TooLong or BadBody the cursor already
  // stands on the next field. Start was saved above because the view below still needs the old
  // position.
  cursor.pos += *length;
  if (*length > max) return std::unexpected(DecodeError::TooLong);
  const std::string_view bytes(reinterpret_cast<const char*>(cursor.data.data()) + start,
                               static_cast<std::size_t>(*length));
  if (!is_utf8(bytes)) return std::unexpected(DecodeError::BadBody);
  return std::string(bytes);
}

void write_u8(Bytes& out, std::uint8_t value) { out.push_back(value); }
void write_i16(Bytes& out, std::int16_t value) { write_le(out, value); }
void write_u16(Bytes& out, std::uint16_t value) { write_le(out, value); }
void write_i32(Bytes& out, std::int32_t value) { write_le(out, value); }
void write_u32(Bytes& out, std::uint32_t value) { write_le(out, value); }
void write_u64(Bytes& out, std::uint64_t value) { write_le(out, value); }
void write_f32(Bytes& out, float value) { write_le(out, std::bit_cast<std::uint32_t>(value)); }

// Emits the low seven bits first and sets the top bit on every byte but the last: 300 becomes
// 0xAC, then 300 >> 7 = 2. Zero skips the loop and still writes one byte.
void write_varint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Length-prefixed bytes, the layout read_string expects. Nothing is cut or checked here; text of
// unknown origin goes through write_capped.
void write_bytes(Bytes& out, std::string_view bytes) {
  write_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Makes text acceptable to a read_string with the same max, which refuses invalid UTF-8 and
// overlong strings.
void write_capped(Bytes& out, std::string_view text, std::size_t max) {
  if (is_utf8(text)) {
    write_bytes(out, cut_utf8(text, max));
    return;
  }
  // Repaired first and cut second, so that max bounds what is written whatever the repair does to
  // the length.
  const std::string repaired = lossy_utf8(text);
  write_bytes(out, cut_utf8(repaired, max));
}

void write_name(Bytes& out, std::string_view text) { write_capped(out, text, kNameCap); }

// ---------------------------------------------------------------------------
// Message tags and versions
// ---------------------------------------------------------------------------

namespace {

// The assertions below tie this index and the tag table to the order of the Message variant.
// Inserting an alternative before Unknown, or adding one anywhere, stops the build until the table
// is brought up to date.
constexpr std::size_t kUnknownIndex = 26;
static_assert(std::is_same_v<std::variant_alternative_t<kUnknownIndex, Message>, msg::Unknown>);
static_assert(std::variant_size_v<Message> == 30);

// Message alternative index -> wire tag. Hello..Slept are their position plus one; Unknown
// has no tag; Fx, Weather and Chill come after it but take 27, 28 and 29.
constexpr std::array<std::uint8_t, 30> kTagOfIndex = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                      11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                                      21, 22, 23, 24, 25, 26, 0,  27, 28, 29};

// Equals kTagOfIndex[24]; decode_fields uses it as the case label for Sleep.
constexpr std::uint8_t kTagSleep = 25;

}  // namespace

// Unknown is turned away before the table is read, so its placeholder 0 never comes back as a tag.
std::optional<std::uint8_t> message_tag(const Message& message) {
  if (message.index() == kUnknownIndex) return std::nullopt;
  return kTagOfIndex[message.index()];
}

// The lowest protocol version that knows the message. build_body compares the peer's version with
// it and writes nothing for an older peer, so a new message type must be listed here or it counts
// as known since version 1.
std::optional<std::uint32_t> message_min_version(const Message& message) {
  if (std::holds_alternative<msg::Unknown>(message)) return std::nullopt;
  if (std::holds_alternative<msg::Sleep>(message) || std::holds_alternative<msg::Slept>(message)) return 2;
  if (std::holds_alternative<msg::Fx>(message) || std::holds_alternative<msg::Weather>(message)) return 4;
  if (std::holds_alternative<msg::Chill>(message)) return 5;
  return 1;
}

// For the other messages the version only decides whether build_body accepts them; the bytes are
// the same for each version that does.
bool message_varies_by_version(const Message& message) {
  // Kept in step with BodyWriter: these are the only bodies that read its version.
  return std::holds_alternative<msg::Hello>(message) || std::holds_alternative<msg::Welcome>(message);
}

// The generic lambda compiles only if each effect type has a member `at`, which is what lets the
// encoder write the point once, ahead of the fields of the particular effect.
Vec3 fx_at(const FxEvent& event) {
  return std::visit([](const auto& e) { return e.at; }, event);
}

// ---------------------------------------------------------------------------
// Encoder
// ---------------------------------------------------------------------------

namespace {

// A y the decoders accept: 0..127 read as an unsigned number.
constexpr bool y_in_range(std::int32_t y) { return static_cast<std::uint32_t>(y) <= 127; }


void write_vec(Bytes& out, const Vec3& v) {
  write_f32(out, v.x);
  write_f32(out, v.y);
  write_f32(out, v.z);
}

void write_bool(Bytes& out, bool value) { out.push_back(value ? 1 : 0); }

void write_cell(Bytes& out, std::int32_t x, std::int32_t y, std::int32_t z) {
  write_i32(out, x);
  write_i32(out, y);
  write_i32(out, z);
}

// The same limit read_fx_block applies, so an effect the decoder would refuse is caught at the
// sender.
void require_block(std::uint8_t block) {
  if (block >= 96) BRELK_FAULT("effect names a block id of 96 or more");
}

// Writes only what follows the kind byte and the point, which BodyWriter has already put out.
// Effects with an empty overload consist of those two alone. Field order must match the cases of
// decode_fx_event.
struct FxWriter {
  Bytes& out;
  void operator()(const fx::Break& e) const {
    require_block(e.block);
    out.push_back(e.block);
  }
  void operator()(const fx::Place& e) const {
    require_block(e.block);
    out.push_back(e.block);
  }
  void operator()(const fx::Hurt& e) const { write_i16(out, e.amount); }
  void operator()(const fx::Death& e) const {
    if (static_cast<std::uint8_t>(e.kind) > 4) BRELK_FAULT("death effect with a mob kind above 4");
    out.push_back(static_cast<std::uint8_t>(e.kind));
  }
  void operator()(const fx::Love&) const {}
  void operator()(const fx::Flame&) const {}
  void operator()(const fx::Splash&) const {}
  void operator()(const fx::Dust& e) const { write_bool(out, e.hard); }
  void operator()(const fx::Heal& e) const { write_i16(out, e.amount); }
  void operator()(const fx::Beacon&) const {}
  void operator()(const fx::Zap&) const {}
  void operator()(const fx::Chip& e) const {
    require_block(e.block);
    out.push_back(e.block);
    out.push_back(e.power);
  }
};

// Appends the fields of each variant after the tag, for a peer of protocol `version`.
struct BodyWriter {
  Bytes& out;
  std::uint32_t version;

  void operator()(const msg::Hello& m) const {
    write_name(out, m.name);
    // Older peers get the name only. decode_hello does not know the sender's version and goes by
    // whether bytes are left after the name.
    if (version >= 3) write_name(out, m.password);
  }
  void operator()(const msg::Welcome& m) const {
    write_varint(out, m.id);
    write_u64(out, m.seed);
    write_u64(out, m.time);
    write_u64(out, m.day_length);
    write_vec(out, m.spawn);
    write_inventory(out, m.inventory);
    // The version-dependent fields sit at the tail in the order they were introduced, so what an
    // older peer reads stays the same. decode_welcome fills in defaults when they are absent; a
    // new field belongs after the last one.
    if (version >= 2) write_u32(out, m.protocol);
    if (version >= 3) {
      write_name(out, m.name);
      out.push_back(m.perms);
    }
    if (version >= 6) write_i16(out, m.spawn_ground);
  }
  void operator()(const msg::ChunkData& m) const {
    // Both limits in this method repeat the checks of decode_chunk_data, which rejects the whole
    // message over a single bad cell.
    if (m.cells.size() > kMaxChunkCells) BRELK_FAULT("ChunkData with more than 32768 cells");
    write_i32(out, m.cx);
    write_i32(out, m.cz);
    write_varint(out, m.cells.size());
    for (const ChunkCell& cell : m.cells) {
      if (cell.index >= kMaxChunkCells) BRELK_FAULT("ChunkData cell index outside the column");
      write_varint(out, cell.index);
      out.push_back(cell.block);
      // Only the low four bits travel: 0x1F goes out as 0x0F. The decoder's read_nibble refuses a
      // byte above 15, so without the mask stray high bits would cost the whole message.
      out.push_back(cell.data & 0x0F);
    }
  }
  void operator()(const msg::AddEntity& m) const { write_entity(out, m.entity); }
  void operator()(const msg::MoveEntity& m) const {
    // Position and velocity must be finite because the decoder reads them with read_finite_vec.
    // Yaw and pitch are read there with plain read_f32 and carry no such condition.
    if (!is_finite_vec(m.pos) || !is_finite_vec(m.vel)) BRELK_FAULT("MoveEntity with a non-finite position or velocity");
    write_varint(out, m.id);
    write_vec(out, m.pos);
    write_vec(out, m.vel);
    write_f32(out, m.yaw);
    write_f32(out, m.pitch);
    write_i16(out, m.hp);
    // Bit 0 is on_ground and bit 1 is in_water, so an entity with both sends 3.
    out.push_back(static_cast<std::uint8_t>((m.on_ground ? 1 : 0) | (m.in_water ? 2 : 0)));
  }
  void operator()(const msg::RemoveEntity& m) const { write_varint(out, m.id); }
  void operator()(const msg::SetBlock& m) const {
    if (!y_in_range(m.y)) BRELK_FAULT("SetBlock with y outside 0..127");
    write_cell(out, m.x, m.y, m.z);
    out.push_back(m.id);
    out.push_back(m.data & 0x0F);
  }
  void operator()(const msg::Time& m) const { write_u64(out, m.time); }
  void operator()(const msg::Inventory& m) const { write_inventory(out, m.inventory); }
  void operator()(const msg::Select& m) const { out.push_back(m.slot); }
  void operator()(const msg::MoveInv& m) const {
    if (m.a >= kInventorySlots || m.b >= kInventorySlots) BRELK_FAULT("MoveInv with a slot of 51 or more");
    out.push_back(m.a);
    out.push_back(m.b);
  }
  void operator()(const msg::Craft& m) const { write_bool(out, m.large); }
  void operator()(const msg::Dig& m) const {
    if (!y_in_range(m.y)) BRELK_FAULT("Dig with y outside 0..127");
    write_cell(out, m.x, m.y, m.z);
  }
  void operator()(const msg::Place& m) const {
    // Matches decode_place, which refuses the same values with BadBody.
    if (!y_in_range(m.y) || m.face > 5) BRELK_FAULT("Place with y outside 0..127 or a face above 5");
    write_cell(out, m.x, m.y, m.z);
    out.push_back(m.face);
    out.push_back(m.id);
    out.push_back(m.data & 0x0F);
  }
  void operator()(const msg::Use& m) const { out.push_back(m.slot); }
  void operator()(const msg::Drop& m) const {
    out.push_back(m.slot);
    write_bool(out, m.all);
  }
  void operator()(const msg::Attack& m) const { write_varint(out, m.target); }
  void operator()(const msg::Chat& m) const {
    write_varint(out, m.from);
    write_capped(out, m.text, kTextCap);
  }
  void operator()(const msg::Join& m) const {
    write_varint(out, m.id);
    write_name(out, m.name);
  }
  void operator()(const msg::Bye& m) const {
    write_varint(out, m.id);
    write_name(out, m.name);
  }
  void operator()(const msg::Ping& m) const { write_u64(out, m.seq); }
  void operator()(const msg::Pong& m) const { write_u64(out, m.seq); }
  void operator()(const msg::Kick& m) const { write_capped(out, m.reason, kTextCap); }
  void operator()(const msg::Deny& m) const { write_capped(out, m.reason, kTextCap); }
  void operator()(const msg::Sleep& m) const {
    if (!y_in_range(m.y)) BRELK_FAULT("Sleep with y outside 0..127");
    write_cell(out, m.x, m.y, m.z);
  }
  void operator()(const msg::Slept& m) const {
    if (m.homes.size() > kMaxSleptHomes) BRELK_FAULT("Slept with more than 16 homes");
    write_varint(out, m.id);
    write_bool(out, m.skipped);
    write_varint(out, m.homes.size());
    for (const HomeCell& home : m.homes) write_cell(out, home.x, home.y, home.z);
  }
  // build_body returns before the visit, since Unknown has no minimum version. The overload is
  // here because std::visit needs a callable for every alternative.
  void operator()(const msg::Unknown&) const { BRELK_FAULT("Unknown is never encoded"); }
  void operator()(const msg::Fx& m) const {
    const Vec3 at = fx_at(m.ev);
    if (!is_finite_vec(at)) BRELK_FAULT("Fx at a non-finite point");
    // The position of the effect in the FxEvent variant is its wire kind, from 0 for Break to 11
    // for Chip. Reordering the variant would change the protocol and part it from the case numbers
    // in decode_fx_event.
    out.push_back(static_cast<std::uint8_t>(m.ev.index()));
    write_vec(out, at);
    std::visit(FxWriter{out}, m.ev);
  }
  void operator()(const msg::Weather& m) const {
    if (m.precip > 3) BRELK_FAULT("Weather with precip above 3");
    out.push_back(m.precip);
    write_bool(out, m.thunder);
  }
  void operator()(const msg::Chill& m) const {
    write_varint(out, m.id);
    write_varint(out, m.ticks);
  }
};

// Builds the body (tag and fields) into `body`, replacing what it held; false when the
// version does not know the message.
bool build_body(Bytes& body, const Message& message, std::uint32_t requested) {
  // No peer speaks version 0; it gets what version 1 gets rather than nothing.
  const std::uint32_t version = std::max<std::uint32_t>(requested, 1);
  const auto min_version = message_min_version(message);
  // Returns before the clear, so on false the body keeps its earlier contents and callers must not
  // use them.
  if (!min_version || version < *min_version) return false;
  body.clear();
  body.push_back(kTagOfIndex[message.index()]);
  std::visit(BodyWriter{body, version}, message);
  // Counts the tag as well as the fields, the same quantity the length prefix carries and
  // decode_frame compares with kMaxFrame.
  if (body.size() > kMaxFrame) BRELK_FAULT("frame body above the largest accepted frame");
  return true;
}

}  // namespace

// Returns one whole frame, a varint length followed by the body, or nullopt when the version lacks
// the message. The body is built apart because the width of its prefix depends on its size.
std::optional<Bytes> encode_message(const Message& message, std::uint32_t version) {
  Bytes body;
  body.reserve(64);
  if (!build_body(body, message, version)) return std::nullopt;
  Bytes frame;
  // Four prefix bytes hold 28 bits, enough for any body below 2^28 bytes without a second
  // allocation.
  frame.reserve(body.size() + 4);
  write_varint(frame, body.size());
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// Like encode_message but adds to what `out` already holds, so several frames can be gathered in
// one buffer. When it returns false, `out` is unchanged.
bool append_frame(Bytes& out, const Message& message, std::uint32_t version) {
  // One body buffer per thread, reused so that its storage survives between calls. build_body
  // clears it before writing.
  thread_local Bytes body;
  if (!build_body(body, message, version)) return false;
  write_varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return true;
}

// ---------------------------------------------------------------------------
// Decoder
// ---------------------------------------------------------------------------

namespace {

using Result = std::expected<Message, DecodeError>;

// Unwraps an optional read, or ends the decoding with Truncated.
#define BRELK_READ(var, expr)                                     \
  const auto var##_read = (expr);                                 \
  if (!var##_read) return std::unexpected(DecodeError::Truncated); \
  const auto var = *var##_read

// Unwraps an expected read, or ends the decoding with its error.
#define BRELK_TRY(var, expr)                                      \
  auto var##_try = (expr);                                        \
  if (!var##_try) return std::unexpected(var##_try.error());      \
  auto var = std::move(*var##_try)

// A varint that must fit 32 bits. Larger values are refused instead of being cut, so 2^32 gives
// BadBody and not id 0.
std::expected<std::uint32_t, DecodeError> read_vu32(ByteCursor& c) {
  const auto value = read_varint(c);
  if (!value) return std::unexpected(DecodeError::Truncated);
  if (*value > 0xFFFFFFFFu) return std::unexpected(DecodeError::BadBody);
  return static_cast<std::uint32_t>(*value);
}

// A float that must be finite.
std::expected<float, DecodeError> read_finite(ByteCursor& c) {
  const auto value = read_f32(c);
  if (!value) return std::unexpected(DecodeError::Truncated);
  if (!is_finite_f32(*value)) return std::unexpected(DecodeError::BadBody);
  return *value;
}

// Stops at the first component that fails, so Truncated or BadBody describes the earliest bad one.
std::expected<Vec3, DecodeError> read_finite_vec(ByteCursor& c) {
  BRELK_TRY(x, read_finite(c));
  BRELK_TRY(y, read_finite(c));
  BRELK_TRY(z, read_finite(c));
  return Vec3{x, y, z};
}

// Unlike read_finite_vec this lets NaN and infinity through; decode_welcome uses it for the spawn
// point.
std::expected<Vec3, DecodeError> read_vec(ByteCursor& c) {
  BRELK_READ(x, read_f32(c));
  BRELK_READ(y, read_f32(c));
  BRELK_READ(z, read_f32(c));
  return Vec3{x, y, z};
}

// Any nonzero byte counts as true, though write_bool sends only 0 and 1.
std::expected<bool, DecodeError> read_bool(ByteCursor& c) {
  BRELK_READ(byte, read_u8(c));
  return byte != 0;
}

// A y coordinate in 0..127 read as an unsigned number.
std::expected<std::int32_t, DecodeError> read_y(ByteCursor& c) {
  BRELK_READ(y, read_i32(c));
  if (!y_in_range(y)) return std::unexpected(DecodeError::BadBody);
  return y;
}

// Block data occupies a whole byte on the wire but only 0..15 is valid; the encoder masks to the
// same range.
std::expected<std::uint8_t, DecodeError> read_nibble(ByteCursor& c) {
  BRELK_READ(data, read_u8(c));
  if (data > 15) return std::unexpected(DecodeError::BadBody);
  return data;
}

std::expected<std::uint8_t, DecodeError> read_fx_block(ByteCursor& c) {
  BRELK_READ(block, read_u8(c));
  if (block >= 96) return std::unexpected(DecodeError::BadBody);
  return block;
}

// A body that ends after the name, as one for version 1 or 2 does, gives an empty password.
Result decode_hello(ByteCursor& c) {
  BRELK_TRY(name, read_string(c, kNameCap));
  std::string password;
  if (!c.at_end()) {
    // A password that fails to read is no error: it is taken as empty.
    if (auto read = read_string(c, kNameCap)) password = std::move(*read);
  }
  return msg::Hello{std::move(name), std::move(password)};
}

Result decode_welcome(ByteCursor& c) {
  msg::Welcome m;
  BRELK_TRY(id, read_vu32(c));
  BRELK_READ(seed, read_u64(c));
  BRELK_READ(time, read_u64(c));
  BRELK_READ(day_length, read_u64(c));
  BRELK_TRY(spawn, read_vec(c));
  BRELK_TRY(inventory, read_inventory(c));
  m.id = id;
  m.seed = seed;
  m.time = time;
  m.day_length = day_length;
  m.spawn = spawn;
  m.inventory = inventory;
  // From here on the fields may be missing and are judged by the bytes left, not by a version.
  // Fewer than four bytes means protocol 1. Each dereference is covered by the length test beside
  // it, and the reads must stay in the order BodyWriter writes them.
  m.protocol = c.remaining() < 4 ? 1 : *read_u32(c);
  m.name = read_opt_name(c);
  m.perms = c.at_end() ? 255 : *read_u8(c);
  m.spawn_ground = c.remaining() < 2 ? std::int16_t{-32768} : *read_i16(c);
  return m;
}

Result decode_chunk_data(ByteCursor& c) {
  msg::ChunkData m;
  BRELK_READ(cx, read_i32(c));
  BRELK_READ(cz, read_i32(c));
  BRELK_READ(count, read_varint(c));
  // Three bytes is the smallest cell, so the count is bounded by the bytes present
  // before it sizes anything.
  if (count > kMaxChunkCells || count > c.remaining() / 3) return std::unexpected(DecodeError::TooManyCells);
  m.cx = cx;
  m.cz = cz;
  // At most kMaxChunkCells entries, as the check above has established. Cells are kept in arrival
  // order, and repeated indices are not merged.
  m.cells.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    BRELK_TRY(index, read_vu32(c));
    if (index >= kMaxChunkCells) return std::unexpected(DecodeError::BadBody);
    BRELK_READ(block, read_u8(c));
    BRELK_TRY(data, read_nibble(c));
    m.cells.push_back(ChunkCell{index, block, data});
  }
  return m;
}

Result decode_move_entity(ByteCursor& c) {
  BRELK_TRY(id, read_vu32(c));
  BRELK_TRY(pos, read_finite_vec(c));
  BRELK_TRY(vel, read_finite_vec(c));
  BRELK_READ(yaw, read_f32(c));
  BRELK_READ(pitch, read_f32(c));
  BRELK_READ(hp, read_i16(c));
  BRELK_READ(flags, read_flag_bits(c));
  // Flag 0 is on_ground and flag 1 is in_water, the bit order of the encoder.
  return msg::MoveEntity{id, pos, vel, yaw, pitch, hp, flags[0], flags[1]};
}

Result decode_set_block(ByteCursor& c) {
  BRELK_READ(x, read_i32(c));
  BRELK_TRY(y, read_y(c));
  BRELK_READ(z, read_i32(c));
  BRELK_READ(id, read_u8(c));
  BRELK_TRY(data, read_nibble(c));
  return msg::SetBlock{x, y, z, id, data};
}

Result decode_place(ByteCursor& c) {
  BRELK_READ(x, read_i32(c));
  BRELK_TRY(y, read_y(c));
  BRELK_READ(z, read_i32(c));
  BRELK_READ(face, read_u8(c));
  if (face > 5) return std::unexpected(DecodeError::BadBody);
  BRELK_READ(id, read_u8(c));
  BRELK_TRY(data, read_nibble(c));
  return msg::Place{x, y, z, face, id, data};
}

Result decode_move_inv(ByteCursor& c) {
  BRELK_READ(a, read_u8(c));
  if (a >= kInventorySlots) return std::unexpected(DecodeError::BadBody);
  BRELK_READ(b, read_u8(c));
  if (b >= kInventorySlots) return std::unexpected(DecodeError::BadBody);
  return msg::MoveInv{a, b};
}

// Shared by Dig and Sleep, whose bodies are both just a cell. M must be constructible from x, y, z
// in that order.
template <typename M>
Result decode_cell_request(ByteCursor& c) {
  BRELK_READ(x, read_i32(c));
  BRELK_TRY(y, read_y(c));
  BRELK_READ(z, read_i32(c));
  return M{x, y, z};
}

Result decode_slept(ByteCursor& c) {
  msg::Slept m;
  BRELK_TRY(id, read_vu32(c));
  BRELK_TRY(skipped, read_bool(c));
  BRELK_READ(count, read_varint(c));
  // A home is three 32-bit integers, 12 bytes. With 30 bytes left, 30 / 12 = 2, so a count of 3 is
  // refused before the reserve.
  if (count > kMaxSleptHomes || count > c.remaining() / 12) return std::unexpected(DecodeError::TooManyCells);
  m.id = id;
  m.skipped = skipped;
  m.homes.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    BRELK_READ(x, read_i32(c));
    BRELK_READ(y, read_i32(c));
    BRELK_READ(z, read_i32(c));
    m.homes.push_back(HomeCell{x, y, z});
  }
  return m;
}

// Reads an effect into `ev` (emplaced in place: building the variant from a temporary
// trips a false uninitialised-padding warning of the compiler).
std::expected<void, DecodeError> decode_fx_event(ByteCursor& c, FxEvent& ev) {
  BRELK_READ(kind, read_u8(c));
  // Checked before the point is read, and it leaves 11, Chip, as the only kind that reaches the
  // default case below.
  if (kind > 11) return std::unexpected(DecodeError::BadBody);
  // Common to all kinds and placed ahead of their own fields, as the encoder writes it.
  BRELK_TRY(at, read_finite_vec(c));
  switch (kind) {
    case 0: {
      BRELK_TRY(block, read_fx_block(c));
      ev.emplace<fx::Break>(at, block);
      return {};
    }
    case 1: {
      BRELK_TRY(block, read_fx_block(c));
      ev.emplace<fx::Place>(at, block);
      return {};
    }
    case 2: {
      BRELK_READ(amount, read_i16(c));
      ev.emplace<fx::Hurt>(at, amount);
      return {};
    }
    case 3: {
      BRELK_READ(mob, read_u8(c));
      if (mob > 4) return std::unexpected(DecodeError::BadBody);
      ev.emplace<fx::Death>(at, static_cast<MobKind>(mob));
      return {};
    }
    case 4: ev.emplace<fx::Love>(at); return {};
    case 5: ev.emplace<fx::Flame>(at); return {};
    case 6: ev.emplace<fx::Splash>(at); return {};
    case 7: {
      BRELK_TRY(hard, read_bool(c));
      ev.emplace<fx::Dust>(at, hard);
      return {};
    }
    case 8: {
      BRELK_READ(amount, read_i16(c));
      ev.emplace<fx::Heal>(at, amount);
      return {};
    }
    case 9: ev.emplace<fx::Beacon>(at); return {};
    case 10: ev.emplace<fx::Zap>(at); return {};
    default: {
      BRELK_TRY(block, read_fx_block(c));
      BRELK_READ(power, read_u8(c));
      ev.emplace<fx::Chip>(at, block, power);
      return {};
    }
  }
}

// Picks the reader for a wire tag; the case numbers are the values in kTagOfIndex, not variant
// indices. What remains in the cursor after the fields is not looked at, so a body with extra
// trailing bytes still decodes.
Result decode_fields(std::uint8_t tag, ByteCursor& c) {
  switch (tag) {
    case 1: return decode_hello(c);
    case 2: return decode_welcome(c);
    case 3: return decode_chunk_data(c);
    case 4: {
      auto entity = read_entity(c);
      // A failed entity read is reported as BadBody whatever its cause, even if the bytes simply
      // ran out.
      if (!entity) return std::unexpected(DecodeError::BadBody);
      return msg::AddEntity{std::move(*entity)};
    }
    case 5: return decode_move_entity(c);
    case 6: {
      BRELK_TRY(id, read_vu32(c));
      return msg::RemoveEntity{id};
    }
    case 7: return decode_set_block(c);
    case 8: {
      BRELK_READ(time, read_u64(c));
      return msg::Time{time};
    }
    case 9: {
      BRELK_TRY(inventory, read_inventory(c));
      return msg::Inventory{inventory};
    }
    case 10: {
      BRELK_READ(slot, read_u8(c));
      return msg::Select{slot};
    }
    case 11: return decode_move_inv(c);
    case 12: {
      BRELK_TRY(large, read_bool(c));
      return msg::Craft{large};
    }
    case 13: return decode_cell_request<msg::Dig>(c);
    case 14: return decode_place(c);
    case 15: {
      BRELK_READ(slot, read_u8(c));
      return msg::Use{slot};
    }
    case 16: {
      BRELK_READ(slot, read_u8(c));
      BRELK_TRY(all, read_bool(c));
      return msg::Drop{slot, all};
    }
    case 17: {
      BRELK_TRY(target, read_vu32(c));
      return msg::Attack{target};
    }
    case 18: {
      BRELK_TRY(from, read_vu32(c));
      BRELK_TRY(text, read_string(c, kTextCap));
      return msg::Chat{from, std::move(text)};
    }
    // Join and Bye share one layout, and so do Kick and Deny below; the tag alone decides which
    // type is built.
    case 19:
    case 20: {
      BRELK_TRY(id, read_vu32(c));
      BRELK_TRY(name, read_string(c, kNameCap));
      if (tag == 19) return msg::Join{id, std::move(name)};
      return msg::Bye{id, std::move(name)};
    }
    case 21: {
      BRELK_READ(seq, read_u64(c));
      return msg::Ping{seq};
    }
    case 22: {
      BRELK_READ(seq, read_u64(c));
      return msg::Pong{seq};
    }
    case 23:
    case 24: {
      BRELK_TRY(reason, read_string(c, kTextCap));
      if (tag == 23) return msg::Kick{std::move(reason)};
      return msg::Deny{std::move(reason)};
    }
    case kTagSleep: return decode_cell_request<msg::Sleep>(c);
    case 26: return decode_slept(c);
    case 27: {
      // Constructed with an empty Fx first so that decode_fx_event can fill the effect where it
      // will stay. On failure this partly filled result is dropped and only the error is returned.
      Result out(std::in_place_type<msg::Fx>);
      if (auto read = decode_fx_event(c, std::get<msg::Fx>(*out).ev); !read) return std::unexpected(read.error());
      return out;
    }
    case 28: {
      BRELK_READ(precip, read_u8(c));
      if (precip > 3) return std::unexpected(DecodeError::BadBody);
      BRELK_TRY(thunder, read_bool(c));
      return msg::Weather{precip, thunder};
    }
    case 29: {
      BRELK_TRY(id, read_vu32(c));
      BRELK_READ(ticks, read_varint(c));
      // Clamped rather than truncated: 70000 becomes 65535, where a bare cast would wrap it to
      // 4464.
      return msg::Chill{id, static_cast<std::uint16_t>(std::min<std::uint64_t>(ticks, 0xFFFF))};
    }
    // An unrecognised tag is no error. Its fields are skipped and the tag kept, so a peer with
    // newer messages does not break the stream.
    default: return msg::Unknown{tag};
  }
}

#undef BRELK_READ
#undef BRELK_TRY

}  // namespace

// Takes a body without its length prefix: the first byte is the tag and the cursor covers only
// what follows. An empty body has no tag and is Truncated.
std::expected<Message, DecodeError> decode_body(std::span<const std::uint8_t> body) {
  if (body.empty()) return std::unexpected(DecodeError::Truncated);
  ByteCursor cursor(body.subspan(1));
  return decode_fields(body[0], cursor);
}

// Takes one frame from the buffer. An empty optional means more bytes are needed and leaves the
// position alone, so the caller appends and calls again. An error from the prefix also leaves the
// position alone, while an error from the body comes after the frame has been consumed.
std::expected<std::optional<Message>, DecodeError> decode_frame(RecvBuffer& buffer) {
  const std::size_t size = buffer.bytes.size();
  if (buffer.pos >= size) return std::nullopt;
  // The length prefix is read without moving the position, so a frame that has not
  // fully arrived consumes nothing.
  const VarintScan prefix = scan_varint(buffer.bytes, buffer.pos);
  // The length only grows byte by byte, so a partial prefix already past the limit is
  // refused at once, before more of it or the body has arrived.
  if (prefix.value > kMaxFrame) return std::unexpected(DecodeError::FrameTooBig);
  // Reached only with a partial length still within the limit.
  if (prefix.end == VarintEnd::DataEnded) return std::nullopt;
  if (prefix.end == VarintEnd::TenthExtra && prefix.continues) {
    // A tenth prefix byte that still continues: wait while it is the last byte present.
    if (buffer.pos + prefix.length == size) return std::nullopt;
    // Bytes already follow the overlong prefix, so waiting cannot mend it.
    return std::unexpected(DecodeError::Truncated);
  }
  // The other bits of a tenth byte without continuation are ignored.
  const auto at = static_cast<std::size_t>(buffer.pos + prefix.length);
  const std::uint64_t length = prefix.value;
  // The scan counts only bytes it has read, so `at` is at most size and the subtraction cannot
  // wrap.
  if (size - at < length) return std::nullopt;
  const auto body = std::span<const std::uint8_t>(buffer.bytes).subspan(at, static_cast<std::size_t>(length));
  // Moved before the body is decoded, so that after a bad body the next call starts at the
  // following frame. A length of 0 consumes just the prefix and then fails as Truncated.
  buffer.pos = at + length;
  auto message = decode_body(body);
  if (!message) return std::unexpected(message.error());
  return std::optional<Message>(std::move(*message));
}

// May reallocate, which invalidates spans taken from `bytes` earlier. The read position is an
// offset and stays correct.
void RecvBuffer::append(std::span<const std::uint8_t> received) {
  bytes.insert(bytes.end(), received.begin(), received.end());
}

// Drops the consumed bytes and moves the rest to the front: with pos 5 of 8 bytes, three remain
// and pos becomes 0. Offsets and spans taken before the call no longer hold.
void RecvBuffer::compact() {
  // The clamp keeps the erase inside the vector even if pos lies beyond its end.
  const auto consumed = static_cast<std::size_t>(std::min<std::uint64_t>(pos, bytes.size()));
  bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(consumed));
  pos = 0;
}

}  // namespace brelk
