/*
 * Pins the wire format from the bottom up: varints and fixed-width numbers first, then strings,
 * entity and inventory records, and at last whole frames in both directions. Expected bytes are
 * written out by hand, so an encoder and a decoder that share a mistake cannot agree with each
 * other unnoticed. Small helpers assemble bodies and frames, and decoding goes either through a
 * RecvBuffer, which adds the length prefix and the read position, or straight through decode_body
 * when only field checks matter. Sample messages shared with the fuzz code feed the round trips,
 * where results are compared by re-encoding them.
 */
#include "engine/net.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "../fuzz/net_samples.h"

namespace brelk {
namespace {

// Takes ints so that hex literals, lengths and characters can stand in one list without casts. The
// cast keeps the low eight bits only, so a value above 255 would be cut silently.
Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs the writer on an empty buffer and hands the result back, which lets a body made of several
// write calls stand as one expression inside a case table.
template <typename F>
Bytes build(F&& fill) {
  Bytes out;
  fill(out);
  return out;
}

// For messages the given version knows. When there is no frame it records a failure but does not
// stop the test, and the caller goes on with empty bytes; tests that expect a refusal call
// encode_message themselves.
Bytes frame_of(const Message& m, std::uint32_t version = kProtocolVersion) {
  auto frame = encode_message(m, version);
  if (!frame) ADD_FAILURE() << "no frame for " << debug_text(m) << " at version " << version;
  return frame.value_or(Bytes{});
}

// Decodes a whole frame; the frame must be consumed exactly.
std::expected<Message, DecodeError> decode_whole(const Bytes& frame) {
  RecvBuffer buffer;
  buffer.bytes = frame;
  auto result = decode_frame(buffer);
  // The result has two layers: the outer one holds the decode error, the inner one is empty while
  // the frame still lacks bytes. They are told apart here because only the first is a fault of the
  // data.
  if (!result) return std::unexpected(result.error());
  // Need-more is turned into an error after the failure is recorded, so that callers which
  // dereference a successful result never meet an empty optional.
  if (!result->has_value()) {
    ADD_FAILURE() << "need-more for a whole frame";
    return std::unexpected(DecodeError::Truncated);
  }
  EXPECT_EQ(buffer.pos, frame.size());
  return std::move(**result);
}

// A body (tag then fields) behind its length prefix.
Bytes framed(const Bytes& body) {
  // The prefix counts the tag and the fields but not itself. It is written by the varint writer,
  // so bodies of 128 bytes or more get a prefix of two or more bytes.
  Bytes out;
  write_varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Float comparison cannot tell -0.0 from 0.0 and finds NaN unequal to itself. Comparing the bit
// pattern avoids both.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// ---------------------------------------------------------------------------
// Byte primitives
// ---------------------------------------------------------------------------

TEST(Varint, GoldenForms) {
  // Seven bits go into each byte, lowest group first, with the top bit set while more follow. 300
  // is 2 * 128 + 44, so it becomes 0x2C with the top bit set, 0xAC, and then 0x02. The largest
  // 64-bit value needs nine full bytes for 63 bits and a tenth for the last one.
  const struct {
    std::uint64_t value;
    Bytes form;
  } cases[] = {
      {0, bytes({0x00})},
      {127, bytes({0x7F})},
      {128, bytes({0x80, 0x01})},
      {300, bytes({0xAC, 0x02})},
      {0x100000, bytes({0x80, 0x80, 0x40})},
      {~0ull, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const auto& c : cases) {
    Bytes out;
    write_varint(out, c.value);
    EXPECT_EQ(out, c.form) << c.value;
    ByteCursor cursor(c.form);
    EXPECT_EQ(read_varint(cursor), c.value);
    EXPECT_EQ(cursor.pos, c.form.size());
  }
}

TEST(Varint, TenthByteAndCutOff) {
  const Bytes nine_ff = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  // Nine bytes already hold 63 bits, so the tenth may add only bit 63. 0x02 would be bit 64, and
  // 0x80, 0x81 and 0xFF ask for an eleventh byte.
  for (int tenth : {0x02, 0x81, 0x80, 0xFF}) {
    const Bytes data = concat({nine_ff, bytes({tenth})});
    ByteCursor cursor(data);
    EXPECT_EQ(read_varint(cursor), std::nullopt) << tenth;
  }
  const Bytes bit63 = concat({bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}), bytes({0x01})});
  ByteCursor high(bit63);
  EXPECT_EQ(read_varint(high), 1ull << 63);

  // Overlong zero is accepted.
  const Bytes overlong = bytes({0x80, 0x00});
  ByteCursor zero(overlong);
  EXPECT_EQ(read_varint(zero), 0u);

  // Cut off after continuation bytes: none, and the bytes that were there are taken.
  const Bytes cut = bytes({0x80, 0xFF});
  // The cursor ends at 2 although no value came back. The fixed-width readers behave differently
  // and stay where they were, so code that wants to retry a varint has to remember the position
  // itself.
  ByteCursor cursor(cut);
  EXPECT_EQ(read_varint(cursor), std::nullopt);
  EXPECT_EQ(cursor.pos, 2u);
}

TEST(FixedWidth, LittleEndianAndShortReadsKeepPosition) {
  Bytes out;
  write_i16(out, -2);
  write_u32(out, 0x01020304);
  write_u64(out, 0x1122334455667788ull);
  write_f32(out, 1.0f);
  // Every number is laid out lowest byte first: -2 is 0xFFFE and gives FE FF, and 1.0f is
  // 0x3F800000 and gives 00 00 80 3F. Together the four writes take 2 + 4 + 8 + 4 = 18 bytes.
  EXPECT_EQ(out, bytes({0xFE, 0xFF, 0x04, 0x03, 0x02, 0x01, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00,
                        0x00, 0x80, 0x3F}));
  ByteCursor c(out);
  EXPECT_EQ(read_i16(c), -2);
  EXPECT_EQ(read_u32(c), 0x01020304u);
  EXPECT_EQ(read_u64(c), 0x1122334455667788ull);
  const std::uint64_t before = c.pos;
  // The view is shortened under the cursor instead of starting a new one, so the earlier reads
  // stand. The cursor is at 14 with three bytes left, and the failed read must leave it there.
  c.data = c.data.first(out.size() - 1);  // one byte short of the float
  EXPECT_EQ(read_f32(c), std::nullopt);
  EXPECT_EQ(c.pos, before);
}

TEST(Strings, ReadOrderOfErrorsAndPositions) {
  // Declared 65 with 65 bytes present: TooLong, string consumed.
  const Bytes long_string = concat({bytes({65}), Bytes(65, 'a'), bytes({0x01})});
  // Position 66 is the one-byte prefix plus 65 characters. The extra 0x01 behind the string
  // belongs to the next field and must stay unread even though the string is refused.
  ByteCursor c1(long_string);
  EXPECT_EQ(read_string(c1, 64).error(), DecodeError::TooLong);
  EXPECT_EQ(c1.pos, 66u);

  // Declared more than remains: Truncated, position right after the prefix.
  const Bytes short_string = concat({bytes({0xAC, 0x02}), Bytes(10, 'a')});
  // The prefix AC 02 declares 300 bytes and ten follow. Only the prefix is taken, unlike the
  // too-long case above, where the whole string is there to be skipped.
  ByteCursor c2(short_string);
  EXPECT_EQ(read_string(c2, 512).error(), DecodeError::Truncated);
  EXPECT_EQ(c2.pos, 2u);

  // A huge declared length is refused before anything is sized by it.
  const Bytes huge = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'a'});
  // The declared length is 2^64 - 1, far above the cap too, yet Truncated wins: the bytes left are
  // checked before the cap. Adding this length to position 10 would wrap round to 9, so a bounds
  // check written as a sum would let it through.
  ByteCursor c3(huge);
  EXPECT_EQ(read_string(c3, 64).error(), DecodeError::Truncated);

