#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "engine/chunk.h"
#include "engine/entity.h"

namespace brelk {

// ---------------------------------------------------------------------------
// Protocol constants
// ---------------------------------------------------------------------------

// The protocol version this server speaks, and the oldest client version it accepts.
inline constexpr std::uint32_t kProtocolVersion = 6;
inline constexpr std::uint32_t kMinProtocolVersion = 1;

// Largest accepted frame body; a body of exactly this length is accepted.
inline constexpr std::uint64_t kMaxFrame = 0x100000;

// Byte caps of the wire strings: names and the room password, and chat texts and reasons.
inline constexpr std::size_t kNameCap = 64;
inline constexpr std::size_t kTextCap = 512;

// Size of the binary inventory block carried by Welcome, Inventory and the save file.
inline constexpr std::size_t kInventoryBlockSize = 309;

// Most cells one ChunkData may carry, and most home points one Slept may carry.
inline constexpr std::size_t kMaxChunkCells = 0x8000;
inline constexpr std::size_t kMaxSleptHomes = 16;

// Growable output buffer every writer appends to.
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Byte primitives
// ---------------------------------------------------------------------------

// Why a frame (or a datagram) could not be read. The detail byte is used by TooNew only
// (the version that was too new) and is 0 otherwise, so errors compare by value.
struct DecodeError {
  enum Tag : std::uint8_t { FrameTooBig, Truncated, TooNew, BadBody, TooLong, TooManyCells, NotDiscovery };

  Tag tag = Truncated;
  std::uint8_t detail = 0;

  constexpr DecodeError() = default;
  constexpr DecodeError(Tag t) : tag(t) {}  // NOLINT: implicit on purpose, return DecodeError::BadBody
  [[nodiscard]] static constexpr DecodeError too_new(std::uint8_t version) {
    DecodeError e(TooNew);
    e.detail = version;
    return e;
  }

  friend constexpr bool operator==(const DecodeError&, const DecodeError&) = default;
};

// A read cursor over borrowed bytes. Readers take bytes at `pos` and only ever move it
// forward; the bytes must outlive the cursor. `pos` may be set by the caller.
struct ByteCursor {
  std::span<const std::uint8_t> data;
  std::uint64_t pos = 0;

  constexpr ByteCursor() = default;
  constexpr explicit ByteCursor(std::span<const std::uint8_t> bytes, std::uint64_t start = 0)
      : data(bytes), pos(start) {}

