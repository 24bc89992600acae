/*
 * Checks saving and opening worlds at three levels: the byte formats, the save and open calls on
 * an in-process ServerApp, and the running server binary. Expected files are built with File and
 * sealed with reference_fnv, so encode_save and decode_save are compared with bytes they did not
 * produce themselves. The damaged files from refusals() are used twice, first against decode_save
 * and later against the binary's exit code and message. The tests around SaveImage and
 * BackgroundSaver fix which of two competing saves ends up on disk. The tests at the end start
 * real server processes, stop or kill them, and read the files left behind, partly through
 * parse_independently.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/number.h"
#include "engine/admin.h"
#include "base/text.h"
#include "engine/light.h"
#include "engine/net.h"
#include "engine/room.h"
#include "engine/server.h"
#include "engine/serverapp.h"
#include "engine/world.h"
#include "platform/durable_file.h"
#include "support/server_process.h"
#include "support/test_client.h"
#include "support/timing.h"

namespace brelk {
namespace {

namespace fs = std::filesystem;
using testing::FinishedRun;
using testing::ServerOptions;
using testing::ServerProcess;
using testing::TempDir;

// 64-bit FNV-1a over bytes[from, to): xor in the byte first, then multiply, with wrap-around at 64
// bits. The end is clamped to the buffer, so the default covers everything. The save format hashes
// from byte 0, while the stops format leaves out its first five bytes and the stored checksum.
std::uint64_t reference_fnv(const Bytes& bytes, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = from; i < std::min(to, bytes.size()); ++i) {
    h ^= bytes[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// A save file written field by field, independently of the writer under test.
struct File {
  Bytes b;

  // The magic and the version make up the first eight bytes. A test may still patch b before
  // seal(), as the bad-magic case does, because the checksum is computed last.
  explicit File(std::uint32_t version = 2) : b{'Q', 'V', 'S', 'V'} { u32(version); }
  File& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Appends the low n bytes of v, lowest first: 300 with n = 2 gives 2C 01. Negative numbers
  // arrive through i32 as their two's complement bits, so -1 becomes four FF bytes.
  File& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  File& u16(std::uint16_t v) { return le(v, 2); }
  File& u32(std::uint32_t v) { return le(v, 4); }
  File& i32(std::int32_t v) { return le(static_cast<std::uint32_t>(v), 4); }
  File& u64(std::uint64_t v) { return le(v, 8); }
  File& f32(float v) {
    // Copies the bit pattern instead of converting the number, so NaN and infinity can be written
    // as well.
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return u32(bits);
  }
  // Seven bits per byte, lowest group first, with the top bit set while more follow. 300 is 0x12C:
  // the first byte is AC, the shift leaves 2, and the second byte is 02. Values below 128 take one
  // byte, which the fixed offsets used in several tests depend on.
  File& varint(std::uint64_t v) {
    while (v >= 0x80) {
      b.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    b.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  File& text(std::string_view t) {
    // The prefix counts bytes, not characters, and the bytes are copied unchecked, so a test can
    // write text that is not valid UTF-8.
    varint(t.size());
    b.insert(b.end(), t.begin(), t.end());
    return *this;
  }
  // Name, the 52 fixed bytes and the next entity id.
  File& header(std::uint64_t day_length = 24000, std::uint64_t next_id = 1, std::string_view name = "w") {
    // In order: seed 5, time 77, day length, the three spawn coordinates, and the two loot
    // numbers. That is 3 * 8 + 3 * 4 + 2 * 8 = 52 bytes; the id after them is a varint and so
    // varies in length.
    text(name).u64(5).u64(77).u64(day_length).f32(8.5F).f32(80.0F).f32(8.5F).u64(1).u64(2);
    return varint(next_id);
  }
  // Writes the length prefix and a block of exactly that many bytes, so a wrong size stays
  // consistent with its prefix and is refused for the length itself. The guard keeps the fixed
  // positions inside very small blocks.
  File& inventory(std::size_t size = kInventoryBlockSize) {
    varint(size);
    Bytes block(size, 0);
    if (size > 9) {
      block[0] = 12;  // selected, capped on reading
      block[3] = 1;   // slot 0: one stone
      block[5] = 1;
    }
    b.insert(b.end(), block.begin(), block.end());
    return *this;
  }
  // Works on a copy, so the builder keeps its unsealed bytes. The checksum covers everything from
  // the magic on; a test that wants a checksum error has to change the result afterwards, and one
  // that wants a later error has to change the builder before.
  Bytes seal() const {
    Bytes out = b;
    const std::uint64_t h = reference_fnv(out);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(h >> (8 * i)));
    return out;
  }
};

// A mob with a non-default owner and a target, so a round trip that loses either shows up in the
// comparison. The caller picks the id because saved entities are ordered by it. Ids below 128 also
// keep the id to one byte, which the tests that patch encoded entities count on.
Entity sample_mob(std::uint32_t id) {
  Entity e;
  e.id = id;
  e.kind = EntityKind::of_mob(MobKind::Sheep);
  e.pos = {1.5F, 65.0F, -2.5F};
  e.vel = {0.0F, -0.1F, 0.0F};
  e.hp = 8;
  e.width = 0.9F;
  e.height = 0.9F;
  e.owner = 6;
  e.target = std::tuple{3, 64, -9};
  return e;
}

// Uses the writer under test, unlike File's own methods. Tests then overwrite single bytes at
// known offsets to make entities the writer would not produce.
Bytes entity_bytes(const Entity& e) {
  Bytes out;
  write_entity(out, e);
  return out;
}

// A file with one of everything, in canonical order.
File full_file(std::uint32_t version = 2) {
  // Columns go in by cx first, so (-1, 5) stands before (0, -3) although its cz is larger. Cell
  // indices are absolute and rise within a column, and 32767 is the last valid one, 128 * 256 - 1.
  // The next entity id, 9, lies above the one entity's id, 4. Version 1 simply ends after the
  // players.
  File f(version);
  f.header(24000, 9);
  f.varint(2);
  f.i32(-1).i32(5).varint(2).varint(0).u8(1).u8(0).varint(300).u8(19).u8(7);
  f.i32(0).i32(-3).varint(1).varint(32767).u8(48).u8(0);
  f.varint(1);
  const Bytes e = entity_bytes(sample_mob(4));
  f.b.insert(f.b.end(), e.begin(), e.end());
  f.varint(1).varint(3).text("a").inventory();
  if (version >= 2) f.varint(1).varint(3).i32(10).i32(64).i32(-7);
  return f;
}

// The contents repeat the default values of File::header, so the two byte strings must match
// completely. The four zero varints are the counts of edited columns, entities, players and homes,
// in file order; the size sum comes to 75 bytes.
TEST(SaveFile, EmptyWorldIsHeaderNameFixedFieldsIdCountsAndChecksum) {
  SaveContents contents;
  contents.name = "w";
  contents.seed = 5;
  contents.time = 77;
  contents.day_length = 24000;
  contents.spawn = {8.5F, 80.0F, 8.5F};
  contents.loot = {1, 2};
  contents.next_entity_id = 1;
  const auto bytes = encode_save(contents);
  ASSERT_TRUE(bytes.has_value());
  File expected;
  expected.header().varint(0).varint(0).varint(0).varint(0);
  EXPECT_EQ(*bytes, expected.seal());
  EXPECT_EQ(bytes->size(), 8u + 2u + 52u + 1u + 4u + 8u);
}

// Reads a hand-built file, checks every section, then writes and reads it again. The second pass
// compares decoded players and total size because the inventory is normalized on reading: the
// selected slot 12 comes back as 8, which changes one byte but no length.
TEST(SaveFile, FullFileReadsBackAndIsWrittenByteForByte) {
  const Bytes file = full_file().seal();
  const auto read = decode_save(file);
  ASSERT_TRUE(read.has_value()) << save_error_debug(read.error());
  EXPECT_EQ(read->name, "w");
  EXPECT_EQ(read->time, 77u);
  EXPECT_EQ(read->next_entity_id, 9u);
  ASSERT_EQ(read->edits.size(), 2u);
  EXPECT_EQ(read->edits[0].cx, -1);
  EXPECT_EQ(read->edits[0].cells[1], (CellEdit{300, 19, 7}));
  ASSERT_EQ(read->entities.size(), 1u);
  EXPECT_EQ(read->entities[0], sample_mob(4));
  ASSERT_EQ(read->players.size(), 1u);
  EXPECT_EQ(read->players[0].name, "a");
  EXPECT_EQ(read->players[0].inventory.selected, 8);  // brought into normal form
  EXPECT_EQ(read->players[0].inventory.s[0], (Stack{1, 1, 0}));
  ASSERT_EQ(read->homes.size(), 1u);
  EXPECT_EQ(read->homes[0], (Home{3, 10, 64, -7}));

  // The writer gives the same bytes back, except for the inventory's selected byte,
  // which the reader capped.
  auto rewritten = encode_save(*read);
  ASSERT_TRUE(rewritten.has_value());
  const auto again = decode_save(*rewritten);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->players, read->players);
  EXPECT_EQ(rewritten->size(), file.size());

  // A version-1 file has no home list.
  const auto old = decode_save(full_file(1).seal());
  // The version found in the file is kept in the result, and the absent home list reads as empty,
  // not as a truncated file.
  ASSERT_TRUE(old.has_value()) << save_error_debug(old.error());
  EXPECT_EQ(old->version, 1u);
  EXPECT_TRUE(old->homes.empty());
  EXPECT_EQ(old->entities, read->entities);
}

// One file that must be refused and the error expected for it. The name in what goes into failure
// messages, since the bytes alone would not tell which case broke.
struct Refusal {
  const char* what;
  Bytes bytes;
  SaveError error;
};

// Each block builds a file with a particular fault and seals it afterwards, so the checksum
// matches and the reader gets as far as the fault. The exceptions are the too-short file and the
// two checksum cases. Where a file has two faults, the expected error fixes which check comes
// first; reordering checks in the reader can therefore break a case here.
std::vector<Refusal> refusals() {
  std::vector<Refusal> cases;
  // One byte less than the smallest possible frame: four of magic, four of version and eight of
  // checksum make 16.
  cases.push_back({"15 bytes", Bytes(15, 'Q'), SaveError::TooShort});
  {
    File f;
    f.b[3] = 'X';
    f.header().varint(0).varint(0).varint(0).varint(0);
    cases.push_back({"magic", f.seal(), SaveError::BadMagic});
  }
  {
    File f(3);
    f.header().varint(0).varint(0).varint(0).varint(0);
    cases.push_back({"version 3", f.seal(), SaveError::wrong_version(3)});
    File g(0);
    g.header().varint(0).varint(0).varint(0).varint(0);
    cases.push_back({"version 0", g.seal(), SaveError::wrong_version(0)});
  }
  {
    // Changed after sealing, so the stored checksum no longer fits. Byte 30 belongs to the day
    // length, which takes bytes 26 to 33 after the header (8), the name (2), and seed and time
    // (16). The result would still be a usable number; the checksum is what catches it.
    Bytes flipped = full_file().seal();
    flipped[30] ^= 0x01;
    cases.push_back({"one byte changed", flipped, SaveError::BadChecksum});
    Bytes cut = full_file().seal();
    cut.pop_back();
    cases.push_back({"last byte cut", cut, SaveError::BadChecksum});
  }
  {
    // The name claims 100 bytes and has one, so even counting the checksum behind it the file
    // cannot hold it. The second file has 16 of the 52 fixed bytes, and the third promises five
    // columns but brings nine bytes, enough for a single column without cells.
    File f;
    f.varint(100).u8('w');
    cases.push_back({"name past the end", f.seal(), SaveError::Truncated});
    File g;
    g.text("w").u64(5).u64(1);
    cases.push_back({"fixed fields short", g.seal(), SaveError::Truncated});
    File h;
    h.header().varint(5).i32(0).i32(0).varint(0);
    cases.push_back({"too few bytes for the chunk count", h.seal(), SaveError::Truncated});
  }
  {
    File f = full_file();
    // Added before sealing: the checksum is right, every section reads well, and the surplus byte
    // is found only when the last section is done.
    f.u8(0);
    cases.push_back({"trailing byte", f.seal(), SaveError::TrailingBytes});
  }
  {
    File f;
    // Column (1, 0) before (0, 5) is wrong because cx decides first. In the second file cell 7
    // appears twice with different blocks: indices must rise strictly, so there is never a
    // question of which entry wins.
    f.header().varint(2);
    f.i32(1).i32(0).varint(1).varint(0).u8(1).u8(0);
    f.i32(0).i32(5).varint(1).varint(0).u8(1).u8(0);
    f.varint(0).varint(0).varint(0);
    cases.push_back({"chunks out of order", f.seal(), SaveError::Unsorted});
    File g;
    g.header().varint(1).i32(0).i32(0).varint(2).varint(7).u8(1).u8(0).varint(7).u8(2).u8(0);
    g.varint(0).varint(0).varint(0);
    cases.push_back({"repeated cell", g.seal(), SaveError::Unsorted});
  }
  {
    File f;
    // 32768 is the first index past a column of 128 layers of 256 cells. In the next file the
    // index is fine but the data value 16 needs a fifth bit; 15 is the largest allowed.
    f.header().varint(1).i32(0).i32(0).varint(1).varint(32768).u8(1).u8(0).varint(0).varint(0).varint(0);
    cases.push_back({"cell index 32768", f.seal(), SaveError::BadIndex});
    File g;
    g.header().varint(1).i32(0).i32(0).varint(1).varint(9).u8(1).u8(16).varint(0).varint(0).varint(0);
    cases.push_back({"data 16", g.seal(), SaveError::BadCell});
  }
  {
    File f;
    f.header().varint(0).varint(0).varint(1).varint(3).text("a").inventory(308).u8(0).varint(0);
    cases.push_back({"inventory of 308 bytes", f.seal(), SaveError::BadInventory});
  }
  {
    File f;
    // C3 opens a two-byte UTF-8 sequence, and 28 is not a continuation byte.
    f.header(24000, 1, "\xC3\x28");
    f.varint(0).varint(0).varint(0).varint(0);
    cases.push_back({"name not UTF-8", f.seal(), SaveError::BadText});
  }
  {
    // Id 4 takes one byte, which puts the kind at e[1].
    Bytes e = entity_bytes(sample_mob(4));
    e[1] = 5;  // not a kind
    File f;
    f.header().varint(0).varint(1);
    f.b.insert(f.b.end(), e.begin(), e.end());
    f.varint(0).varint(0);
    cases.push_back({"entity kind 5", f.seal(), SaveError::BadEntity});
  }
  {
    File f;
    // Both the day length and the next id are bad here; the day length stands earlier in the file
    // and is the one reported. The second file keeps only the id fault: 2^32 is one more than 32
    // bits can hold.
    f.header(0, 1ull << 32).varint(0).varint(0).varint(0).varint(0);
    cases.push_back({"day length 0 before a too big id", f.seal(), SaveError::BadDayLength});
    File g;
    g.header(24000, 1ull << 32).varint(0).varint(0).varint(0).varint(0);
    cases.push_back({"next id 2^32", g.seal(), SaveError::TooBig});
    File h;
    // 2000 zero bytes could not hold that many columns either, yet the answer has to be TooBig and
    // not Truncated: the limit on the count is tested before the bytes left are weighed against
    // it.
    h.header().varint(1'000'001);
    for (int i = 0; i < 2000; ++i) h.u8(0);
    cases.push_back({"a million and one chunks", h.seal(), SaveError::TooBig});
  }
  return cases;
}

TEST(SaveFile, EveryRefusalInItsOrder) {
  for (const Refusal& c : refusals()) {
    const auto read = decode_save(c.bytes);
    ASSERT_FALSE(read.has_value()) << c.what;
    EXPECT_EQ(read.error(), c.error) << c.what << ": " << save_error_debug(read.error());
  }
}

// Players and operators see the texts, so they are compared literally. Only the version error
// carries a number: its text gives the supported range 1 to 2, while the debug form names just the
// newest version.
TEST(SaveFile, ErrorTextsAndDebugForms) {
  struct Case {
    SaveError error;
    const char* text;
    const char* debug;
  } cases[] = {
      {SaveError::TooShort, "文件太短，不像存档", "TooShort"},
      {SaveError::BadMagic, "魔数不对，不是 BRELK Cubrimorn 存档", "BadMagic"},
      {SaveError::wrong_version(3), "存档版本 3 读不了（这一版支持 1..=2）：存档版本比本体还新，或者太老已经废弃",
       "WrongVersion { found: 3, expected: 2 }"},
      {SaveError::Truncated, "存档被截断", "Truncated"},
      {SaveError::BadChecksum, "存档校验和不匹配，文件已损坏", "BadChecksum"},
      {SaveError::TrailingBytes, "存档尾部有多余字节", "TrailingBytes"},
      {SaveError::Unsorted, "存档里的顺序不是规范顺序", "Unsorted"},
      {SaveError::BadIndex, "存档里的方块下标越界", "BadIndex"},
      {SaveError::BadCell, "存档里的方块状态超出 4 位", "BadCell"},
      {SaveError::BadInventory, "存档里的背包长度不对", "BadInventory"},
      {SaveError::BadText, "存档里的名字不是合法文本", "BadText"},
      {SaveError::BadEntity, "存档里有不合法的实体", "BadEntity"},
      {SaveError::BadDayLength, "存档里的一天长度是 0", "BadDayLength"},
      {SaveError::TooBig, "存档里的数值字段离谱", "TooBig"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(save_error_text(c.error), c.text);
    EXPECT_EQ(save_error_debug(c.error), c.debug);
  }
}

// The prefix promises five bytes and two follow. A failed read_bytes must not consume even the
// prefix; that is why read_text can be tried on the same cursor and meets the same shortage from
// position 0.
TEST(SaveFile, ReadBytesAndTextLeaveTheCursorOnFailure) {
  const Bytes data = {0x05, 'a', 'b'};
  ByteCursor cursor(data);
  EXPECT_FALSE(read_bytes(cursor).has_value());
  EXPECT_EQ(cursor.pos, 0u);
  EXPECT_EQ(read_text(cursor).error(), SaveError::Truncated);
  const Bytes bad = {0x02, 0xC3, 0x28};
  ByteCursor bad_cursor(bad);
  EXPECT_EQ(read_text(bad_cursor).error(), SaveError::BadText);
}

// A list that is one over a million cannot be repaired and is refused. Smaller damage is mended on
// the way out, so one bad name or entity does not stop the whole world from being saved, and the
// mended file must read back.
TEST(SaveFile, TheWriterRefusesWhatTheReaderWouldAndMendsWhatItCan) {
  SaveContents contents;
  contents.homes.resize(1'000'001);
  EXPECT_EQ(encode_save(contents).error(), SaveError::TooBig);

  World world = new_world(3);
  // FF occurs nowhere in valid UTF-8. It comes back as EF BF BD, the replacement character U+FFFD.
  world.name = "bad\xFF";
  world.edits.get_or_create({2, 2});  // an entry without cells is left out
  world.edits.get_or_create({0, 0}).set(5, kBlockStone, 0);
  Entity lost = sample_mob(7);
  lost.pos.x = std::numeric_limits<float>::quiet_NaN();
  // Added with ids 7 and then 2 to show that collecting sorts by id. The entity with the NaN
  // coordinate is kept, but moved as a whole to the spawn point and stopped, even though its
  // velocity was finite.
  world.entities.push_back(lost);
  world.entities.push_back(sample_mob(2));
  const SaveContents collected = collect_save_contents(world, {});
  ASSERT_EQ(collected.entities.size(), 2u);
  EXPECT_EQ(collected.entities[0].id, 2u);
  EXPECT_EQ(collected.entities[1].pos, world.spawn);
  EXPECT_EQ(collected.entities[1].vel, Vec3{});
  EXPECT_EQ(collected.edits.size(), 1u);
  const auto bytes = encode_save(collected);
  ASSERT_TRUE(bytes.has_value());
  const auto read = decode_save(*bytes);
  ASSERT_TRUE(read.has_value()) << save_error_debug(read.error());
  EXPECT_EQ(read->name, "bad\xEF\xBF\xBD");
}

// The file is 5 header bytes, a one-byte count, 15 bytes per entry and an 8-byte checksum: 59
// bytes for three stops. Out-of-range durations are clamped by the writer, 0 to 1 and 9000 to
// 2000, and it is the clamped values that come back.
TEST(StopsFile, RoundTripAndSilentRefusals) {
  StopMap stops;
  stops[BlockPos{1, 64, -3}] = Stop{40, -1};
  stops[BlockPos{1, 65, -9}] = Stop{0, 1};     // written as 1
  stops[BlockPos{-7, 2, 0}] = Stop{9000, 0};   // written as 2000
  const Bytes bytes = encode_stops(stops);
  EXPECT_EQ(bytes.size(), 5u + 1u + 3u * 15u + 8u);
  // The checksum skips the five header bytes, unlike the save file's. The lambda puts the stored
  // value together from the last eight bytes, lowest first.
  EXPECT_EQ(reference_fnv(bytes, 5, bytes.size() - 8),
            [&] {
              std::uint64_t v = 0;
              for (int i = 0; i < 8; ++i) v |= std::uint64_t{bytes[bytes.size() - 8 + i]} << (8 * i);
              return v;
            }());
  const auto read = decode_stops(bytes);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->at(BlockPos{1, 64, -3}), (Stop{40, -1}));
  EXPECT_EQ(read->at(BlockPos{1, 65, -9}), (Stop{1, 1}));
  EXPECT_EQ(read->at(BlockPos{-7, 2, 0}), (Stop{2000, 0}));

  // Gives altered bytes a matching checksum, so that decode_stops has to refuse the content
  // itself. Without this, the direction, order and trailing cases would all pass on the checksum
  // alone.
  const auto reseal = [](Bytes b) {
    b.resize(b.size() - 8);
    const std::uint64_t h = reference_fnv(b, 5);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(h >> (8 * i)));
    return b;
  };
  Bytes direction = bytes;
  direction[6 + 14] = 2;  // the first entry's direction
  Bytes order = bytes;
  // Entries start at byte 6 and are 15 bytes long, so this exchanges the first (6 to 20) with the
  // second (21 to 35) and breaks the ascending order.
  std::swap_ranges(order.begin() + 6, order.begin() + 21, order.begin() + 21);
  Bytes trailing = bytes;
  trailing.insert(trailing.end() - 8, 0);
  Bytes flipped = bytes;
  flipped[10] ^= 1;
  // flipped is the one altered copy left unsealed, for the checksum check itself. 13 bytes is one
  // short of header, count and checksum, 5 + 1 + 8.
  for (const Bytes& bad : {reseal(direction), reseal(order), reseal(trailing), flipped, Bytes(13, 'Q')}) {
    EXPECT_FALSE(decode_stops(bad).has_value());
  }

  // The .qvsv ending is replaced and a bare name gets .stops added. A save already ending in
  // .stops gets a second ending, since otherwise the stops would be written over the save itself.
  EXPECT_EQ(stops_path_for("world.qvsv"), fs::path("world.stops"));
  EXPECT_EQ(stops_path_for("dir/world"), fs::path("dir/world.stops"));
  EXPECT_EQ(stops_path_for("dir/w.stops"), fs::path("dir/w.stops.stops"));
}

// The directory sub does not exist yet, so the first write also has to create it. The save goes
// through world.qvsv.tmp, which must be gone after a success.
TEST(SaveFiles, ReplaceTheOldSaveAndNeverDestroyIt) {
  TempDir dir;
  const fs::path path = dir.path() / "sub" / "world.qvsv";
  World world = new_world(9);
  SaveContents first = collect_save_contents(world, {});
  StopMap stops;
  stops[BlockPos{0, 1, 2}] = Stop{5, 0};
  ASSERT_TRUE(write_save_files(path, first, stops).has_value());
  const Bytes on_disk = *read_file_bytes(path);
  EXPECT_EQ(on_disk, *encode_save(first));
  EXPECT_TRUE(fs::exists(dir.path() / "sub" / "world.stops"));
  EXPECT_FALSE(fs::exists(dir.path() / "sub" / "world.qvsv.tmp"));
  EXPECT_EQ(read_stops_file(path), stops);

  // An empty stop map removes the stops file.
  world.time = 1234;
  ASSERT_TRUE(write_save_files(path, collect_save_contents(world, {}), {}).has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "sub" / "world.stops"));
  EXPECT_EQ(decode_save(*read_file_bytes(path))->time, 1234u);
  EXPECT_TRUE(read_stops_file(path).empty());

  // When the temporary file cannot be written the old save stays as it was.
  const Bytes before = *read_file_bytes(path);
  // A directory in the place of the temporary file makes that write fail. The failure has to come
  // before the old save is touched, which the byte comparison below confirms.
  fs::create_directory(dir.path() / "sub" / "world.qvsv.tmp");
  world.time = 99;
  const auto failed = write_save_files(path, collect_save_contents(world, {}), {});
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(*read_file_bytes(path), before);
}

// A missing save path is a valid configuration: the call succeeds with an explanatory text and
// does not return an error.
TEST(SaveWorld, WithoutASavePathNothingIsWritten) {
  ServerApp app;
  const auto text = save_world(app);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "配置里没写 save=，这台服务器不存盘（重启就按种子重开）。");
}

// Players come from two sources: those in the room and the saved seats of those who left. A live
// player replaces the saved entry of the same name, the first of two equal saved names counts, and
// a player marked as leaving is left out. That gives two records, ordered by key: 4, then 12, the
// live player's entity id.
TEST(SaveWorld, WritesLiveAndAbsentSeatsOnceAndReportsTheCounts) {
  TempDir dir;
  ServerApp app;
  app.config.save = dir.path() / "w.qvsv";
  app.room.world = new_world(4);
  app.room.world.edits.get_or_create({1, 1}).set(3, kBlockTorch, 0);
  Player& live = app.room.players[1];
  live.joined = true;
  live.name = "b";
  live.entity_id = 12;
  live.inventory.s[0] = Stack{1, 5, 0};
  Player& kicked = app.room.players[2];
  kicked.joined = true;
  kicked.leaving = true;
  kicked.name = "c";
  kicked.entity_id = 13;
  app.room.saved_players.push_back(SavedPlayer{"b", Inventory{}, 3});   // superseded by the live b
  app.room.saved_players.push_back(SavedPlayer{"d", Inventory{}, 4});   // not in the room: kept
  app.room.saved_players.push_back(SavedPlayer{"d", Inventory{}, 5});   // second d: never used
  const auto text = save_world(app);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, fill("已存盘：{}（2 位玩家，改动 1 个区块）", {app.config.save->string()}));
  // (b live, d saved; the kicked c is not written.)
  EXPECT_EQ(app.room.last_save_text, *text);
  const auto read = decode_save(*read_file_bytes(*app.config.save));
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->players.size(), 2u);
  EXPECT_EQ(read->players[0].key, 4u);
  EXPECT_EQ(read->players[0].name, "d");
  EXPECT_EQ(read->players[1].key, 12u);
  EXPECT_EQ(read->players[1].inventory.s[0], (Stack{1, 5, 0}));

  // The live b leaves: its seat keeps its inventory, written once while the seat is empty.
  ASSERT_TRUE(remove_player(app.room, 1).has_value());
  ASSERT_TRUE(save_world(app).has_value());
  const auto after = decode_save(*read_file_bytes(*app.config.save));
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->players.size(), 2u);
  // The seat now comes from the inventory kept when the player left, with key 12 and five items,
  // not from the older entry with key 3.
  EXPECT_EQ(after->players[1].name, "b");
  EXPECT_EQ(after->players[1].key, 12u);
  EXPECT_EQ(after->players[1].inventory.s[0], (Stack{1, 5, 0}));

  app.config.save = dir.path() / "w.qvsv" / "inside";  // under a file: cannot be made
  const auto failed = save_world(app);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with(fill("存到 {} 失败：", {app.config.save->string()}))) << failed.error();
}

// The world time the save file holds; nullopt when it cannot be read.
std::optional<std::uint64_t> saved_time(const fs::path& path) {
  const auto bytes = read_file_bytes(path);
  if (!bytes) return std::nullopt;
  const auto read = decode_save(*bytes);
  if (!read) return std::nullopt;
  return read->time;
}

TEST(SaveWorld, AnImageOlderThanTheOneOnDiskIsNeverWrittenOverIt) {
  TempDir dir;
  ServerApp app;
  app.config.save = dir.path() / "w.qvsv";
  app.room.world.time = 1000;
  std::optional<SaveImage> older = make_save_image(app);
  app.room.world.time = 2000;
  std::optional<SaveImage> newer = make_save_image(app);
  ASSERT_TRUE(older && newer);
  // The result has two layers: an empty optional means the image was skipped in favour of a newer
  // save, while an inner error means that writing failed. This image must pass both; the older one
  // below must stop at the first.
  const auto written = write_save_image(std::move(*newer));
  ASSERT_TRUE(written && *written);
  // The older one finished encoding last: it finds a newer world on disk and leaves it.
  EXPECT_FALSE(write_save_image(std::move(*older)).has_value());
  EXPECT_EQ(saved_time(*app.config.save), 2000u);
}

// A save of the world at time 1000 is held on the save thread, just before it writes, while
// the console saves the world at time 2000: whatever order the two threads would reach the
// disk in, the file holds 2000 and the last-save text is the console's.
TEST(SaveWorld, TheConsoleSaveAndStopWaitForTheAutosaveInFlightAndWin) {
  for (const std::string_view word : {"save", "stop"}) {
    SCOPED_TRACE(word);
    TempDir dir;
    ServerApp app;
    app.config.save = dir.path() / "w.qvsv";
    app.room.world.time = 1000;
    // Two one-shot gates: holding tells the test that the save thread has reached the hook, and
    // release lets it go on to write. Waiting on holding before the world time changes makes sure
    // that the older save really is in flight.
    std::latch holding(1);
    std::latch release(1);
    BackgroundSaver saver([&] {
      holding.count_down();
      release.wait();
    });
    // The room gets a plain pointer to a saver on this stack frame. It is cleared at the end of
    // each round because the saver is destroyed before app.
    app.room.saver = &saver;
    std::optional<SaveImage> image = make_save_image(app);
    ASSERT_TRUE(image && saver.start(std::move(*image)));
    holding.wait();
    app.room.world.time = 2000;
    // Let the held save go a little later, while the console's save is already waiting.
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      release.count_down();
    });
    const std::vector<std::string> lines = console_command(app, word);
    releaser.join();
    // Both calls are needed before the checks: the first lets the background save run out, the
    // second hands its outcome to the room. Only then does the comparison show that the older
    // report has not replaced the console's text.
    saver.wait_idle();
    report_finished_save(app.room);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("已存盘：")) << lines[0];
    EXPECT_EQ(saved_time(*app.config.save), 2000u);
    EXPECT_EQ(app.room.last_save_text, lines[0]);
    app.room.saver = nullptr;
  }
}

TEST(SaveWorld, AnImageHoldsTheWorldAsItWasWhenTaken) {
  TempDir dir;
  ServerApp app;
  app.config.save = dir.path() / "w.qvsv";
  app.room.world = new_world(6);
  World& world = app.room.world;
  // The reference is used again after other columns are added and the image is taken, so it has to
  // stay valid through both and still refer to the world's own edits.
  ChunkEdits& column = world.edits.get_or_create({0, 0});
  // Every seventh cell from 0 up to 32767 (4681 * 7) gets an edit. Index 0 is therefore in the
  // image and index 1 is not, which lets the changes below cover both an overwritten and an added
  // cell.
  for (std::uint32_t i = 0; i < kChunkCells; i += 7) column.set(i, kBlockStone, 1);
  world.edits.get_or_create({-3, 2}).set(300, kBlockTorch, 0);
  world.edits.get_or_create({5, 5});  // no cells: left out
  world.entities.push_back(sample_mob(2));
  const Bytes then = *encode_save(collect_save_contents(world, {}));
  std::optional<SaveImage> image = make_save_image(app);
  ASSERT_TRUE(image.has_value());

  // These changes touch everything the image contains: an existing cell, a new cell, a column that
  // was empty, a new column, an entity and the time. The written file must still equal the bytes
  // encoded before them, and the report must still count two columns.
  column.set(0, kBlockAir, 0);
  column.set(1, kBlockGlass, 0);
  world.edits.get_or_create({-3, 2}).set(300, kBlockDirt, 0);
  world.edits.get_or_create({5, 5}).set(9, kBlockSand, 0);
  world.edits.get_or_create({9, 9}).set(9, kBlockSand, 0);
  world.entities.front().pos.x += 3;
  world.entities.push_back(sample_mob(3));
  world.time += 500;
  const auto text = write_save_image(std::move(*image));
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(text->has_value()) << text->error();
  EXPECT_EQ(**text, fill("已存盘：{}（0 位玩家，改动 2 个区块）", {app.config.save->string()}));
  EXPECT_EQ(*read_file_bytes(*app.config.save), then);
  // The world keeps its own edits, and the next save has them.
  EXPECT_EQ(world.edits.find({0, 0})->get(1), (CellEdit{1, kBlockGlass, 0}));
  ASSERT_TRUE(save_world(app).has_value());
  EXPECT_EQ(*read_file_bytes(*app.config.save), *encode_save(collect_save_contents(world, {})));
}

// ---- Opening the world ----

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}


ServerConfig config_with(std::optional<fs::path> save, std::uint64_t seed = 20261025) {
  ServerConfig config = default_config();
  config.save = std::move(save);
  config.seed = seed;
  return config;
}

// A configured path without a file counts as a new world, exactly like no path at all. Seed alone
// must then decide terrain, light, spawn point and animals, so the two worlds are compared column
// by column.
TEST(OpenWorld, ANewWorldIsTheSameForTheSameSeed) {
  auto a = open_or_create_world(config_with(std::nullopt));
  auto b = open_or_create_world(config_with(fs::path("/nonexistent-dir-for-brelk/none.qvsv")));
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  const World& wa = a->room.world;
  const World& wb = b->room.world;
  // Seven by seven columns, three in each direction from the spawn column.
  EXPECT_EQ(wa.chunks.size(), 49u);
  EXPECT_EQ(wa.spawn, wb.spawn);
  EXPECT_EQ(wa.entities, wb.entities);
  EXPECT_LE(wa.entities.size(), 6u);
  EXPECT_EQ(wa.name, "服务器世界");
  for (const ChunkKey key : wa.chunks.sorted_keys()) {
    EXPECT_EQ(wa.chunks.find(key)->blocks, wb.chunks.find(key)->blocks);
    EXPECT_EQ(wa.chunks.find(key)->light, wb.chunks.find(key)->light);
  }
  // Lit as if every column had been lit on its own first.
  World manual = new_world(20261025);
  for (std::int32_t cx = -3; cx <= 3; ++cx) {
    for (std::int32_t cz = -3; cz <= 3; ++cz) {
      // Floor comes before the shift so that negative positions land in the right column: -0.5
      // becomes -1 and then column -1, where plain truncation would give 0.
      generate_chunk(manual, (static_cast<std::int32_t>(std::floor(wa.spawn.x)) >> 4) + cx,
                     (static_cast<std::int32_t>(std::floor(wa.spawn.z)) >> 4) + cz);
    }
  }
  relight_pending(manual);
  for (const ChunkKey key : wa.chunks.sorted_keys()) {
    ASSERT_NE(manual.chunks.find(key), nullptr);
    EXPECT_EQ(manual.chunks.find(key)->light, wa.chunks.find(key)->light);
  }
  // The spawn point stands on the top of its column.
  const auto x = static_cast<std::int32_t>(std::floor(wa.spawn.x));
  const auto z = static_cast<std::int32_t>(std::floor(wa.spawn.z));
  // The spawn height is where the feet are, so the supporting cell is the one below. At 65.0 this
  // gives 64; at 64.5, on a block that is not full height, ceil gives 65 and the result is 64
  // again.
  const auto top = static_cast<std::int32_t>(std::ceil(wa.spawn.y)) - 1;
  EXPECT_TRUE(is_solid(block_at(wa, x, top, z)));
  EXPECT_EQ(wa.spawn.x, static_cast<float>(x) + 0.5F);
  for (std::int32_t y = top + 1; y < kChunkHeight; ++y) EXPECT_FALSE(is_solid(block_at(wa, x, y, z)));
  const SpawnColumn column = find_spawn_column(20261025);
  EXPECT_EQ(column.x, x);
  EXPECT_EQ(column.z, z);
  EXPECT_GE(surface_height(terrain_seed32(20261025), x, z), 64);

  const Room& room = a->room;
  EXPECT_EQ(room.seats.size(), 26u);
  EXPECT_EQ(room.room_name, "BRELK 服务器");
  EXPECT_EQ(room.host_name, "房主");
  // The generator starts from the configured seed, not from a random source. The restart test at
  // the end relies on this when it expects the same seat for the same seed.
  EXPECT_EQ(room.letter_generator.s0, mix64(20261025 + 0x9e3779b97f4a7c15ULL));
}

// Fields are separated by bars and may be empty: the name comes first, the duration third, the
// address fourth. The second entry has no name and is skipped. The last repeats the first name in
// another case, and since names are stored in lower case it counts as a duplicate; the first
// entry's 2400 ticks stay.
TEST(OpenWorld, ConfiguredBansAreParsedAndBadOnesSkipped) {
  ServerConfig config = config_with(std::nullopt);
  config.banned = {"Bob|griefing|2400", "|nobody", "eve||1200|10.0.0.5", "bob|again"};
  config.capacity = 3;
  const auto app = open_or_create_world(config);
  ASSERT_TRUE(app.has_value());
  ASSERT_EQ(app->room.bans.size(), 2u);
  EXPECT_EQ(app->room.bans[0].name, "bob");
  EXPECT_EQ(app->room.bans[0].ticks_left, 2400u);
  EXPECT_EQ(app->room.bans[1].address, "10.0.0.5");
  EXPECT_EQ(app->room.seats.size(), 3u);
}

// 120,000 configured bans add well under a second to the opening of the world (each used
// to be checked against the whole list).
TEST(OpenWorld, ManyConfiguredBansOpenQuickly) {
  ServerConfig config = config_with(std::nullopt);
  // The opening without bans is timed first and subtracted later, so that the cost of generating
  // the world does not count against the bound.
  const auto plain_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(open_or_create_world(config).has_value());
  const auto plain = std::chrono::steady_clock::now() - plain_start;

  for (int i = 0; i < 120000; ++i) config.banned.push_back("p" + std::to_string(i) + "|刷屏|" + std::to_string(i + 1));
  const auto banned_start = std::chrono::steady_clock::now();
  const auto app = open_or_create_world(config);
  const auto banned = std::chrono::steady_clock::now() - banned_start;
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->room.bans.size(), 120000u);
  EXPECT_TRUE(is_banned(app->room.bans, "p119999"));
  EXPECT_LT(banned - plain, testing::kQuickBound);
}

// Changes a new world, saves it and opens it with another seed. The player and the stray are added
// by hand to cover the two entity kinds that do not come back as they were: one is dropped, the
// other mended.
TEST(OpenWorld, ASavedWorldComesBack) {
  TempDir dir;
  const fs::path path = dir.path() / "world.qvsv";
  auto created = open_or_create_world(config_with(path, 77));
  ASSERT_TRUE(created.has_value());
  World& world = created->room.world;
  const auto sx = static_cast<std::int32_t>(std::floor(world.spawn.x));
  const auto sz = static_cast<std::int32_t>(std::floor(world.spawn.z));
  set_block(world, sx, 100, sz, kBlockGlowstone, 0);
  set_block(world, sx + 1, 3, sz, kBlockAir, 0);
  world.time = 5000;
  Entity player;
  player.id = 500;
  player.kind = EntityKind::Player;
  player.width = 0.6F;
  player.height = 1.8F;
  world.entities.push_back(player);
  Entity stray = sample_mob(40);
  stray.vel.y = std::numeric_limits<float>::infinity();
  world.entities.push_back(stray);
  created->room.saved_players.push_back(SavedPlayer{"q", Inventory{}, 30});
  world.stops[BlockPos{sx, 70, sz}] = Stop{20, 1};
  // Subtracts the player and the stray just added. The stray is itself a mob, so at least animals
  // + 1 mobs are expected after reopening, even before new ones are counted.
  const std::size_t animals = world.entities.size() - 2;
  ASSERT_TRUE(save_world(*created).has_value());

  // A different configured seed only prints a note; the saved world wins.
  auto opened = open_or_create_world(config_with(path, 12345));
  ASSERT_TRUE(opened.has_value());
  const World& back = opened->room.world;
  EXPECT_EQ(back.seed, 77u);
  EXPECT_EQ(back.time, 5000u);
  EXPECT_EQ(back.spawn, world.spawn);
  EXPECT_EQ(back.loot, world.loot);
  EXPECT_EQ(block_at(back, sx, 100, sz), kBlockGlowstone);
  EXPECT_EQ(block_at(back, sx + 1, 3, sz), kBlockAir);
  // The glowstone at height 100 gives 15 and one step through air costs one. Light is not in the
  // save file, so 14 here can only come from relighting.
  EXPECT_EQ(light_at(back, sx, 99, sz) & 15, 14);  // the loaded area was relit
  // Ids go on after the largest saved one (the player's 500), also for the new animals.
  EXPECT_GE(back.next_entity_id, 501u);
  for (const Entity& e : back.entities) {
    if (e.id > 40) {
      EXPECT_GE(e.id, 501u);
    }
  }
  EXPECT_EQ(back.stops, world.stops);
  ASSERT_EQ(opened->room.saved_players.size(), 1u);
  EXPECT_EQ(opened->room.saved_players[0].name, "q");
  // The player's entity is not put back; the stray comes back at rest at the spawn point;
  // new animals join the saved ones.
  std::size_t mobs = 0;
  for (const Entity& e : back.entities) {
    EXPECT_NE(e.kind.tag, EntityKind::Player);
    if (e.id == 40) {
      EXPECT_EQ(e.pos, back.spawn);
      EXPECT_EQ(e.vel, Vec3{});
    }
    mobs += e.kind.is_mob() ? 1 : 0;
  }
  EXPECT_GE(mobs, animals + 1);
  EXPECT_TRUE(back.changed_chunks.contains(chunk_key_of(sx, sz)));
  EXPECT_EQ(back.chunks.size(), 49u);
}

TEST(OpenWorld, ASavedEntityWithNonFiniteMotionComesBackAtRestAtTheSpawnPoint) {
  // Another writer's file may carry what ours never writes: the entity is mended on
  // opening instead of the whole world being refused.
  File f;
  f.header(24000, 9);
  f.varint(0);  // no edits
  f.varint(1);
  // The encoding starts with one byte each for id, kind and flags. The position takes bytes 3 to
  // 14 as three floats, so the velocity begins at 15.
  Bytes e = entity_bytes(sample_mob(4));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::memcpy(&e[3], &nan, 4);  // pos.x, after the id, kind and flag bytes
  const float infinity = std::numeric_limits<float>::infinity();
  std::memcpy(&e[15], &infinity, 4);  // vel.x
  f.b.insert(f.b.end(), e.begin(), e.end());
  f.varint(0).varint(0);  // no players, no homes
  const Bytes file = f.seal();
  // Decoding has to accept the file as it is; the repair belongs to the opening of the world.
  const auto read = decode_save(file);
  ASSERT_TRUE(read.has_value()) << save_error_debug(read.error());

  TempDir dir;
  const fs::path path = dir.path() / "world.qvsv";
  write_file(path, file);
  auto opened = open_or_create_world(config_with(path));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const World& world = opened->room.world;
  const auto mended = std::find_if(world.entities.begin(), world.entities.end(),
                                   [](const Entity& entity) { return entity.id == 4; });
  ASSERT_NE(mended, world.entities.end());
  EXPECT_EQ(mended->pos, world.spawn);
  EXPECT_EQ(mended->vel, Vec3{});
}

TEST(OpenWorld, ARefusedOrUnreadableFileNamesPathAndReason) {
  TempDir dir;
  const fs::path path = dir.path() / "world.qvsv";
  Bytes file = full_file().seal();
  // Byte 20 lies in the world time. It is changed after sealing, so the checksum text is expected
  // behind the path.
  file[20] ^= 0x40;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  const auto refused = open_or_create_world(config_with(path));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), path.string() + "：存档校验和不匹配，文件已损坏");

  const fs::path directory = dir.path() / "adir";
  fs::create_directory(directory);
  const auto unreadable = open_or_create_world(config_with(directory));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().starts_with(directory.string() + "：")) << unreadable.error();

  // A path the file system cannot look up is not taken for a missing file: a new world
  // there would be saved over whatever the path leads to once it can be reached again.
  const fs::path loop = dir.path() / "loop.qvsv";
  // The links point at each other, so the lookup ends in an error and not in the answer that there
  // is no such file.
  fs::create_symlink(dir.path() / "loop2.qvsv", loop);
  fs::create_symlink(loop, dir.path() / "loop2.qvsv");
  const auto unreachable = open_or_create_world(config_with(loop));
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().starts_with(loop.string() + "：")) << unreachable.error();
}

TEST(OpenWorld, ASavedSpawnPointOutsideTheCoordinateRangeIsSearchedAnew) {
  TempDir dir;
  const fs::path path = dir.path() / "far.qvsv";
  // The first value is beyond a 32-bit integer. The second rounds to exactly -2^31 as a float,
  // which still fits but leaves no room for the columns around it. The third fits easily and shows
  // that the accepted range is narrower than the integer type.
  for (const float far : {3.0e9F, -2.1474836e9F, 1.5e9F}) {
    SCOPED_TRACE(far);
    File f;
    f.text("w").u64(77).u64(0).u64(24000).f32(far).f32(80.0F).f32(8.5F).u64(1).u64(2).varint(1);
    f.varint(0).varint(0).varint(0).varint(0);
    write_file(path, f.seal());
    const auto opened = open_or_create_world(config_with(path, 77));
    ASSERT_TRUE(opened.has_value());
    const World& world = opened->room.world;
    const SpawnColumn column = find_spawn_column(77);
    EXPECT_EQ(world.spawn.x, static_cast<float>(column.x) + 0.5F);
    EXPECT_EQ(world.spawn.z, static_cast<float>(column.z) + 0.5F);
    EXPECT_EQ(world.chunks.size(), 49u);
  }
}

// ---- The real binary ----

// A small reader of its own for what the binary wrote: the header, the counts and the
// trailer, walking every record size by its own rules.
struct ParsedCell {
  std::int32_t cx = 0, cz = 0;
  std::uint64_t index = 0;
  std::uint8_t block = 0, data = 0;
};
// The inventory stays as raw bytes so that a test can compare it with write_inventory output
// without decoding it.
struct ParsedPlayer {
  std::uint64_t key = 0;
  std::string name;
  Bytes inventory;
};
// Entities and homes are only counted; edited cells and player records are kept for tests that
// look for a certain one.
struct Parsed {
  std::uint32_t version = 0;
  std::string name;
  std::uint64_t seed = 0;
  std::uint64_t chunks = 0, entities = 0, players = 0, homes = 0;
  std::vector<ParsedCell> cells;
  std::vector<ParsedPlayer> records;
};
// Returns nullopt for a wrong magic, a wrong checksum or sections that do not end exactly at the
// checksum. Single bytes are read through at(), so running off the end throws. Apart from
// reference_fnv it shares no code with the other helpers, which keeps a mistake in the save code
// from hiding here.
std::optional<Parsed> parse_independently(const Bytes& b) {
  if (b.size() < 16 || std::memcmp(b.data(), "QVSV", 4) != 0) return std::nullopt;
  std::uint64_t trailer = 0;
  for (int i = 0; i < 8; ++i) trailer |= std::uint64_t{b[b.size() - 8 + i]} << (8 * i);
  if (reference_fnv(b, 0, b.size() - 8) != trailer) return std::nullopt;
  std::size_t at = 4;
  const auto le = [&](int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint64_t{b.at(at++)} << (8 * i);
    return v;
  };
  const auto varint = [&] {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const std::uint8_t byte = b.at(at++);
      v |= std::uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) return v;
    }
  };
  Parsed p;
  p.version = static_cast<std::uint32_t>(le(4));
  const std::uint64_t name_length = varint();
  p.name.assign(reinterpret_cast<const char*>(&b.at(at)), name_length);
  at += name_length;
  p.seed = le(8);
  // The 52 fixed bytes less the seed just read. The varint after them is the next entity id, which
  // is read only to get past it.
  at += 44;
  (void)varint();
  p.chunks = varint();
  for (std::uint64_t c = 0; c < p.chunks; ++c) {
    const auto cx = static_cast<std::int32_t>(static_cast<std::uint32_t>(le(4)));
    const auto cz = static_cast<std::int32_t>(static_cast<std::uint32_t>(le(4)));
    const std::uint64_t cells = varint();
    for (std::uint64_t i = 0; i < cells; ++i) {
      // The index must be read before the two bytes that follow it in the file. Block and data
      // start as zero and are filled in by the next statements, in file order.
      ParsedCell cell{.cx = cx, .cz = cz, .index = varint(), .block = 0, .data = 0};
      cell.block = b.at(at++);
      cell.data = b.at(at++);
      p.cells.push_back(cell);
    }
  }
  p.entities = varint();
  for (std::uint64_t e = 0; e < p.entities; ++e) {
    (void)varint();
    at += 1;
    const std::uint8_t flags = b.at(at++);
    // Passes over 42 fixed bytes. Two flag bits then tell whether optional parts of 6 and 12 bytes
    // are present, so the flags have to be read before the rest can be skipped.
    at += 12 + 12 + 4 + 4 + 2 + 4 + 4;
    for (int k = 0; k < 4; ++k) (void)varint();
    if (flags & 4) at += 6;
    if (flags & 8) at += 12;
    at += 4;
    (void)varint();
  }
  p.players = varint();
  for (std::uint64_t i = 0; i < p.players; ++i) {
    ParsedPlayer record;
    record.key = varint();
    const std::uint64_t name_size = varint();
    record.name.assign(reinterpret_cast<const char*>(&b.at(at)), name_size);
    at += name_size;
    const std::uint64_t inventory_size = varint();
    // A length beyond the end would build an iterator outside the buffer, which at() does not
    // guard against here.
    if (inventory_size > b.size() - at) return std::nullopt;
    record.inventory.assign(b.begin() + static_cast<std::ptrdiff_t>(at),
                            b.begin() + static_cast<std::ptrdiff_t>(at + inventory_size));
    at += inventory_size;
    p.records.push_back(std::move(record));
  }
  p.homes = varint();
  at += 13 * p.homes;  // owners below 128
  // The sizes above are this reader's own, so a wrong skip anywhere shows up as a cursor that
  // misses the checksum.
  if (at != b.size() - 8) return std::nullopt;
  return p;
}

TEST(SaveEndToEnd, StopSavesAndTheFileParsesAndReopens) {
  TempDir dir;
  const fs::path path = dir.path() / "w.qvsv";
  {
    ServerOptions options;
    options.arguments = {"--save", path.string(), "--seed", "4242", "--world", "测试世界"};
    auto server = ServerProcess::start(options);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(server->wait_listening());
    ASSERT_TRUE(server->send_line("stop"));
    // The weather may already have changed a few columns (a thaw needs no player).
    const std::string saved = fill("已存盘：{}（0 位玩家，改动 ", {path.string()});
    std::optional<std::string> line;
    // Skips the start-up output until the save report appears. read_line yields nothing once the
    // output has ended, which stops the loop and fails the next assertion with the text seen so
    // far.
    while ((line = server->read_line()) && !line->starts_with(saved)) {}
    ASSERT_TRUE(line) << server->stdout_text();
    EXPECT_TRUE(line->ends_with(" 个区块）")) << *line;
    ASSERT_EQ(server->wait_exit(), 0);
  }
  const auto parsed = parse_independently(*read_file_bytes(path));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->version, 2u);
  EXPECT_EQ(parsed->name, "测试世界");
  EXPECT_EQ(parsed->seed, 4242u);
  EXPECT_GE(parsed->entities, 1u);
  EXPECT_LE(parsed->entities, 6u);

  // Opened again: the saved animals stay and up to six more join them.
  ServerOptions options;
  // The other seed must lose to the one in the file, with a note on stderr. Stopping saves again,
  // so the second parse shows both the kept seed and the larger number of animals.
  options.arguments = {"--save", path.string(), "--seed", "1"};
  auto server = ServerProcess::start(options);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->wait_listening());
  ASSERT_TRUE(server->send_line("stop"));
  ASSERT_EQ(server->wait_exit(), 0);
  EXPECT_NE(server->stderr_text().find("注意：存档里的种子是 4242，配置写的是 1，以存档为准（要换个世界就换个 save=）。"),
            std::string::npos);
  const auto again = parse_independently(*read_file_bytes(path));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->seed, 4242u);
  EXPECT_GT(again->entities, parsed->entities);
}

// Dig a cell, stop (which saves), start again on the same file, join again: the cell is
// still dug, the file says so to a reader of the test's own, and the seat's inventory
// comes back with it.
TEST(SaveEndToEnd, ADugCellStaysDugAcrossARestart) {
  TempDir dir;
  const fs::path path = dir.path() / "dug.qvsv";
  const std::vector<std::string> arguments = {"--save", path.string(), "--seed", "777"};
  const auto start = [&] {
    ServerOptions options;
    options.arguments = arguments;
    auto server = ServerProcess::start(options);
    // ADD_FAILURE is used because the ASSERT macros return without a value and so cannot stand in
    // a lambda that returns the server.
    if (server && !server->wait_listening()) ADD_FAILURE() << "the server does not listen";
    return server;
  };

  // Declared outside the first server's block because the checks on the file and on the second
  // server need them after that server is gone.
  std::int32_t x = 0, y = 0, z = 0;
  std::string seat;
  Bytes inventory_before;
  {
    auto server = start();
    ASSERT_NE(server, nullptr);
    auto client = testing::TestClient::connect(server->port());
    ASSERT_TRUE(client);
    const auto welcome = client->join();
    ASSERT_TRUE(welcome);
    seat = welcome->name;
    x = floor_to<std::int32_t>(welcome->spawn.x);
    z = floor_to<std::int32_t>(welcome->spawn.z);
    y = welcome->spawn_ground - 1;  // the block under the feet
    ASSERT_GT(y, 0);
    // A Pong marks the end of the join's messages (the weather keeps the line busy, so it
    // never falls quiet for long).
    ASSERT_TRUE(client->send(msg::Ping{.seq = 1}));
    ASSERT_TRUE(client->wait_for<msg::Pong>());
    ASSERT_TRUE(client->send(msg::Dig{.x = x, .y = y, .z = z}));
    // The weather may change other cells in the same ticks.
    std::optional<msg::SetBlock> cleared;
    while ((cleared = client->wait_for<msg::SetBlock>()) && !(cleared->x == x && cleared->y == y && cleared->z == z)) {
    }
    ASSERT_TRUE(cleared);
    ASSERT_EQ(*cleared, (msg::SetBlock{.x = x, .y = y, .z = z, .id = 0, .data = 0}));
    // The player is still in the room when the console stops the server.
    ASSERT_TRUE(server->send_line("stop"));
    // After the notes and the banner, the stop's first line is the save's report.
    const std::string saved = fill("已存盘：{}（1 位玩家，改动 ", {path.string()});
    std::optional<std::string> report;
    while ((report = server->read_line()) && !report->starts_with("已存盘") && !report->starts_with("存到")) {
    }
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->starts_with(saved)) << *report;
    ASSERT_EQ(server->wait_exit(), 0);
    // The last Inventory message stands for what the seat held when the server stopped. It is
    // encoded with write_inventory so that it can be compared with the raw bytes in the file.
    const std::vector<msg::Inventory> inventories = testing::all_of<msg::Inventory>(client->seen);
    ASSERT_FALSE(inventories.empty());
    write_inventory(inventory_before, inventories.back().inventory);
  }

  const auto parsed = parse_independently(*read_file_bytes(path));
  ASSERT_TRUE(parsed.has_value());
  // Layers of 256, rows of 16. Masking works for negative coordinates too: at x 5, y 64, z -3 the
  // local z is 13 in column -1, and the index is 16384 + 208 + 5 = 16597.
  const std::uint64_t index = static_cast<std::uint64_t>(y) * 256 + static_cast<std::uint64_t>(z & 15) * 16 +
                              static_cast<std::uint64_t>(x & 15);
  const auto dug = std::find_if(parsed->cells.begin(), parsed->cells.end(), [&](const ParsedCell& cell) {
    return cell.cx == (x >> 4) && cell.cz == (z >> 4) && cell.index == index;
  });
  ASSERT_NE(dug, parsed->cells.end());
  EXPECT_EQ(dug->block, 0);
  EXPECT_EQ(dug->data, 0);
  ASSERT_EQ(parsed->records.size(), 1u);
  EXPECT_EQ(parsed->records[0].name, seat);
  EXPECT_EQ(parsed->records[0].inventory, inventory_before);

  auto server = start();
  ASSERT_NE(server, nullptr);
  auto client = testing::TestClient::connect(server->port());
  ASSERT_TRUE(client);
  const auto welcome = client->join();
  ASSERT_TRUE(welcome);
  // The same configured seed draws the same seat, which gets its saved inventory back.
  EXPECT_EQ(welcome->name, seat);
  Bytes inventory_after;
  write_inventory(inventory_after, welcome->inventory);
  EXPECT_EQ(inventory_after, inventory_before);
  // The join sends the changed cells round the spawn point: the dug cell is air.
  ASSERT_TRUE(client->send(msg::Ping{.seq = 2}));
  ASSERT_TRUE(client->wait_for<msg::Pong>());
  bool seen_dug = false;
  for (const msg::ChunkData& chunk : testing::all_of<msg::ChunkData>(client->seen)) {
    if (chunk.cx != (x >> 4) || chunk.cz != (z >> 4)) continue;
    for (const ChunkCell& cell : chunk.cells) {
      // Assigned and not accumulated, so if the cell was sent more than once the last value
      // counts.
      if (cell.index == index) seen_dug = cell.block == 0 && cell.data == 0;
    }
  }
  EXPECT_TRUE(seen_dug);
  // Digging there again finds air: no answer at all.
  ASSERT_TRUE(client->send(msg::Dig{.x = x, .y = y, .z = z}));
  ASSERT_TRUE(client->send(msg::Ping{.seq = 9}));
  ASSERT_TRUE(client->wait_for<msg::Pong>());
  // This client's list starts empty and the saved inventory came inside the welcome, so any
  // Inventory message here would have been caused by the dig.
  EXPECT_TRUE(testing::all_of<msg::Inventory>(client->seen).empty());
  EXPECT_TRUE(testing::all_of<msg::Deny>(client->seen).empty());
}

// Runs the same files through the binary: each must end the process with code 1 and exactly one
// line naming path and reason. The whole of stderr is compared, so an extra message would fail
// too. A version 1 file is the counterexample that must still start.
TEST(SaveEndToEnd, EveryRefusedFileExitsOneWithItsText) {
  TempDir dir;
  int index = 0;
  for (const Refusal& c : refusals()) {
    const fs::path path = dir.path() / ("bad" + std::to_string(index++) + ".qvsv");
    write_file(path, c.bytes);
    const FinishedRun run = testing::run_to_exit(
        {"--port", std::to_string(testing::free_loopback_port()), "--save", path.string()});
    EXPECT_EQ(run.exit_code, 1) << c.what;
    EXPECT_EQ(run.err, fill("世界起不来：{}：{}\n", {path.string(), save_error_text(c.error)})) << c.what;
  }
  const fs::path old = dir.path() / "old.qvsv";
  write_file(old, full_file(1).seal());
  ServerOptions options;
  options.arguments = {"--save", old.string(), "--seed", "5"};
  auto server = ServerProcess::start(options);
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(server->wait_listening());
}

// Each round starts from the file the previous one left, so a damaged save would also keep the
// next server from listening. The delay grows from 0 to 1500 microseconds to hit different moments
// of the save.
TEST(SaveEndToEnd, KillingTheServerWhileItSavesNeverLeavesAnUnreadableSave) {
  TempDir dir;
  const fs::path path = dir.path() / "w.qvsv";
  for (int round = 0; round < 6; ++round) {
    ServerOptions options;
    options.arguments = {"--save", path.string(), "--seed", "99"};
    auto server = ServerProcess::start(options);
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(server->wait_listening());
    ASSERT_TRUE(server->send_line("stop"));
    std::this_thread::sleep_for(std::chrono::microseconds(300 * round));
    server.reset();  // killed, wherever it was
    // Being killed before the first save is complete may leave no file at all, which is allowed.
    // What does exist must decode completely.
    if (!fs::exists(path)) continue;
    const auto read = decode_save(*read_file_bytes(path));
    ASSERT_TRUE(read.has_value()) << round << ": " << save_error_debug(read.error());
  }
}

}  // namespace
}  // namespace brelk