  // Too long beats malformed: the cap is checked before the UTF-8.
  const Bytes long_bad = concat({bytes({65}), Bytes(65, 0xFF)});
  ByteCursor c4(long_bad);
  EXPECT_EQ(read_string(c4, 64).error(), DecodeError::TooLong);

  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte. The malformed
  // string is still consumed, which leaves the cursor at 3, on the field after it.
  const Bytes bad = bytes({2, 0xC3, 0x28});
  ByteCursor c5(bad);
  EXPECT_EQ(read_string(c5, 64).error(), DecodeError::BadBody);
  EXPECT_EQ(c5.pos, 3u);

  Bytes empty;
  write_bytes(empty, "");
  EXPECT_EQ(empty, bytes({0x00}));
  ByteCursor c6(empty);
  EXPECT_EQ(read_string(c6, 64), std::string());
}

TEST(Strings, CuttingAndRepair) {
  std::string chars;
  for (int i = 0; i < 30; ++i) chars += "砖";  // 3 bytes each
  Bytes out;
  write_name(out, chars);
  // Thirty characters of three bytes make 90, and a name may hold 64 bytes. The cut goes back to a
  // character boundary, so 21 whole characters, 63 bytes, are sent; cutting at 64 would leave a
  // broken sequence that the reader refuses.
  ASSERT_EQ(out[0], 63);
  EXPECT_EQ(std::string(out.begin() + 1, out.end()), chars.substr(0, 63));

  // The cap itself is allowed: 64 bytes pass uncut, and with the one-byte prefix the output is 65
  // bytes long.
  const std::string exact(64, 'x');
  out.clear();
  write_name(out, exact);
  EXPECT_EQ(out.size(), 65u);

  // Text that is not UTF-8 (from configuration or the console) is repaired, never sent raw.
  out.clear();
  // The literal is split after the escape because b is a hex digit and would otherwise be read as
  // part of it. The single bad byte is replaced by U+FFFD, which takes three bytes, so repair can
  // make a text longer.
  write_capped(out, "a\xFF" "b", kTextCap);
  ByteCursor c(out);
  EXPECT_EQ(read_string(c, kTextCap), std::string("a\xEF\xBF\xBD" "b"));
}