  // Bytes between the position and the end (0 when the position is at or past the end).
  [[nodiscard]] constexpr std::uint64_t remaining() const {
    return pos >= data.size() ? 0 : data.size() - pos;
  }
  [[nodiscard]] constexpr bool at_end() const { return remaining() == 0; }
};

// Fixed-width little-endian readers: the value, or nullopt when fewer bytes than its
// width remain, in which case the position is unchanged.
[[nodiscard]] std::optional<std::uint8_t> read_u8(ByteCursor& cursor);
[[nodiscard]] std::optional<std::int16_t> read_i16(ByteCursor& cursor);
[[nodiscard]] std::optional<std::uint16_t> read_u16(ByteCursor& cursor);
[[nodiscard]] std::optional<std::int32_t> read_i32(ByteCursor& cursor);
[[nodiscard]] std::optional<std::uint32_t> read_u32(ByteCursor& cursor);
[[nodiscard]] std::optional<std::uint64_t> read_u64(ByteCursor& cursor);
// The float with the IEEE-754 bit pattern of the next four bytes (NaN payloads kept).
[[nodiscard]] std::optional<float> read_f32(ByteCursor& cursor);

// The next `count` bytes as a view into the cursor's data, or nullopt (position
// unchanged) when fewer remain.
[[nodiscard]] std::optional<std::span<const std::uint8_t>> read_raw(ByteCursor& cursor, std::uint64_t count);

// How a LEB128 varint of up to ten bytes ended.
enum class VarintEnd : std::uint8_t {
  Complete,    // a byte without the continuation bit ended it
  DataEnded,   // the bytes ran out inside it
  TenthExtra,  // the tenth byte has bits above its lowest one (continuation bit included)
};

// One LEB128 scan, for the readers that need its parts.
struct VarintScan {
  std::uint64_t value = 0;               // the bits folded in so far; a tenth byte gives only bit 63
  std::uint64_t length = 0;              // bytes taken
  VarintEnd end = VarintEnd::DataEnded;  // how it ended
  bool continues = false;                // the last byte taken has its continuation bit set
};

// The LEB128 varint at `at` in `bytes` (at most ten bytes), read without moving anything.
// The one varint reader: read_varint, the frame's length prefix and the save file's
// cells are all read through it.
[[nodiscard]] VarintScan scan_varint(std::span<const std::uint8_t> bytes, std::uint64_t at);

// A LEB128 varint of up to ten bytes; overlong forms are accepted. nullopt when the data
// ends inside the varint (the position then stays after the bytes taken) or when the
// tenth byte is anything but 0x00 or 0x01.
[[nodiscard]] std::optional<std::uint64_t> read_varint(ByteCursor& cursor);

// A varint length then that many UTF-8 bytes, checked in this order: missing length or
// too few bytes -> Truncated (position after the length prefix); length above `max` ->
// TooLong; not UTF-8 -> BadBody. TooLong and BadBody leave the string consumed.
// Nothing is allocated before the length has been checked against the bytes present.
[[nodiscard]] std::expected<std::string, DecodeError> read_string(ByteCursor& cursor, std::size_t max);

// Fixed-width little-endian writers; they append to `out` and cannot fail.
void write_u8(Bytes& out, std::uint8_t value);
void write_i16(Bytes& out, std::int16_t value);
void write_u16(Bytes& out, std::uint16_t value);
void write_i32(Bytes& out, std::int32_t value);
void write_u32(Bytes& out, std::uint32_t value);
void write_u64(Bytes& out, std::uint64_t value);
// Writes the float's bit pattern unchanged (NaN payloads kept).
void write_f32(Bytes& out, float value);

// Appends the shortest LEB128 form of `value` (1 to 10 bytes).
void write_varint(Bytes& out, std::uint64_t value);

// Appends the byte length as a varint, then the bytes: the wire form of every string.
void write_bytes(Bytes& out, std::string_view bytes);

// Appends `text` as a string cut to `max` bytes on a character boundary. Text that is not
// UTF-8 is repaired with U+FFFD first, so what is written is always valid UTF-8.
void write_capped(Bytes& out, std::string_view text, std::size_t max);

// write_capped with the 64-byte cap of names and passwords.
void write_name(Bytes& out, std::string_view text);

// ---------------------------------------------------------------------------
// The entity record
// ---------------------------------------------------------------------------

// The record byte of a kind: Player 0, Item 1, Arrow 2, Snowball 3, Minecart 4, Mob 10 + mob.
[[nodiscard]] std::uint8_t entity_kind_byte(EntityKind kind);

// The kind of a record byte, or nullopt for 5 to 9 and above 14.
[[nodiscard]] std::optional<EntityKind> entity_kind_from_byte(std::uint8_t byte);

// Why an entity record was refused. The save reader reports these as its own codes of
// the same names; the frame decoder turns every one of them into DecodeError::BadBody.
enum class EntityRecordError : std::uint8_t { Truncated, BadEntity, TooBig };

// Appends the entity record (id, kind, flags, pos, vel, yaw, pitch, hp, width, height,
// age, pickup_delay, hurt_ticks, ai_timer, [stack], [target], power, owner). Writing a
// record read_entity would refuse is a fault: a non-finite pos or vel, a stack with id or
// count 0, or a width or height that is not finite and above 0 ends the process.
void write_entity(Bytes& out, const Entity& entity);

// What read_entity does with a position or velocity that is not finite: the wire refuses
// it; the save reader takes it so that the opening of the world can move the entity to
// the spawn point instead of refusing the whole file.
enum class NonFiniteMotion : std::uint8_t { Refuse, Accept };

// Reads one entity record; the first failing field ends the read with its code (short
// data Truncated, a u32 varint of 2^32 or more TooBig, a bad kind byte or an empty stack
// BadEntity). Once the whole record is read, a non-finite pos or vel (unless `motion` is
// Accept) and a width/height that is not finite and above 0 are BadEntity. yaw, pitch,
// power and hp are taken as they are. Fields the record does not carry are zero or false.
[[nodiscard]] std::expected<Entity, EntityRecordError> read_entity(
    ByteCursor& cursor, NonFiniteMotion motion = NonFiniteMotion::Refuse);

// True when write_entity accepts the entity (the invariants listed there hold).
[[nodiscard]] bool entity_writable(const Entity& entity);

// ---------------------------------------------------------------------------
// The inventory block
// ---------------------------------------------------------------------------

// Appends the 309-byte block: selected, grid_size, a reserved 0, then 51 slots of
// (id, count, durability) as stored.
void write_inventory(Bytes& out, const Inventory& inventory);

// The inventory in the 309 bytes of `block`, with the read clamps: selected capped at 8,
// grid_size 3 when the byte is 3 or more and 2 otherwise, and a slot whose id or count is
// 0 made all zero. Shared by the frame decoder and the save reader.
[[nodiscard]] Inventory inventory_from_block(std::span<const std::uint8_t, kInventoryBlockSize> block);

// Takes the next 309 bytes through inventory_from_block; Truncated (position unchanged)
// when fewer remain.
[[nodiscard]] std::expected<Inventory, DecodeError> read_inventory(ByteCursor& cursor);

// An optional trailing name: the empty string when no byte remains or when the string
// fails to read in any way (the position may then have moved as read_string says).
[[nodiscard]] std::string read_opt_name(ByteCursor& cursor);

// One byte as eight booleans, bit 0 first; nullopt when no byte remains.
[[nodiscard]] std::optional<std::array<bool, 8>> read_flag_bits(ByteCursor& cursor);

// ---------------------------------------------------------------------------
// The message set
// ---------------------------------------------------------------------------

// One cell of a ChunkData: cell index y * 256 + z * 16 + x, block id, data nibble.
struct ChunkCell {
  std::uint32_t index = 0;
  std::uint8_t block = 0;
  std::uint8_t data = 0;