TEST(Floats, FinitenessTest) {
  // This pattern is one bit away from infinity, 0x7F800000. With the negative NaN below it shows
  // that the test must look at the exponent bits and not compare against a single NaN value.
  const float nan_payload = std::bit_cast<float>(0x7F800001u);
  const float negative_nan = std::bit_cast<float>(0xFFC00000u);
  EXPECT_TRUE(is_finite_f32(-0.0f));
  EXPECT_TRUE(is_finite_f32(std::numeric_limits<float>::max()));
  EXPECT_TRUE(is_finite_f32(std::numeric_limits<float>::denorm_min()));
  EXPECT_TRUE(is_finite_f32(-std::numeric_limits<float>::max()));
  EXPECT_FALSE(is_finite_f32(std::numeric_limits<float>::infinity()));
  EXPECT_FALSE(is_finite_f32(-std::numeric_limits<float>::infinity()));
  EXPECT_FALSE(is_finite_f32(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_FALSE(is_finite_f32(nan_payload));
  EXPECT_FALSE(is_finite_f32(negative_nan));
}

// ---------------------------------------------------------------------------
// Entity and inventory records
// ---------------------------------------------------------------------------

TEST(EntityRecord, GoldenBytes) {
  Entity e;
  e.id = 300;
  e.kind = EntityKind::of_mob(MobKind::Chicken);
  e.pos = {1.0f, 2.0f, -0.0f};
  e.vel = {0, 0, 0};
  e.yaw = 0.5f;
  e.pitch = 0;
  e.on_ground = true;
  e.hp = -2;
  e.width = 0.25f;
  e.height = 1.0f;
  // 128 is the first age that needs two varint bytes, which shows that the counters are varints
  // and not single bytes. The other three counters stay at one byte each.
  e.age = 128;
  e.pickup_delay = 1;
  e.hurt_ticks = 2;
  e.ai_timer = 3;
  e.stack = Stack{5, 2, 0x0102};
  e.power = 1.0f;
  e.owner = 7;
  e.love = 200;  // not carried
  Bytes out;
  write_entity(out, e);
  const Bytes expected = bytes({
      0xAC, 0x02,              // id 300
      13,                      // Mob(Chicken)
      0x05,                    // on_ground | stack
      0, 0, 0x80, 0x3F,        // pos.x 1.0
      0, 0, 0, 0x40,           // pos.y 2.0
      0, 0, 0, 0x80,           // pos.z -0.0
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // vel
      0, 0, 0, 0x3F,           // yaw 0.5
      0, 0, 0, 0,              // pitch
      0xFE, 0xFF,              // hp -2
      0, 0, 0x80, 0x3E,        // width 0.25
      0, 0, 0x80, 0x3F,        // height 1.0
      0x80, 0x01, 1, 2, 3,     // age, pickup_delay, hurt_ticks, ai_timer
      5, 0, 2, 0, 0x02, 0x01,  // stack
      0, 0, 0x80, 0x3F,        // power
      7,                       // owner
  });
  EXPECT_EQ(out, expected);

  ByteCursor c(out);
  auto back = read_entity(c);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(c.pos, out.size());
  EXPECT_EQ(back->kind, EntityKind::of_mob(MobKind::Chicken));
  // The whole-record comparison further down would accept a plain 0.0 here, so the sign of zero is
  // checked by its bits.
  EXPECT_EQ(bits(back->pos.z), bits(-0.0f));
  EXPECT_EQ(back->love, 0u);  // fields beyond the record come back zero
  // The record leaves this field out, so the source entity has to be cleared before the two can
  // compare equal.
  e.love = 0;
  EXPECT_EQ(*back, e);
}

TEST(EntityRecord, OptionalPartsAndKinds) {
  Entity e = samples::sample_item();
  e.stack.reset();
  Bytes plain;
  write_entity(plain, e);
  EXPECT_EQ(plain[2] & 0x0C, 0);
  e.stack = Stack{1, 1, 0};
  Bytes with_stack;
  write_entity(with_stack, e);
  // An optional part costs nothing when it is absent. A stack adds three 16-bit numbers, 6 bytes,
  // and a target adds three 32-bit coordinates, 12 bytes.
  EXPECT_EQ(with_stack.size(), plain.size() + 6);
  e.stack.reset();
  e.target = std::tuple{1, 2, 3};
  Bytes with_target;
  write_entity(with_target, e);
  EXPECT_EQ(with_target.size(), plain.size() + 12);

  // Going through all 256 bytes pins the gaps as well: 5 to 9 and everything above 14 are refused.
  // Each accepted kind must also map back to the byte it came from.
  for (int byte = 0; byte < 256; ++byte) {
    const auto kind = entity_kind_from_byte(static_cast<std::uint8_t>(byte));
    const bool valid = byte <= 4 || (byte >= 10 && byte <= 14);
    ASSERT_EQ(kind.has_value(), valid) << byte;
    if (valid) {
      EXPECT_EQ(entity_kind_byte(*kind), byte);
    }
  }
}

TEST(EntityRecord, ReadErrors) {
  const Entity good = samples::sample_sheep();  // has a target, no stack
  Bytes base;
  write_entity(base, good);
  // Offsets into the record of the sheep: id is 5 bytes (0xFFFFFFFF).
  const std::size_t kind_at = 5;
  // After the id come the kind and the flags (2), eight floats for position, velocity, yaw and
  // pitch (32) and hp (2), so width starts at 5 + 2 + 32 + 2 = 41 and height four bytes later.
  const std::size_t width_at = kind_at + 2 + 32 + 2;

  // Overwrites bytes in a fresh copy of the good record, so the length and every other field stay
  // valid and a refusal can come only from the bytes given.
  const auto with = [&](std::size_t at, std::initializer_list<int> values) {
    Bytes b = base;
    std::size_t i = at;
    for (int v : values) b[i++] = static_cast<std::uint8_t>(v);
    return b;
  };
  // The float is split by shifts, lowest byte first, so the patched bytes follow the wire order
  // whatever the byte order of the machine.
  const auto with_float = [&](std::size_t at, float f) {
    Bytes b = base;
    const auto u = bits(f);
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u >> (8 * i));
    return b;
  };
  Bytes item;
  write_entity(item, samples::sample_item());  // id 300: two bytes; stack present
  Bytes item_zero_count = item;
  // Stack follows id(2) kind flags pos vel yaw pitch(32) hp(2) size(8) age(3) delay hurt timer(3).
  const std::size_t stack_at = 2 + 2 + 32 + 2 + 8 + 3 + 3;
  // The stack begins at 52 and its id takes two bytes, so the count lies at 54 and 55. Both halves
  // are cleared so that the count is zero whatever the sample holds.
  item_zero_count[stack_at + 2] = 0;
  item_zero_count[stack_at + 3] = 0;

  Bytes age_too_big = base;  // id 5 bytes, then 4 + 32 + 2 + 8 bytes, then age (a 1-byte 0)
  const std::size_t age_at = width_at + 8;
  // The erase below removes a single byte, which is right only while the sample's age fits in one.
  // A sample with a larger age would shift everything after it, so this is checked first.
  ASSERT_EQ(age_too_big[age_at], 0);
  age_too_big.erase(age_too_big.begin() + static_cast<std::ptrdiff_t>(age_at));
  // Four empty groups and then 0x10 shifted by 28 bits make 2^32, the first value that does not
  // fit a 32-bit field. It is longer than the byte it replaces, hence erase and insert instead of
  // an overwrite.
  const Bytes big = bytes({0x80, 0x80, 0x80, 0x80, 0x10});
  age_too_big.insert(age_too_big.begin() + static_cast<std::ptrdiff_t>(age_at), big.begin(), big.end());

  // A case without an error must be read successfully: NaN angles and an infinite power pass,
  // while position, velocity and size must be finite. Offsets from the end rely on a one-byte
  // owner after four bytes of power. Cutting 10 bytes therefore removes those five and the last
  // five of the target's twelve.
  const struct {
    const char* name;
    Bytes record;
    std::optional<EntityRecordError> error;
  } cases[] = {
      {"good", base, std::nullopt},
      {"kind 5", with(kind_at, {5}), EntityRecordError::BadEntity},
      {"kind 15", with(kind_at, {15}), EntityRecordError::BadEntity},
      {"kind 9", with(kind_at, {9}), EntityRecordError::BadEntity},
      {"width 0", with_float(width_at, 0.0f), EntityRecordError::BadEntity},
      {"width negative", with_float(width_at, -1.0f), EntityRecordError::BadEntity},
      {"width inf", with_float(width_at, std::numeric_limits<float>::infinity()), EntityRecordError::BadEntity},
      {"height NaN", with_float(width_at + 4, std::numeric_limits<float>::quiet_NaN()),
       EntityRecordError::BadEntity},
      {"pos NaN", with_float(kind_at + 2, std::numeric_limits<float>::quiet_NaN()), EntityRecordError::BadEntity},
      {"vel -inf", with_float(kind_at + 2 + 20, -std::numeric_limits<float>::infinity()),
       EntityRecordError::BadEntity},
      {"yaw NaN accepted", with_float(kind_at + 2 + 24, std::numeric_limits<float>::quiet_NaN()), std::nullopt},
      {"power inf accepted", with_float(base.size() - 5, std::numeric_limits<float>::infinity()), std::nullopt},
      {"stack count 0", item_zero_count, EntityRecordError::BadEntity},
      {"age 2^32", age_too_big, EntityRecordError::TooBig},
      {"id 2^32", concat({bytes({0x80, 0x80, 0x80, 0x80, 0x10}), Bytes(base.begin() + 5, base.end())}),
       EntityRecordError::TooBig},
      {"cut after power", Bytes(base.begin(), base.end() - 1), EntityRecordError::Truncated},
      {"cut inside target", Bytes(base.begin(), base.end() - 10), EntityRecordError::Truncated},
      {"empty", Bytes{}, EntityRecordError::Truncated},
  };
  for (const auto& c : cases) {
    ByteCursor cursor(c.record);
    const auto result = read_entity(cursor);
    if (c.error) {
      // This has to stop the test, because asking a successful result for its error is undefined
      // behaviour.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result.has_value()) << c.name;
    }
  }
}

TEST(InventoryBlock, GoldenBytesAndClamps) {
  Inventory inventory;
  inventory.selected = 2;
  inventory.grid_size = 3;
  inventory.s[0] = Stack{1, 64, 0};
  inventory.s[50] = Stack{0x0102, 0x0304, 0x0506};
  Bytes out;
  write_inventory(out, inventory);
  ASSERT_EQ(out.size(), kInventoryBlockSize);
  Bytes expected(kInventoryBlockSize, 0);
  expected[0] = 2;
  expected[1] = 3;
  expected[3] = 1;
  expected[5] = 64;
  // The block is three header bytes and 51 slots of six bytes, 309 in all. Slot 50 is the last one
  // and starts at 303, so a slot count that is off by one shows up here.
  const std::size_t last = 3 + 6 * 50;
  for (int i = 0; i < 6; ++i) expected[last + static_cast<std::size_t>(i)] = bytes({2, 1, 4, 3, 6, 5})[static_cast<std::size_t>(i)];
  EXPECT_EQ(out, expected);

  // Header values out of range are clamped, not refused: selection 12 becomes 8, grid size 7
  // becomes 3 and, further down, 0 becomes 2. A slot with count 0 loses its id and durability and
  // comes back empty, whereas an entity record with such a stack is an error.
  Bytes odd = out;
  odd[0] = 12;
  odd[1] = 7;
  odd[2] = 99;  // reserved, ignored
  odd[3 + 6 * 4] = 5;  // slot 4: id 5, count 0, durability 9
  odd[3 + 6 * 4 + 4] = 9;
  ByteCursor c(odd);
  const auto read = read_inventory(c);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->selected, 8);
  EXPECT_EQ(read->grid_size, 3);
  EXPECT_EQ(read->s[4], Stack{});
  EXPECT_EQ(read->s[50], (Stack{0x0102, 0x0304, 0x0506}));

  odd[1] = 0;
  ByteCursor c2(odd);
  EXPECT_EQ(read_inventory(c2)->grid_size, 2);

  // One byte too few refuses the whole block before anything is taken, so the position stays at 0.
  const Bytes short_block(kInventoryBlockSize - 1, 0);
  ByteCursor c3(short_block);
  EXPECT_EQ(read_inventory(c3).error(), DecodeError::Truncated);
  EXPECT_EQ(c3.pos, 0u);
}

TEST(SmallReaders, OptNameAndFlagBits) {
  const Bytes none;
  // This reader has no error to report: a missing name and one over the cap both give an empty
  // string. Optional fields at the end of a message can therefore be absent without making it
  // invalid.
  ByteCursor at_end(none);
  EXPECT_EQ(read_opt_name(at_end), "");
  const Bytes declared_100 = concat({bytes({100}), Bytes(100, 'a')});
  ByteCursor long_name(declared_100);
  EXPECT_EQ(read_opt_name(long_name), "");
  // 0x81 has its lowest and highest bits set, so index 0 is the low bit and index 7 the high one.
  // The second read finds the buffer used up and gives nothing.
  const Bytes flags = bytes({0x81});
  ByteCursor f(flags);
  const auto b = read_flag_bits(f);
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE((*b)[0]);
  EXPECT_FALSE((*b)[1]);
  EXPECT_TRUE((*b)[7]);
  EXPECT_EQ(read_flag_bits(f), std::nullopt);
}

// ---------------------------------------------------------------------------
// Frame encoder
// ---------------------------------------------------------------------------

TEST(Encoder, GoldenFrames) {
  // The leading 0x09 counts one tag byte and eight bytes of sequence number.
  EXPECT_EQ(frame_of(msg::Ping{1}), bytes({0x09, 0x15, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(frame_of(msg::Select{3}), bytes({0x02, 0x0A, 0x03}));
  EXPECT_EQ(frame_of(msg::Hello{"abc", ""}, 3), bytes({0x06, 0x01, 0x03, 'a', 'b', 'c', 0x00}));
  // At version 2 the password is left out entirely, without even an empty string in its place, and
  // the length drops with it.
  EXPECT_EQ(frame_of(msg::Hello{"abc", "secret"}, 2), bytes({0x05, 0x01, 0x03, 'a', 'b', 'c'}));
  // Only the low four bits of the block data are sent, so 0x1F goes out as 0x0F. The decoder
  // refuses data above 15, so an unmasked value would make the frame unreadable.
  EXPECT_EQ(frame_of(msg::SetBlock{1, 2, 3, 4, 0x1F}),
            bytes({0x0F, 0x07, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0x0F}));
  EXPECT_EQ(frame_of(msg::Chill{5, 300}), bytes({0x04, 0x1D, 0x05, 0xAC, 0x02}));
  EXPECT_EQ(frame_of(msg::Fx{fx::Death{{1.0f, 0, 0}, MobKind::Zombie}}),
            bytes({0x0F, 0x1B, 3, 0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0, 4}));

  // 600 characters are cut to 512. The body is then 1 tag, 1 sender, 2 length and 512 text bytes,
  // 516 or 0x204, whose varint is 84 04.
  const Bytes chat = frame_of(msg::Chat{5, std::string(600, 'x')});
  ASSERT_EQ(chat.size(), 2u + 1 + 1 + 2 + 512);
  EXPECT_EQ(chat[0], 0x84);
  EXPECT_EQ(chat[1], 0x04);
  EXPECT_EQ(chat[2], 18);
  EXPECT_EQ(chat[3], 5);
  EXPECT_EQ(chat[4], 0x80);  // text length 512
  EXPECT_EQ(chat[5], 0x04);
}

TEST(Encoder, WelcomeAtEachVersion) {
  msg::Welcome w;
  w.id = 7;
  w.seed = 1;
  w.time = 2;
  w.day_length = 24000;
  w.spawn = {0.5f, 65.0f, 0.5f};
  w.protocol = 6;
  w.name = "a";
  w.perms = 15;
  w.spawn_ground = 0x1234;
  // 1 tag + 1 id + 24 + 12 + 309 inventory.
  const std::size_t fixed = 1 + 1 + 24 + 12 + kInventoryBlockSize;
  const Bytes v1 = frame_of(w, 1);
  const Bytes v2 = frame_of(w, 2);
  const Bytes v5 = frame_of(w, 5);
  const Bytes v6 = frame_of(w, 6);
  // The body is 347 bytes, more than one varint byte can say, so each of these frames has a
  // two-byte prefix. The slices below that start at 2 depend on it.
  EXPECT_EQ(v1.size(), 2 + fixed);
  EXPECT_EQ(Bytes(v2.end() - 4, v2.end()), bytes({6, 0, 0, 0}));
  EXPECT_EQ(v2.size(), 2 + fixed + 4);
  EXPECT_EQ(Bytes(v5.end() - 7, v5.end()), bytes({6, 0, 0, 0, 1, 'a', 15}));
  EXPECT_EQ(Bytes(v6.end() - 2, v6.end()), bytes({0x34, 0x12}));
  // Newer versions only add fields at the end. The prefixes are skipped because the lengths
  // differ, and what remains of version 6 is version 5 followed by the two bytes of the ground
  // height.
  EXPECT_EQ(Bytes(v6.begin() + 2, v6.end() - 2), Bytes(v5.begin() + 2, v5.end()));
  // Version numbers outside the known range are clamped for this message: 0 is encoded as version
  // 1, and 99 as the newest.
  EXPECT_EQ(frame_of(w, 0), v1);
  EXPECT_EQ(frame_of(w, 99), v6);

  const auto back = decode_whole(v1);
  ASSERT_TRUE(back.has_value());
  const auto& old = std::get<msg::Welcome>(*back);
  // The message was built with protocol 6, but version 1 does not carry that field, so the reader
  // reports 1. The other fields it lacks also get defaults, not the values that were set above.
  EXPECT_EQ(old.protocol, 1u);
  EXPECT_EQ(old.name, "");
  EXPECT_EQ(old.perms, 255);
  EXPECT_EQ(old.spawn_ground, -32768);
  const auto v5_back = std::get<msg::Welcome>(*decode_whole(v5));
  EXPECT_EQ(v5_back.name, "a");
  EXPECT_EQ(v5_back.perms, 15);
  EXPECT_EQ(v5_back.spawn_ground, -32768);
}

TEST(Encoder, VersionsThatKnowEachVariant) {
  const struct {
    Message message;
    std::uint32_t from;
  } cases[] = {
      {msg::Sleep{0, 64, 0}, 2}, {msg::Slept{1, false, {}}, 2}, {msg::Fx{fx::Zap{}}, 4},
      {msg::Weather{1, false}, 4}, {msg::Chill{1, 1}, 5},         {msg::Ping{1}, 0},
      {msg::Hello{"a", "b"}, 0},
  };
  for (const auto& c : cases) {
    // The list goes below the first version and far above the newest. An old peer must get no
    // frame for a message it does not know, and an unknown future version must still get every
    // message here.
    for (std::uint32_t version : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 0xFFFFFFFFu}) {
      EXPECT_EQ(encode_message(c.message, version).has_value(), version >= c.from)
          << debug_text(c.message) << " at " << version;
    }
  }
  for (std::uint32_t version : {0u, 1u, 6u, 7u}) {
    EXPECT_EQ(encode_message(msg::Unknown{42}, version), std::nullopt);
    // The two bytes stand for frames already queued. A refused append must leave them as they are,
    // with no half-written prefix or tag behind them.
    Bytes out = bytes({1, 2});
    EXPECT_FALSE(append_frame(out, msg::Unknown{42}, version));
    EXPECT_EQ(out, bytes({1, 2}));
  }
}

TEST(Encoder, AppendFrameMatchesEncodeMessage) {
  // The stream starts with a stray byte, so an append that cleared or overwrote what was there
  // would be noticed. Version 4 is old enough to refuse some messages, such as Chill, and both
  // functions must agree on those as well.
  Bytes stream = bytes({0xEE});
  Bytes expected = stream;
  for (const Message& m : samples::sample_messages()) {
    ASSERT_TRUE(append_frame(stream, m, 4) == encode_message(m, 4).has_value());
    if (auto frame = encode_message(m, 4)) expected.insert(expected.end(), frame->begin(), frame->end());
  }
  EXPECT_EQ(stream, expected);
}

// Senders share one frame among every version that knows a message unless it varies.
TEST(Encoder, OnlyHelloAndWelcomeVaryByVersion) {
  for (const Message& m : samples::sample_messages()) {
    SCOPED_TRACE(m.index());
    const bool varies = message_varies_by_version(m);
    EXPECT_EQ(varies, std::holds_alternative<msg::Hello>(m) || std::holds_alternative<msg::Welcome>(m));
    // Comparison starts at the first version that knows the message, since earlier ones have no
    // frame to compare.
    const std::uint32_t oldest = message_min_version(m).value_or(kProtocolVersion);
    const auto newest = encode_message(m, kProtocolVersion);
    ASSERT_TRUE(newest.has_value());
    bool differs = false;
    for (std::uint32_t version = oldest; version < kProtocolVersion; ++version) {
      const auto frame = encode_message(m, version);
      ASSERT_TRUE(frame.has_value()) << "v" << version;
      differs = differs || *frame != *newest;
    }
    // Checked both ways: a message that differs without saying so would reach old peers in the
    // wrong form, and one that claims to vary without doing so fails as well.
    EXPECT_EQ(differs, varies);
  }
}

TEST(EncoderDeathTest, RefusesRecordsItsDecoderWouldRefuse) {
  // Each dying statement runs in a child process. This style starts the test program afresh for it
  // instead of going on from a bare fork, and it must be set before the first death check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Entity e = samples::sample_item();
  e.pos.y = nan;
  EXPECT_DEATH((void)encode_message(msg::AddEntity{e}, 6), "entity record");
  // The entity is taken anew from the sample before each check, so that only one field is wrong at
  // a time and the earlier fault cannot cause the abort.
  e = samples::sample_item();
  e.stack = Stack{4, 0, 0};
  EXPECT_DEATH((void)encode_message(msg::AddEntity{e}, 6), "entity record");
  e = samples::sample_item();
  e.width = 0;
  Bytes out;
  EXPECT_DEATH(write_entity(out, e), "entity record");
  // Bad values from the caller abort the program, while a version that does not know a message
  // merely yields no frame. Callers therefore have to validate values before encoding and cannot
  // rely on the return value for it.
  EXPECT_DEATH((void)encode_message(msg::MoveEntity{1, {0, 0, 0}, {nan, 0, 0}}, 6), "MoveEntity");
  EXPECT_DEATH((void)encode_message(msg::SetBlock{0, 128, 0, 1, 0}, 6), "SetBlock");
  EXPECT_DEATH((void)encode_message(msg::Fx{fx::Break{{0, 0, 0}, 96}}, 6), "block id");
  EXPECT_DEATH((void)encode_message(msg::Slept{1, false, std::vector<HomeCell>(17)}, 6), "homes");
}

// ---------------------------------------------------------------------------
// Frame decoder
// ---------------------------------------------------------------------------

TEST(Decoder, Framing) {
  // Errors in the prefix leave the position at 0, errors in the body consume the frame. The limit
  // is 0x100000 bytes, and three 0xFF are refused although the prefix is unfinished, because they
  // already add up to 2097151. SetBlock with y 128 ends at 16: one prefix byte and a body of 15.
  const struct {
    const char* name;
    Bytes data;
    std::optional<DecodeError> error;  // nullopt with need_more false: a message
    bool need_more;
    std::uint64_t pos_after;
  } cases[] = {
      {"empty buffer", {}, std::nullopt, true, 0},
      {"prefix continues", bytes({0x85}), std::nullopt, true, 0},
      {"empty frame", bytes({0x00}), DecodeError::Truncated, false, 1},
      {"largest body waits", bytes({0x80, 0x80, 0x40}), std::nullopt, true, 0},
      {"one above the limit", bytes({0x81, 0x80, 0x40}), DecodeError::FrameTooBig, false, 0},
      {"three 0xFF", bytes({0xFF, 0xFF, 0xFF}), DecodeError::FrameTooBig, false, 0},
      {"tenth prefix byte last", bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}), std::nullopt,
       true, 0},
      {"tenth prefix byte then more",
       bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), DecodeError::Truncated, false, 0},
      {"tenth prefix byte sets bit 63",
       bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), DecodeError::FrameTooBig, false, 0},
      {"overlong prefix", bytes({0x82, 0x00, 0x0A, 0x03}), std::nullopt, false, 4},
      {"body not yet complete", bytes({0x03, 0x0B, 0x01}), std::nullopt, true, 0},
      {"SetBlock y 128 consumed", framed(bytes({7, 0, 0, 0, 0, 128, 0, 0, 0, 0, 0, 0, 0, 1, 0})),
       DecodeError::BadBody, false, 16},
      {"Dig body of 9 bytes", framed(bytes({13, 0, 0, 0, 0, 1, 0, 0, 0})), DecodeError::Truncated, false, 10},
  };
  for (const auto& c : cases) {
    RecvBuffer buffer;
    buffer.bytes = c.data;
    const auto result = decode_frame(buffer);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
      // Errors that leave the position unmoved repeat.
      if (c.pos_after == 0) {
        EXPECT_EQ(decode_frame(buffer).error(), *c.error) << c.name;
      }
    } else {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << debug_text(result.error());
      EXPECT_EQ(result->has_value(), !c.need_more) << c.name;
    }
    EXPECT_EQ(buffer.pos, c.pos_after) << c.name;
  }
  // The largest body is accepted once it is all there.
  RecvBuffer largest;
  // Three prefix bytes, then a tag and a slot, and padding up to exactly kMaxFrame bytes of body.
  // The padding is ignored like other bytes behind the last field.
  largest.bytes = concat({bytes({0x80, 0x80, 0x40, 10, 3}), Bytes(kMaxFrame - 2, 0)});
  const auto select = decode_frame(largest);
  ASSERT_TRUE(select.has_value() && select->has_value());
  EXPECT_EQ(std::get<msg::Select>(**select).slot, 3);
  EXPECT_EQ(largest.pos, largest.bytes.size());
}