  friend bool operator==(const ChunkCell&, const ChunkCell&) = default;
};

// One home point of a Slept: the bed's cell. The world's home list keeps the owner too;
// on the wire only the cell travels.
struct HomeCell {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;

  friend bool operator==(const HomeCell&, const HomeCell&) = default;
};

// Visual effects carried by Fx. Every variant has the point `at` first; the wire form is
// the kind byte (the variant's position, 0 to 11), `at`, then the payload.
namespace fx {
struct Break { Vec3 at; std::uint8_t block = 0; friend bool operator==(const Break&, const Break&) = default; };
struct Place { Vec3 at; std::uint8_t block = 0; friend bool operator==(const Place&, const Place&) = default; };
struct Hurt { Vec3 at; std::int16_t amount = 0; friend bool operator==(const Hurt&, const Hurt&) = default; };
struct Death { Vec3 at; MobKind kind = MobKind::Pig; friend bool operator==(const Death&, const Death&) = default; };
struct Love { Vec3 at; friend bool operator==(const Love&, const Love&) = default; };
struct Flame { Vec3 at; friend bool operator==(const Flame&, const Flame&) = default; };
struct Splash { Vec3 at; friend bool operator==(const Splash&, const Splash&) = default; };
struct Dust { Vec3 at; bool hard = false; friend bool operator==(const Dust&, const Dust&) = default; };
struct Heal { Vec3 at; std::int16_t amount = 0; friend bool operator==(const Heal&, const Heal&) = default; };
struct Beacon { Vec3 at; friend bool operator==(const Beacon&, const Beacon&) = default; };
struct Zap { Vec3 at; friend bool operator==(const Zap&, const Zap&) = default; };
struct Chip {
  Vec3 at;
  std::uint8_t block = 0;
  std::uint8_t power = 0;
  friend bool operator==(const Chip&, const Chip&) = default;
};
}  // namespace fx

// The effect carried by Fx; the index of the alternative is the kind byte.
using FxEvent = std::variant<fx::Break, fx::Place, fx::Hurt, fx::Death, fx::Love, fx::Flame, fx::Splash,
                             fx::Dust, fx::Heal, fx::Beacon, fx::Zap, fx::Chip>;

// The point of any effect.
[[nodiscard]] Vec3 fx_at(const FxEvent& event);

// The variants of Message, one struct each. Every field named `id` is an entity id except
// in SetBlock and Place, where it is a block id.
namespace msg {
struct Hello {
  std::string name;
  std::string password;  // never printed
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct Welcome {
  std::uint32_t id = 0;
  std::uint64_t seed = 0;
  std::uint64_t time = 0;
  std::uint64_t day_length = 0;
  Vec3 spawn;
  Inventory inventory;
  std::uint32_t protocol = kProtocolVersion;  // version 2 and later; 1 when absent
  std::string name;                           // version 3 and later; empty when absent
  std::uint8_t perms = 255;                   // version 3 and later; 255 when absent
  std::int16_t spawn_ground = -32768;         // version 6; -32768 when absent or unknown
  friend bool operator==(const Welcome&, const Welcome&) = default;
};
struct ChunkData {
  std::int32_t cx = 0;
  std::int32_t cz = 0;
  std::vector<ChunkCell> cells;
  friend bool operator==(const ChunkData&, const ChunkData&) = default;
};
struct AddEntity {
  Entity entity;
  friend bool operator==(const AddEntity&, const AddEntity&) = default;
};
struct MoveEntity {
  std::uint32_t id = 0;
  Vec3 pos;
  Vec3 vel;
  float yaw = 0;
  float pitch = 0;
  std::int16_t hp = 0;
  bool on_ground = false;
  bool in_water = false;
  friend bool operator==(const MoveEntity&, const MoveEntity&) = default;
};
struct RemoveEntity {
  std::uint32_t id = 0;
  friend bool operator==(const RemoveEntity&, const RemoveEntity&) = default;
};
struct SetBlock {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  std::uint8_t id = 0;
  std::uint8_t data = 0;  // written masked with 0x0F
  friend bool operator==(const SetBlock&, const SetBlock&) = default;
};
struct Time {
  std::uint64_t time = 0;
  friend bool operator==(const Time&, const Time&) = default;
};
struct Inventory {
  brelk::Inventory inventory;
  friend bool operator==(const Inventory&, const Inventory&) = default;
};
struct Select {
  std::uint8_t slot = 0;
  friend bool operator==(const Select&, const Select&) = default;
};
struct MoveInv {
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  friend bool operator==(const MoveInv&, const MoveInv&) = default;
};
struct Craft {
  bool large = false;
  friend bool operator==(const Craft&, const Craft&) = default;
};
struct Dig {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  friend bool operator==(const Dig&, const Dig&) = default;
};
struct Place {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  std::uint8_t face = 0;
  std::uint8_t id = 0;
  std::uint8_t data = 0;  // written masked with 0x0F
  friend bool operator==(const Place&, const Place&) = default;
};
struct Use {
  std::uint8_t slot = 0;
  friend bool operator==(const Use&, const Use&) = default;
};
struct Drop {
  std::uint8_t slot = 0;
  bool all = false;
  friend bool operator==(const Drop&, const Drop&) = default;
};
struct Attack {
  std::uint32_t target = 0;
  friend bool operator==(const Attack&, const Attack&) = default;
};
struct Chat {
  std::uint32_t from = 0;  // 0 is the server
  std::string text;
  friend bool operator==(const Chat&, const Chat&) = default;
};
struct Join {
  std::uint32_t id = 0;
  std::string name;
  friend bool operator==(const Join&, const Join&) = default;
};
struct Bye {
  std::uint32_t id = 0;
  std::string name;
  friend bool operator==(const Bye&, const Bye&) = default;
};
struct Ping {
  std::uint64_t seq = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
  std::uint64_t seq = 0;
  friend bool operator==(const Pong&, const Pong&) = default;
};
struct Kick {
  std::string reason;
  friend bool operator==(const Kick&, const Kick&) = default;
};
struct Deny {
  std::string reason;
  friend bool operator==(const Deny&, const Deny&) = default;
};
struct Sleep {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  friend bool operator==(const Sleep&, const Sleep&) = default;
};
struct Slept {
  std::uint32_t id = 0;
  bool skipped = false;
  std::vector<HomeCell> homes;  // newest first, at most kMaxSleptHomes
  friend bool operator==(const Slept&, const Slept&) = default;
};
// A frame whose tag is 0 or above 29; never encoded.
struct Unknown {
  std::uint8_t tag = 0;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
struct Fx {
  FxEvent ev;
  friend bool operator==(const Fx&, const Fx&) = default;
};
struct Weather {
  std::uint8_t precip = 0;  // 0 clear, 1 rain, 2 snow, 3 automatic
  bool thunder = false;
  friend bool operator==(const Weather&, const Weather&) = default;
};
struct Chill {
  std::uint32_t id = 0;
  std::uint16_t ticks = 0;
  friend bool operator==(const Chill&, const Chill&) = default;
};
}  // namespace msg

// The protocol's one message type, for both directions, in declaration order. The wire
// tags are not the alternative indices past Slept: see message_tag.
using Message =
    std::variant<msg::Hello, msg::Welcome, msg::ChunkData, msg::AddEntity, msg::MoveEntity, msg::RemoveEntity,
                 msg::SetBlock, msg::Time, msg::Inventory, msg::Select, msg::MoveInv, msg::Craft, msg::Dig,
                 msg::Place, msg::Use, msg::Drop, msg::Attack, msg::Chat, msg::Join, msg::Bye, msg::Ping,
                 msg::Pong, msg::Kick, msg::Deny, msg::Sleep, msg::Slept, msg::Unknown, msg::Fx, msg::Weather,
                 msg::Chill>;

// The wire tag of a message (Hello 1 .. Slept 26, Fx 27, Weather 28, Chill 29), or nullopt
// for Unknown.
[[nodiscard]] std::optional<std::uint8_t> message_tag(const Message& message);

// The oldest protocol version that knows the message (1, or 2 for Sleep and Slept, 4 for
// Fx and Weather, 5 for Chill); nullopt for Unknown.
[[nodiscard]] std::optional<std::uint32_t> message_min_version(const Message& message);

// True when the frame of `message` differs between the protocol versions that know it
// (Hello and Welcome carry fields only later versions read). Every other message has the
// same frame for all of them, so a sender may share one frame among those versions.
[[nodiscard]] bool message_varies_by_version(const Message& message);

// ---------------------------------------------------------------------------
// Frame encoder
// ---------------------------------------------------------------------------

// The whole frame (varint body length, tag, fields) of `message` for a peer of protocol
// `version`, or nullopt when that version does not know the message (and always for
// Unknown). Any version is accepted: 0 is treated like 1 and versions above 6 like 6.
// Texts are cut to their caps and data nibbles masked. A message its decoder would refuse
// for a reason the encoder cannot repair (a non-finite MoveEntity/Fx position, an entity
// write_entity refuses, y outside 0..127, a face above 5, too many cells or homes, an Fx
// block of 96 or more or mob kind above 4, a precip above 3) is a fault.
[[nodiscard]] std::optional<Bytes> encode_message(const Message& message, std::uint32_t version);

// encode_message appended to `out`; returns false and leaves `out` unchanged when the
// version does not know the message. Reuses a per-thread scratch buffer for the body, so
// a warm sender allocates only when `out` grows.
bool append_frame(Bytes& out, const Message& message, std::uint32_t version);

// ---------------------------------------------------------------------------
// Frame decoder
// ---------------------------------------------------------------------------

// A connection's received bytes. Bytes before `pos` are consumed; the owner appends at the
// end and drops the consumed front with compact() when it sees fit.
struct RecvBuffer {
  Bytes bytes;
  std::uint64_t pos = 0;