TEST(Decoder, TwoFramesUnknownTagsAndTrailingBytes) {
  RecvBuffer buffer;
  // Five frames lie back to back: a Ping of ten bytes, a Select with two bytes too many, and three
  // with tags the decoder has no message for. The length prefix says where each ends, so none of
  // them puts the next out of step.
  buffer.bytes = concat({frame_of(msg::Ping{7}), framed(bytes({10, 3, 0xAA, 0xBB})), bytes({0x01, 0x00}),
                         bytes({0x02, 30, 9}), bytes({0x01, 200})});
  auto first = decode_frame(buffer);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(std::get<msg::Ping>(**first).seq, 7u);
  EXPECT_EQ(buffer.pos, 10u);
  auto second = decode_frame(buffer);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ(std::get<msg::Select>(**second).slot, 3);  // two extra bytes ignored
  for (int tag : {0, 30, 200}) {
    auto unknown = decode_frame(buffer);
    ASSERT_TRUE(unknown && unknown->has_value());
    EXPECT_EQ(std::get<msg::Unknown>(**unknown).tag, tag);
  }
  EXPECT_EQ(buffer.pos, buffer.bytes.size());
  EXPECT_FALSE(decode_frame(buffer)->has_value());

  // Compacting drops what has been read and moves the position back to the start; as everything
  // was read, nothing remains.
  buffer.compact();
  EXPECT_EQ(buffer.pos, 0u);
  EXPECT_TRUE(buffer.bytes.empty());
}

TEST(Decoder, FieldCheckBoundaries) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Lays out a tag and three 32-bit coordinates, with x and z fixed at 1 and 2. Only the height
  // and the bytes after it vary, since x and z have no range to test.
  const auto cell = [](int tag, std::int32_t y, std::initializer_list<int> rest) {
    return build([&](Bytes& b) {
      b.push_back(static_cast<std::uint8_t>(tag));
      write_i32(b, 1);
      write_i32(b, y);
      write_i32(b, 2);
      for (int v : rest) b.push_back(static_cast<std::uint8_t>(v));
    });
  };
  // Writes the first cell in full and then only zero bytes, which read as further cells of three
  // bytes each. A count of 10 with 27 extra bytes gives the 30 needed; with 26 it is 29, and the
  // count is refused. The count is separate from the bytes so that the two can disagree.
  const auto chunk = [](std::uint64_t count, std::size_t cell_bytes, std::uint64_t index, int data) {
    return build([&](Bytes& b) {
      b.push_back(3);
      write_i32(b, 0);
      write_i32(b, 0);
      write_varint(b, count);
      if (count > 0) {
        write_varint(b, index);
        b.push_back(1);
        b.push_back(static_cast<std::uint8_t>(data));
      }
      b.resize(b.size() + cell_bytes, 0);
    });
  };
  // Eight floats follow the id: position, velocity, yaw and pitch. Height and yaw are the two that
  // vary because a coordinate must be finite while an angle may be NaN.
  const auto move = [](float y, float yaw) {
    return build([&](Bytes& b) {
      b.push_back(5);
      write_varint(b, 1);
      for (float f : {0.0f, y, 0.0f, 0.0f, 0.0f, 0.0f, yaw, 0.0f}) write_f32(b, f);
      write_i16(b, 20);
      b.push_back(0xFD);  // bits 2..7 ignored
    });
  };
  const auto fx = [](int kind, std::initializer_list<int> payload, float x = 1.0f) {
    return build([&](Bytes& b) {
      b.push_back(27);
      b.push_back(static_cast<std::uint8_t>(kind));
      write_f32(b, x);
      write_f32(b, 2);
      write_f32(b, 3);
      for (int v : payload) b.push_back(static_cast<std::uint8_t>(v));
    });
  };
  // A home takes 12 bytes. Sizes are passed in bytes, so that two homes can be declared with 23
  // bytes present, one short of what they need.
  const auto slept = [](std::uint64_t count, std::size_t home_bytes) {
    return build([&](Bytes& b) {
      b.push_back(26);
      write_varint(b, 1);
      b.push_back(1);
      write_varint(b, count);
      b.resize(b.size() + home_bytes, 0);
    });
  };
  // Without a password length not even an empty string is written, as in an old Hello. A length of
  // 0 would still write its prefix byte.
  const auto hello = [](std::size_t name_length, std::optional<std::size_t> password_length) {
    return build([&](Bytes& b) {
      b.push_back(1);
      write_varint(b, name_length);
      b.resize(b.size() + name_length, 'n');
      if (password_length) {
        write_varint(b, *password_length);
        b.resize(b.size() + *password_length, 'p');
      }
    });
  };
  const auto vu = [](int tag, std::uint64_t value) {
    return build([&](Bytes& b) {
      b.push_back(static_cast<std::uint8_t>(tag));
      write_varint(b, value);
    });
  };

  // Bodies go in without a prefix, so only field checks can fail. Missing bytes give Truncated,
  // values out of range BadBody, impossible counts TooManyCells and long strings TooLong. Two
  // cases differ: an entity record cut short inside AddEntity is BadBody, and a Hello password
  // over the cap is no error.
  const struct {
    const char* name;
    Bytes body;
    std::optional<DecodeError> error;
  } cases[] = {
      {"SetBlock y 127", cell(7, 127, {1, 15}), std::nullopt},
      {"SetBlock y 128", cell(7, 128, {1, 0}), DecodeError::BadBody},
      {"SetBlock y -1", cell(7, -1, {1, 0}), DecodeError::BadBody},
      {"SetBlock data 16", cell(7, 0, {1, 16}), DecodeError::BadBody},
      {"SetBlock cut", cell(7, 0, {1}), DecodeError::Truncated},
      {"Dig y 128", cell(13, 128, {}), DecodeError::BadBody},
      {"Sleep y -1", cell(25, -1, {}), DecodeError::BadBody},
      {"Sleep y 0", cell(25, 0, {}), std::nullopt},
      {"Place face 5 data 15", cell(14, 10, {5, 1, 15}), std::nullopt},
      {"Place face 6", cell(14, 10, {6, 1, 0}), DecodeError::BadBody},
      {"Place data 16", cell(14, 10, {0, 1, 16}), DecodeError::BadBody},
      {"MoveInv 50", bytes({11, 50, 0}), std::nullopt},
      {"MoveInv a 51", bytes({11, 51, 0}), DecodeError::BadBody},
      {"MoveInv b 51", bytes({11, 0, 51}), DecodeError::BadBody},
      {"ChunkData 0 cells", chunk(0, 0, 0, 0), std::nullopt},
      {"ChunkData index 32767", chunk(1, 0, 32767, 15), std::nullopt},
      {"ChunkData index 32768", chunk(1, 0, 32768, 0), DecodeError::BadBody},
      {"ChunkData index 2^32", chunk(1, 0, 1ull << 32, 0), DecodeError::BadBody},
      {"ChunkData data 16", chunk(1, 0, 5, 16), DecodeError::BadBody},
      {"ChunkData 32769 cells present", chunk(32769, 3 * 32769, 0, 0), DecodeError::TooManyCells},
      {"ChunkData 10 cells, 29 bytes", chunk(10, 26, 0, 0), DecodeError::TooManyCells},
      {"ChunkData 10 cells, 30 bytes", chunk(10, 27, 0, 0), std::nullopt},
      {"ChunkData huge count", chunk(1ull << 60, 0, 0, 0), DecodeError::TooManyCells},
      {"Slept 16 homes", slept(16, 16 * 12), std::nullopt},
      {"Slept 17 homes", slept(17, 17 * 12), DecodeError::TooManyCells},
      {"Slept 2 homes, 23 bytes", slept(2, 23), DecodeError::TooManyCells},
      {"Fx kind 11", fx(11, {95, 7}), std::nullopt},
      {"Fx kind 12", fx(12, {}), DecodeError::BadBody},
      {"Fx Break block 96", fx(0, {96}), DecodeError::BadBody},
      {"Fx Chip block 96", fx(11, {96, 0}), DecodeError::BadBody},
      {"Fx Death kind 4", fx(3, {4}), std::nullopt},
      {"Fx Death kind 5", fx(3, {5}), DecodeError::BadBody},
      {"Fx at NaN", fx(4, {}, nan), DecodeError::BadBody},
      {"Fx Dust cut", fx(7, {}), DecodeError::Truncated},
      {"Weather precip 3", bytes({28, 3, 1}), std::nullopt},
      {"Weather precip 4", bytes({28, 4, 0}), DecodeError::BadBody},
      {"MoveEntity NaN yaw", move(64, nan), std::nullopt},
      {"MoveEntity NaN y", move(nan, 0), DecodeError::BadBody},
      {"MoveEntity inf y", move(std::numeric_limits<float>::infinity(), 0), DecodeError::BadBody},
      {"MoveEntity no flags", build([&](Bytes& b) { b = move(0, 0), b.pop_back(); }), DecodeError::Truncated},
      {"RemoveEntity 2^32-1", vu(6, 0xFFFFFFFFu), std::nullopt},
      {"RemoveEntity 2^32", vu(6, 1ull << 32), DecodeError::BadBody},
      {"Attack no varint", bytes({17, 0x80}), DecodeError::Truncated},
      {"Chill 2^32 id", concat({vu(29, 1ull << 32), bytes({0})}), DecodeError::BadBody},
      {"Hello name 64", hello(64, std::nullopt), std::nullopt},
      {"Hello name 65", hello(65, std::nullopt), DecodeError::TooLong},
      {"Hello name 70 and password", hello(70, 3), DecodeError::TooLong},
      {"Hello password 70", hello(3, 70), std::nullopt},
      {"Hello name cut", bytes({1, 5, 'a'}), DecodeError::Truncated},
      {"Chat text 512", build([](Bytes& b) { b.push_back(18), write_varint(b, 1), write_bytes(b, std::string(512, 'x')); }),
       std::nullopt},
      {"Chat text 513", build([](Bytes& b) { b.push_back(18), write_varint(b, 1), write_bytes(b, std::string(513, 'x')); }),
       DecodeError::TooLong},
      {"Chat bad UTF-8", bytes({18, 1, 2, 0xC3, 0x28}), DecodeError::BadBody},
      {"Kick reason 513", build([](Bytes& b) { b.push_back(23), write_bytes(b, std::string(513, 'x')); }),
       DecodeError::TooLong},
      {"Join name 65", build([](Bytes& b) { b.push_back(19), write_varint(b, 1), write_bytes(b, std::string(65, 'x')); }),
       DecodeError::TooLong},
      {"AddEntity truncated record", bytes({4, 1, 0}), DecodeError::BadBody},
      {"AddEntity bad kind", bytes({4, 1, 7}), DecodeError::BadBody},
      {"Inventory 308 bytes", concat({bytes({9}), Bytes(308, 0)}), DecodeError::Truncated},
      {"Welcome cut in inventory", concat({bytes({2, 1}), Bytes(24 + 12 + 100, 0)}), DecodeError::Truncated},
      {"Drop 3 all", bytes({16, 3, 2}), std::nullopt},
      {"Craft cut", bytes({12}), DecodeError::Truncated},
  };
  for (const auto& c : cases) {
    const auto result = decode_body(c.body);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name << " decoded as " << debug_text(*result);
      EXPECT_EQ(result.error(), *c.error) << c.name << ": " << debug_text(result.error());
    } else {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << debug_text(result.error());
    }
  }
}