  // Appends newly received bytes.
  void append(std::span<const std::uint8_t> received);
  // Drops the consumed bytes and sets `pos` to 0; the unconsumed bytes are kept in order.
  void compact();
  // Bytes not yet consumed.
  [[nodiscard]] std::uint64_t unread() const { return pos >= bytes.size() ? 0 : bytes.size() - pos; }
};

// Cuts and decodes the next frame. An empty optional means need-more: nothing was
// consumed. A message or an error other than FrameTooBig and the tenth-prefix-byte
// Truncated means the whole frame has been consumed (pos moved past it), so decoding can
// go on with the next frame. FrameTooBig is reported as soon as the length prefix passes
// kMaxFrame, before the body arrives. The bytes are never changed and never read past.
[[nodiscard]] std::expected<std::optional<Message>, DecodeError> decode_frame(RecvBuffer& buffer);

// Decodes one frame body (tag byte, then the fields); trailing bytes are ignored. An
// empty body is Truncated; tags 0 and 30 to 255 give Unknown.
[[nodiscard]] std::expected<Message, DecodeError> decode_body(std::span<const std::uint8_t> body);

// ---------------------------------------------------------------------------
// Diagnostic printing
// ---------------------------------------------------------------------------

// One-line diagnostic texts: the type or variant name with every field, nested types by
// the same rules ("Select { slot: 3 }", "Mob(Pig)", "TooNew(7)"). Floats print in a form
// that reads back to the same value; texts are quoted with quotes, backslashes and
// control characters escaped. Hello shows its name only, never the password.
[[nodiscard]] std::string debug_text(const Message& message);
[[nodiscard]] std::string debug_text(const FxEvent& event);
[[nodiscard]] std::string debug_text(const Entity& entity);
[[nodiscard]] std::string debug_text(EntityKind kind);
[[nodiscard]] std::string debug_text(MobKind kind);
[[nodiscard]] std::string debug_text(const Inventory& inventory);
[[nodiscard]] std::string debug_text(const Stack& stack);
[[nodiscard]] std::string debug_text(const Vec3& vec);
[[nodiscard]] std::string debug_text(DecodeError error);

// The quoted, escaped form of a text, as fields print it; for other components' texts
// (a JoinOutcome's) that follow the same rules.
[[nodiscard]] std::string debug_quoted(std::string_view text);

// The shortest decimal form of a float that reads back to the same value ("1.0", "-0.5",
// "NaN", "inf").
[[nodiscard]] std::string debug_float(float value);

// The text of a permission byte, "Perms(15)".
[[nodiscard]] std::string debug_perms(std::uint8_t perms);

}  // namespace brelk