TEST(Decoder, DefaultsAndCaps) {
  const auto body = [](std::initializer_list<int> b) { return decode_body(bytes(b)); };
  const auto drop = body({16, 3, 2});
  EXPECT_EQ(std::get<msg::Drop>(*drop), (msg::Drop{3, true}));

  // Ticks are held in 16 bits and stop at 65535. Plain truncation would turn 70000 into 4464, a
  // much shorter chill than was sent.
  const auto chill = decode_body(build([](Bytes& b) { b.push_back(29), write_varint(b, 5), write_varint(b, 70000); }));
  EXPECT_EQ(std::get<msg::Chill>(*chill).ticks, 65535);
  const auto huge_chill = decode_body(build([](Bytes& b) { b.push_back(29), write_varint(b, 5), write_varint(b, ~0ull); }));
  EXPECT_EQ(std::get<msg::Chill>(*huge_chill).ticks, 65535);

  const auto death = body({27, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4});
  EXPECT_EQ(std::get<fx::Death>(std::get<msg::Fx>(*death).ev).kind, MobKind::Zombie);

  // A v2 Hello has no password; a password that fails to read is empty, not an error.
  const auto v2 = decode_whole(frame_of(msg::Hello{"abc", "pw"}, 2));
  EXPECT_EQ(std::get<msg::Hello>(*v2), (msg::Hello{"abc", ""}));
  // The two failures differ: here the bytes are present but not UTF-8, below nine are declared and
  // one is there. The name was read before either, so it is kept.
  const auto bad_password = body({1, 1, 'a', 2, 0xC3, 0x28});
  EXPECT_EQ(std::get<msg::Hello>(*bad_password), (msg::Hello{"a", ""}));
  const auto cut_password = body({1, 1, 'a', 9, 'p'});
  EXPECT_EQ(std::get<msg::Hello>(*cut_password), (msg::Hello{"a", ""}));

  // Welcome with a malformed name still decodes, with the defaults after it.
  const Bytes v2_frame = frame_of(msg::Welcome{}, 2);
  // The old prefix has to go because the body grows by a byte; framed() writes a new one. The
  // version 2 body ends right after the protocol number, so the added byte is taken as the start
  // of the name.
  Bytes welcome_body(v2_frame.begin() + 2, v2_frame.end());  // after the two-byte prefix
  welcome_body.push_back(0x05);                              // a name declaring 5 bytes, none there
  const auto decoded = decode_whole(framed(welcome_body));
  ASSERT_TRUE(decoded.has_value()) << debug_text(decoded.error());
  const auto w = std::get<msg::Welcome>(*decoded);
  EXPECT_EQ(w.protocol, kProtocolVersion);
  EXPECT_EQ(w.name, "");
  EXPECT_EQ(w.perms, 255);
}

// Every variant survives a round trip at the newest version, compared by its encoding so
// floats compare by bit pattern (NaN angles, -0.0 included).
TEST(RoundTrip, EveryVariantAtEveryVersion) {
  const auto samples = samples::sample_messages();
  // Marks which alternatives of the variant the samples cover, so that a message type added
  // without a sample is reported instead of going untested.
  std::vector<bool> seen(std::variant_size_v<Message>, false);
  for (const Message& m : samples) {
    seen[m.index()] = true;
    const Bytes frame = frame_of(m);
    const auto back = decode_whole(frame);
    ASSERT_TRUE(back.has_value()) << debug_text(m) << ": " << debug_text(back.error());
    EXPECT_EQ(back->index(), m.index());
    EXPECT_EQ(frame_of(*back), frame) << debug_text(m);
    // Older versions decode too, with defaults in place of what they leave out.
    for (std::uint32_t version = 1; version < kProtocolVersion; ++version) {
      if (auto old = encode_message(m, version)) {
        const auto old_back = decode_whole(*old);
        EXPECT_TRUE(old_back.has_value()) << debug_text(m) << " at " << version;
      }
    }
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (i != 26) {
      EXPECT_TRUE(seen[i]) << "no sample for variant " << i;
    }
  }

  // What the encoder repairs comes back repaired.
  const auto cut = decode_whole(frame_of(msg::Chat{1, std::string(600, 'x')}));
  EXPECT_EQ(std::get<msg::Chat>(*cut).text.size(), 512u);
  // Only the low four bits survive, so 0x3F comes back as 0x0F.
  const auto masked = decode_whole(frame_of(msg::Place{0, 0, 0, 0, 1, 0x3F}));
  EXPECT_EQ(std::get<msg::Place>(*masked).data, 0x0F);
  const auto sheep = samples::sample_sheep();
  const auto entity = std::get<msg::AddEntity>(*decode_whole(frame_of(msg::AddEntity{sheep}))).entity;
  EXPECT_EQ(bits(entity.yaw), bits(sheep.yaw));
  EXPECT_EQ(bits(entity.pitch), bits(-0.0f));
  EXPECT_EQ(entity.target, sheep.target);
}

TEST(RoundTrip, ByteAtATimeMatchesWholeStream) {
  Bytes stream;
  std::size_t frames = 0;
  for (const Message& m : samples::sample_messages()) {
    // Not every version knows every message, so the frames really written are counted, for the
    // check at the end.
    for (std::uint32_t version : {1u, 3u, 6u}) frames += append_frame(stream, m, version) ? 1 : 0;
  }
  // Takes messages until the decoder asks for more. The failing checks inside leave only this
  // lambda, so the caller goes on and its own comparisons have to catch the loss.
  const auto drain = [](RecvBuffer& buffer, std::vector<Bytes>& out) {
    for (;;) {
      const std::uint64_t before = buffer.pos;
      auto result = decode_frame(buffer);
      ASSERT_TRUE(result.has_value()) << debug_text(result.error());
      if (!result->has_value()) {
        // An incomplete frame must not move the position, or its first bytes would be missing when
        // the rest arrives.
        ASSERT_EQ(buffer.pos, before);
        return;
      }
      // Each message is encoded again at the newest version, which gives a form that compares
      // exactly even with NaN in it. Frames from old versions carry their defaults into it.
      out.push_back(frame_of(**result));
    }
  };
  std::vector<Bytes> whole;
  RecvBuffer all;
  all.bytes = stream;
  drain(all, whole);
  EXPECT_EQ(all.pos, stream.size());

  std::vector<Bytes> trickled;
  RecvBuffer buffer;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    buffer.append(std::span(stream).subspan(i, 1));
    drain(buffer, trickled);
    // Compaction goes by the byte index and not by frame ends, so it can also happen with part of
    // a frame unread. That part must survive the move for the two lists to match.
    if (i % 97 == 0) buffer.compact();
  }
  EXPECT_EQ(buffer.unread(), 0u);
  EXPECT_EQ(trickled, whole);
  // Equal lists alone would not show a frame lost in both runs, so the number is held against what
  // was written.
  EXPECT_EQ(whole.size(), frames);
}

// ---------------------------------------------------------------------------
// Diagnostic printing
// ---------------------------------------------------------------------------

TEST(DebugText, Forms) {
  EXPECT_EQ(debug_text(DecodeError::TooLong), "TooLong");
  EXPECT_EQ(debug_text(DecodeError::too_new(7)), "TooNew(7)");
  EXPECT_EQ(debug_text(EntityKind::of_mob(MobKind::Pig)), "Mob(Pig)");
  EXPECT_EQ(debug_text(Message{msg::Select{3}}), "Select { slot: 3 }");
  EXPECT_EQ(debug_perms(15), "Perms(15)");
  EXPECT_EQ(debug_text(Message{msg::Unknown{42}}), "Unknown { tag: 42 }");
  // The text holds a quoted word, a backslash, a newline and a control character. Each is escaped
  // in the output, so a chat line cannot break or forge a line where it is printed, while the
  // Chinese character stays readable.
  EXPECT_EQ(debug_text(Message{msg::Chat{0, "说\"hi\"\\\n\x01"}}),
            "Chat { from: 0, text: \"说\\\"hi\\\"\\\\\\n\\u{1}\" }");
  // Whole numbers keep a decimal, and 0.1f is printed with the fewest digits that still name it,
  // not as 0.100000001.
  EXPECT_EQ(debug_text(Message{msg::Fx{fx::Chip{{1.0f, -0.5f, 0.1f}, 2, 3}}}),
            "Fx { ev: Chip { at: Vec3 { x: 1.0, y: -0.5, z: 0.1 }, block: 2, power: 3 } }");
  EXPECT_EQ(debug_text(Message{msg::Slept{1, true, {{1, -2, 3}}}}),
            "Slept { id: 1, skipped: true, homes: [(1, -2, 3)] }");
  EXPECT_EQ(debug_float(std::numeric_limits<float>::quiet_NaN()), "NaN");
  EXPECT_EQ(debug_float(-0.0f), "-0.0");
  EXPECT_EQ(debug_float(-std::numeric_limits<float>::infinity()), "-inf");
  // Floats read back to the same value.
  for (float f : {0.1f, 1.0f / 3.0f, 16777217.0f, 1e-40f, 3.4e38f}) {
    // The values are hard ones: a third has no finite binary form, 16777217 already rounds to
    // 16777216 as a float, 1e-40 is subnormal and 3.4e38 lies close to the largest float. Too few
    // digits would change at least one of them.
    EXPECT_EQ(std::strtof(debug_float(f).c_str(), nullptr), f) << debug_float(f);
  }
}

TEST(DebugText, EntityStackAndHelloPassword) {
  Entity e;
  e.width = 1;
  e.height = 1;
  const std::string without = debug_text(e);
  EXPECT_NE(without.find("stack: None"), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, so this checks the
  // beginning of the text. The next check includes the closing brace, which pins the last field.
  EXPECT_EQ(without.rfind("Entity { id: 0, kind: Player, pos: Vec3 { x: 0.0, y: 0.0, z: 0.0 }", 0), 0u);
  EXPECT_NE(without.find("wool_timer: 0 }"), std::string::npos);
  e.stack = Stack{1, 2, 0};
  EXPECT_NE(debug_text(e).find("stack: Some(Stack { id: 1, count: 2, durability: 0 })"), std::string::npos);

  const std::string hello = debug_text(Message{msg::Hello{"abc", "hunter2"}});
  // The password is left out without a trace, not even a masked field, so printing a Hello for
  // diagnosis does not reveal it.
  EXPECT_EQ(hello, "Hello { name: \"abc\" }");
  EXPECT_EQ(hello.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace brelk
