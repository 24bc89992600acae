/*
 * Turns a world into the bytes of a save file and back, and puts them on disk either on the
 * calling thread or on a background one. A save starts by copying what it needs out of the live
 * room into a numbered image; the image is then listed, sorted, encoded with a closing checksum
 * and written, which needs the room no longer. Loading checks magic, version and checksum before
 * any field, then reads the fields in the order they were written and takes only the canonical
 * order. Stops travel in a second file beside the save, with a magic and checksum of their own.
 * All writers in the process share one lock and one record of the newest image per path, so an
 * older image cannot replace a newer one.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/fault.h"
#include "base/number.h"
#include "base/text.h"
#include "engine/net.h"
#include "engine/server.h"
#include "engine/serverapp.h"
#include "engine/world.h"
#include "platform/durable_file.h"

namespace brelk {
namespace {

// The two magics differ in their last letter, so a stops file opened as a save ends in BadMagic
// instead of being parsed.
constexpr std::array<std::uint8_t, 4> kSaveMagic = {'Q', 'V', 'S', 'V'};
constexpr std::array<std::uint8_t, 4> kStopsMagic = {'Q', 'V', 'S', 'T'};
constexpr std::uint8_t kStopsVersion = 1;
// Both formats end in an FNV-1a hash stored as eight little-endian bytes.
constexpr std::size_t kChecksumSize = 8;
// Four bytes of magic and a 32-bit version; the name of the world starts at offset 8.
constexpr std::size_t kHeaderSize = 8;

// Smallest size of one list element, checked against the bytes left before the loop.
constexpr std::uint64_t kMinChunkEntry = 11;
// One byte of index at the least, one of block and one of data.
constexpr std::uint64_t kMinCell = 3;
constexpr std::uint64_t kMinEntity = 24;
constexpr std::uint64_t kMinPlayer = 313;
// A one-byte owner and three 32-bit coordinates: 1 + 12 = 13.
constexpr std::uint64_t kMinHome = 13;
// An exact size, not a minimum: three 32-bit coordinates, 16-bit ticks and one direction byte, 12
// + 2 + 1.
constexpr std::uint64_t kStopEntrySize = 15;
constexpr std::uint32_t kMaxCellIndex = 32767;
// The writer clamps to this limit and the reader refuses anything above it, so both sides must use
// the same constant.
constexpr std::uint16_t kMaxStopTicks = 2000;

SaveError from_record_error(EntityRecordError error) {
  switch (error) {
    case EntityRecordError::Truncated: return SaveError::Truncated;
    case EntityRecordError::BadEntity: return SaveError::BadEntity;
    case EntityRecordError::TooBig: return SaveError::TooBig;
  }
  // Reached only by a value outside the listed enumerators.
  return SaveError::BadEntity;
}

// The value is read at 64 bits and then checked, so 4294967296 is reported as TooBig and not cut
// down to 0.
std::expected<std::uint32_t, SaveError> read_u32_varint(ByteCursor& cursor) {
  const std::optional<std::uint64_t> value = read_varint(cursor);
  if (!value) return std::unexpected(SaveError::Truncated);
  if (*value > 0xFFFFFFFFu) return std::unexpected(SaveError::TooBig);
  return static_cast<std::uint32_t>(*value);
}

// A list count with the reader's limits: missing Truncated, above a million TooBig, and
// Truncated when the bytes left cannot hold that many elements of `min_size` bytes.
std::expected<std::uint64_t, SaveError> read_count(ByteCursor& cursor, std::uint64_t min_size) {
  const std::optional<std::uint64_t> count = read_varint(cursor);
  if (!count) return std::unexpected(SaveError::Truncated);
  if (*count > kMaxSaveCount) return std::unexpected(SaveError::TooBig);
  // Keeps a damaged count from driving a huge reserve in the callers. With 25 bytes left and homes
  // of at least 13, 25 / 13 is 1, so a count of 2 is already Truncated. The division needs a
  // `min_size` above zero.
  if (cursor.remaining() / min_size < *count) return std::unexpected(SaveError::Truncated);
  return *count;
}

// Gives a missing fixed-width field the same error form as the other readers, so the decoders can
// pass each failure on alike.
template <typename T>
std::expected<T, SaveError> need(std::optional<T> value) {
  if (!value) return std::unexpected(SaveError::Truncated);
  return *value;
}

// On failure the list keeps what was read so far; decode_save then drops its whole result, so no
// half-read world gets out.
std::expected<void, SaveError> decode_edits(ByteCursor& cursor, std::vector<SavedChunk>& edits) {
  const auto count = read_count(cursor, kMinChunkEntry);
  if (!count) return std::unexpected(count.error());
  edits.reserve(*count);
  for (std::uint64_t e = 0; e < *count; ++e) {
    const auto cx = need(read_i32(cursor));
    if (!cx) return std::unexpected(cx.error());
    const auto cz = need(read_i32(cursor));
    if (!cz) return std::unexpected(cz.error());
    // Columns go by cx, then cz, strictly upward: (1, 9) may be followed by (2, -3), while a
    // repeated (1, 9) is Unsorted. This also rules out two entries for one column.
    if (!edits.empty() && !(std::pair{edits.back().cx, edits.back().cz} < std::pair{*cx, *cz})) {
      return std::unexpected(SaveError::Unsorted);
    }
    // A count of zero passes here and gives a column without cells, although encode_save leaves
    // such columns out.
    const auto cells = read_count(cursor, kMinCell);
    if (!cells) return std::unexpected(cells.error());
    SavedChunk& chunk = edits.emplace_back();
    chunk.cx = *cx;
    chunk.cz = *cz;
    chunk.cells.reserve(*cells);
    // The cells are most of a big file, so they are read straight from the bytes, with the
    // checks of the readers they stand for.
    const std::span<const std::uint8_t> bytes = cursor.data;
    // A local position for the loop below. It has to go back into the cursor after the last cell,
    // or the next column would be read from this one's first cell.
    std::uint64_t pos = cursor.pos;
    for (std::uint64_t c = 0; c < *cells; ++c) {
      const VarintScan scan = scan_varint(bytes, pos);
      pos += scan.length;
      if (scan.end != VarintEnd::Complete) return std::unexpected(SaveError::Truncated);
      const std::uint64_t index = scan.value;
      // The order of the two range checks picks the error: 32768 is BadIndex, while a value beyond
      // 32 bits is TooBig, as read_u32_varint would say.
      if (index > 0xFFFFFFFFu) return std::unexpected(SaveError::TooBig);
      if (index > kMaxCellIndex) return std::unexpected(SaveError::BadIndex);
      // Strictly rising, so a cell listed twice is refused as well.
      if (!chunk.cells.empty() && chunk.cells.back().index >= index) return std::unexpected(SaveError::Unsorted);
      if (bytes.size() - pos < 2) return std::unexpected(SaveError::Truncated);
      const std::uint8_t block = bytes[pos];
      const std::uint8_t data = bytes[pos + 1];
      pos += 2;
      // The data of a cell has four bits; 16 is refused here, and the writer masks with 15 so that
      // it cannot produce it.
      if (data > 15) return std::unexpected(SaveError::BadCell);
      chunk.cells.push_back({static_cast<std::uint32_t>(index), block, data});
    }
    cursor.pos = pos;
  }
  return {};
}

// One bad record fails the whole load; no entity is skipped, since the start of the next record is
// known only from reading this one.
std::expected<void, SaveError> decode_entities(ByteCursor& cursor, std::vector<Entity>& entities) {
  const auto count = read_count(cursor, kMinEntity);
  if (!count) return std::unexpected(count.error());
  entities.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto entity = read_entity(cursor, NonFiniteMotion::Accept);
    if (!entity) return std::unexpected(from_record_error(entity.error()));
    entities.push_back(std::move(*entity));
  }
  return {};
}

std::expected<void, SaveError> decode_players(ByteCursor& cursor, std::vector<SavedPlayerRecord>& players) {
  const auto count = read_count(cursor, kMinPlayer);
  if (!count) return std::unexpected(count.error());
  players.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto key = read_u32_varint(cursor);
    if (!key) return std::unexpected(key.error());
    auto name = read_text(cursor);
    if (!name) return std::unexpected(name.error());
    const auto block = read_bytes(cursor);
    if (!block) return std::unexpected(SaveError::Truncated);
    // The exact size is what makes first<kInventoryBlockSize>() below valid; on a shorter span
    // that call is undefined behaviour.
    if (block->size() != kInventoryBlockSize) return std::unexpected(SaveError::BadInventory);
    SavedPlayerRecord& player = players.emplace_back();
    player.name = std::move(*name);
    player.inventory = sanitize_inventory(block->first<kInventoryBlockSize>());
    player.key = *key;
  }
  return {};
}

// Homes have no required order and repeated owners are accepted, unlike columns and cells.
std::expected<void, SaveError> decode_homes(ByteCursor& cursor, std::vector<Home>& homes) {
  const auto count = read_count(cursor, kMinHome);
  if (!count) return std::unexpected(count.error());
  homes.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto owner = read_u32_varint(cursor);
    if (!owner) return std::unexpected(owner.error());
    const auto x = need(read_i32(cursor));
    if (!x) return std::unexpected(x.error());
    const auto y = need(read_i32(cursor));
    if (!y) return std::unexpected(y.error());
    const auto z = need(read_i32(cursor));
    if (!z) return std::unexpected(z.error());
    Home& home = homes.emplace_back();
    home.owner = *owner;
    home.x = *x;
    home.y = *y;
    home.z = *z;
  }
  return {};
}

// Names that are not UTF-8 are converted before writing, because read_text would otherwise refuse
// the whole file with BadText over a single name.
void write_text(Bytes& out, std::string_view text) {
  if (is_utf8(text)) {
    write_bytes(out, text);
  } else {
    write_bytes(out, lossy_utf8(text));
  }
}

// Byte i lands at bit 8 * i, so 01 02 followed by zeros reads as 513 on any processor. The caller
// must pass at least eight bytes.
std::uint64_t read_le64(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

// The player records to save: every live player under its entity id, then the saved
// inventory of every other seat letter (the first entry of each name, as the join uses).
// A letter that is in the room is written once, with its current inventory.
std::vector<SavedPlayerRecord> room_player_records(const Room& room) {
  std::vector<SavedPlayerRecord> records;
  // These views point at the strings inside the room. Views into `records` would dangle as soon as
  // that vector grew and moved its elements.
  std::vector<std::string_view> names;
  for (const auto& [id, player] : room.players) {
    if (!is_live(player)) continue;
    records.push_back(SavedPlayerRecord{player.entity_id, player.name, player.inventory});
    names.push_back(player.name);
  }
  for (const SavedPlayer& saved : room.saved_players) {
    if (std::find(names.begin(), names.end(), saved.name) != names.end()) continue;
    records.push_back(SavedPlayerRecord{saved.key, saved.name, saved.inventory});
    names.push_back(saved.name);
  }
  return records;
}

}  // namespace

// Only WrongVersion carries numbers of its own; the other tags map to fixed texts, and a tag
// outside the list gets the TooBig text.
std::string save_error_text(const SaveError& error) {
  switch (error.tag) {
    case SaveError::TooShort: return "文件太短，不像存档";
    case SaveError::BadMagic: return "魔数不对，不是 BRELK Cubrimorn 存档";
    case SaveError::WrongVersion:
      return fill("存档版本 {} 读不了（这一版支持 {}..={}）：{}",
                  {to_text(error.found), to_text(OLDEST_SAVE_VERSION), to_text(error.expected),
                   "存档版本比本体还新，或者太老已经废弃"});
    case SaveError::Truncated: return "存档被截断";
    case SaveError::BadChecksum: return "存档校验和不匹配，文件已损坏";
    case SaveError::TrailingBytes: return "存档尾部有多余字节";
    case SaveError::Unsorted: return "存档里的顺序不是规范顺序";
    case SaveError::BadIndex: return "存档里的方块下标越界";
    case SaveError::BadCell: return "存档里的方块状态超出 4 位";
    case SaveError::BadInventory: return "存档里的背包长度不对";
    case SaveError::BadText: return "存档里的名字不是合法文本";
    case SaveError::BadEntity: return "存档里有不合法的实体";
    case SaveError::BadDayLength: return "存档里的一天长度是 0";
    case SaveError::TooBig: return "存档里的数值字段离谱";
  }
  return "存档里的数值字段离谱";
}

std::string save_error_debug(const SaveError& error) {
  // Indexed directly by the tag, so the entries must follow the order of the enumerators, and a
  // new tag needs its name added at the same place.
  static constexpr std::array<std::string_view, 14> kNames = {
      "TooShort", "BadMagic", "WrongVersion", "Truncated", "BadChecksum", "TrailingBytes", "Unsorted",
      "BadIndex", "BadCell", "BadInventory", "BadText", "BadEntity", "BadDayLength", "TooBig"};
  if (error.tag == SaveError::WrongVersion) {
    return fill("WrongVersion { found: {}, expected: {} }", {to_text(error.found), to_text(error.expected)});
  }
  return std::string(kNames[error.tag]);
}

// FNV-1a: each byte is XORed in before the multiplication, which wraps modulo 2^64. Changing the
// constants or the order would make existing files fail as BadChecksum.
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Reads a length and that many bytes. On failure the cursor goes back to before the length. The
// result is a view, so it has to be used while the file's bytes are still alive.
std::optional<std::span<const std::uint8_t>> read_bytes(ByteCursor& cursor) {
  const std::uint64_t start = cursor.pos;
  const std::optional<std::uint64_t> length = read_varint(cursor);
  if (!length || *length > cursor.remaining()) {
    cursor.pos = start;
    return std::nullopt;
  }
  const auto bytes = read_raw(cursor, *length);
  if (!bytes) {
    cursor.pos = start;
    return std::nullopt;
  }
  return bytes;
}

// Copies the text out, so the string outlives the file's bytes. A length that runs past the end is
// Truncated, and bytes that are not UTF-8 are BadText.
std::expected<std::string, SaveError> read_text(ByteCursor& cursor) {
  const auto bytes = read_bytes(cursor);
  if (!bytes) return std::unexpected(SaveError::Truncated);
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_utf8(text)) return std::unexpected(SaveError::BadText);
  return std::string(text);
}

Inventory sanitize_inventory(std::span<const std::uint8_t, kInventoryBlockSize> block) {
  return inventory_from_block(block);
}

// Writes the lists in the order given and does not sort them: columns or cells out of order would
// give a file that decode_save refuses. snapshot_contents sets up the order of columns, entities
// and players.
std::expected<Bytes, SaveError> encode_save(const SaveContents& contents) {
  // The same limit read_count applies, so that a list too long to be loaded again is refused
  // before anything is written.
  if (contents.edits.size() > kMaxSaveCount || contents.entities.size() > kMaxSaveCount ||
      contents.players.size() > kMaxSaveCount || contents.homes.size() > kMaxSaveCount) {
    return std::unexpected(SaveError::TooBig);
  }
  // Only spares reallocations; a guess that is too low costs time, not correctness.
  std::size_t estimate = 128 + contents.name.size() + 64 * contents.entities.size() +
                         (kMinPlayer + 64) * contents.players.size() + kMinHome * contents.homes.size();
  for (const SavedChunk& chunk : contents.edits) estimate += 16 + 5 * chunk.cells.size();
  Bytes out(kSaveMagic.begin(), kSaveMagic.end());
  out.reserve(estimate);
  write_u32(out, SAVE_VERSION);
  write_text(out, contents.name);
  write_u64(out, contents.seed);
  write_u64(out, contents.time);
  write_u64(out, contents.day_length);
  write_f32(out, contents.spawn.x);
  write_f32(out, contents.spawn.y);
  write_f32(out, contents.spawn.z);
  write_u64(out, contents.loot[0]);
  write_u64(out, contents.loot[1]);
  write_varint(out, contents.next_entity_id);

  std::uint64_t chunk_entries = 0;
  // Must leave out exactly the columns the next loop skips. With three columns, one of them empty,
  // the count is 2; writing 3 would make the reader take the entity list for a column.
  for (const SavedChunk& chunk : contents.edits) chunk_entries += chunk.cells.empty() ? 0 : 1;
  write_varint(out, chunk_entries);
  for (const SavedChunk& chunk : contents.edits) {
    if (chunk.cells.empty()) continue;
    write_i32(out, chunk.cx);
    write_i32(out, chunk.cz);
    write_varint(out, chunk.cells.size());
    // At most 3 bytes of index (below 32768) and 2 bytes of cell each.
    const std::size_t at = out.size();
    out.resize(at + 5 * chunk.cells.size());
    // A raw pointer into `out`, valid only while nothing in the cell loop appends to or resizes
    // the buffer.
    std::uint8_t* cursor = out.data() + at;
    for (const CellEdit& cell : chunk.cells) {
      std::uint32_t index = cell.index;
      // The room set aside above rests on this limit: an index of 2097152 or more would need a
      // fourth byte and could run past the end.
      if (index > kMaxCellIndex) BRELK_FAULT("edited cell index beyond its column");
      // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC
      // 02.
      while (index >= 0x80) {
        *cursor++ = static_cast<std::uint8_t>(index | 0x80);
        index >>= 7;
      }
      *cursor++ = static_cast<std::uint8_t>(index);
      *cursor++ = cell.block;
      *cursor++ = static_cast<std::uint8_t>(cell.data & 15);
    }
    // Cuts off the unused room. Ten cells with indexes below 128 take 30 of the 50 bytes set
    // aside.
    out.resize(static_cast<std::size_t>(cursor - out.data()));
  }
  write_varint(out, contents.entities.size());
  for (const Entity& entity : contents.entities) write_entity(out, entity);
  write_varint(out, contents.players.size());
  for (const SavedPlayerRecord& player : contents.players) {
    write_varint(out, player.key);
    write_text(out, player.name);
    write_varint(out, kInventoryBlockSize);
    write_inventory(out, player.inventory);
  }
  write_varint(out, contents.homes.size());
  for (const Home& home : contents.homes) {
    write_varint(out, home.owner);
    write_i32(out, home.x);
    write_i32(out, home.y);
    write_i32(out, home.z);
  }
  // The hash is computed before write_u64 appends it, so it covers everything from the magic on
  // but not itself.
  write_u64(out, fnv1a64(out));
  return out;
}

// Returns complete contents or the first error found. Magic and version are judged before the
// checksum, so a foreign file or one of another version is named as such and not called damaged.
std::expected<SaveContents, SaveError> decode_save(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize + kChecksumSize) return std::unexpected(SaveError::TooShort);
  if (!std::equal(kSaveMagic.begin(), kSaveMagic.end(), bytes.begin())) return std::unexpected(SaveError::BadMagic);
  ByteCursor header(bytes.first(kHeaderSize), 4);
  // Read without a test because the length check above guarantees bytes 4 to 7.
  const std::uint32_t version = *read_u32(header);
  if (version < OLDEST_SAVE_VERSION || version > SAVE_VERSION) {
    return std::unexpected(SaveError::wrong_version(version));
  }
  // The fields are read from this shorter span, so none can reach into the checksum, and the end
  // of the cursor is the true end of the body.
  const std::span<const std::uint8_t> covered = bytes.first(bytes.size() - kChecksumSize);
  if (fnv1a64(covered) != read_le64(bytes.last(kChecksumSize))) return std::unexpected(SaveError::BadChecksum);

  SaveContents out;
  out.version = version;
  ByteCursor cursor(covered, kHeaderSize);
  auto name = read_text(cursor);
  if (!name) return std::unexpected(name.error());
  out.name = std::move(*name);
  // Covers the eight fixed fields below, 3 * 8 + 3 * 4 + 2 * 8 = 52, and allows them to be
  // dereferenced unchecked. A field added there must be added to this number too.
  if (cursor.remaining() < 52) return std::unexpected(SaveError::Truncated);
  out.seed = *read_u64(cursor);
  out.time = *read_u64(cursor);
  out.day_length = *read_u64(cursor);
  out.spawn.x = *read_f32(cursor);
  out.spawn.y = *read_f32(cursor);
  out.spawn.z = *read_f32(cursor);
  out.loot[0] = *read_u64(cursor);
  out.loot[1] = *read_u64(cursor);
  if (out.day_length == 0) return std::unexpected(SaveError::BadDayLength);
  const auto next_id = read_u32_varint(cursor);
  if (!next_id) return std::unexpected(next_id.error());
  out.next_entity_id = *next_id;
  if (auto r = decode_edits(cursor, out.edits); !r) return std::unexpected(r.error());
  if (auto r = decode_entities(cursor, out.entities); !r) return std::unexpected(r.error());
  if (auto r = decode_players(cursor, out.players); !r) return std::unexpected(r.error());
  // Below version 2 this list is not read and `homes` stays empty; bytes found in its place then
  // count as trailing.
  if (version >= 2) {
    if (auto r = decode_homes(cursor, out.homes); !r) return std::unexpected(r.error());
  }
  if (!cursor.at_end()) return std::unexpected(SaveError::TrailingBytes);
  return out;
}

// town.save gives town.stops. A save already named town.stops gives town.stops.stops, so writing
// the stops cannot overwrite the world.
std::filesystem::path stops_path_for(const std::filesystem::path& save_path) {
  std::filesystem::path stops = save_path;
  stops.replace_extension("stops");
  if (stops == save_path) {
    stops = save_path;
    stops += ".stops";
  }
  return stops;
}

// The hash here starts at the count, leaving out magic and version, unlike the one of the save
// file. The map has to yield its positions in ascending order, since decode_stops refuses any
// other.
Bytes encode_stops(const StopMap& stops) {
  Bytes out(kStopsMagic.begin(), kStopsMagic.end());
  write_u8(out, kStopsVersion);
  const std::size_t body_start = out.size();
  write_varint(out, stops.size());
  for (const auto& [position, stop] : stops) {
    write_i32(out, position.x);
    write_i32(out, position.y);
    write_i32(out, position.z);
    // 0 is written as 1 and 2500 as 2000; either one unclamped would make decode_stops reject the
    // whole file.
    write_u16(out, std::clamp<std::uint16_t>(stop.ticks, 1, kMaxStopTicks));
    // A direction of -1 is stored as 255, and the reader's cast to a signed byte brings it back.
    write_u8(out, static_cast<std::uint8_t>(stop.direction));
  }
  const std::uint64_t checksum = fnv1a64(std::span(out).subspan(body_start));
  write_u64(out, checksum);
  return out;
}

std::optional<StopMap> decode_stops(std::span<const std::uint8_t> bytes) {
  // The smallest file is an empty map: 4 of magic, 1 of version, 1 of count and 8 of hash. The
  // check also keeps the body length below from wrapping round.
  if (bytes.size() < 14) return std::nullopt;
  if (!std::equal(kStopsMagic.begin(), kStopsMagic.end(), bytes.begin()) || bytes[4] != kStopsVersion) {
    return std::nullopt;
  }
  const std::span<const std::uint8_t> body = bytes.subspan(5, bytes.size() - 5 - kChecksumSize);
  if (fnv1a64(body) != read_le64(bytes.last(kChecksumSize))) return std::nullopt;
  ByteCursor cursor(body);
  const std::optional<std::uint64_t> count = read_varint(cursor);
  if (!count || *count > kMaxSaveCount || cursor.remaining() / kStopEntrySize < *count) return std::nullopt;
  StopMap stops;
  std::optional<BlockPos> previous;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto x = read_i32(cursor);
    const auto y = read_i32(cursor);
    const auto z = read_i32(cursor);
    const auto ticks = read_u16(cursor);
    const auto direction = read_u8(cursor);
    if (!x || !y || !z || !ticks || !direction) return std::nullopt;
    const auto dir = static_cast<std::int8_t>(*direction);
    if (*ticks < 1 || *ticks > kMaxStopTicks || dir < -1 || dir > 1) return std::nullopt;
    const BlockPos key{*x, *y, *z};
    // Strictly rising positions leave no duplicates for the map to drop, and they make the end the
    // right hint for each insertion.
    if (previous && !(*previous < key)) return std::nullopt;
    previous = key;
    stops.emplace_hint(stops.end(), key, Stop{*ticks, dir});
  }
  if (!cursor.at_end()) return std::nullopt;
  return stops;
}

// The part of a save that reads the live world. `contents.edits` stays empty here; the edited
// columns wait in `columns`, in key order, until snapshot_contents lists them.
SaveSnapshot take_save_snapshot(const World& world, std::vector<SavedPlayerRecord> players) {
  SaveSnapshot snapshot;
  SaveContents& contents = snapshot.contents;
  contents.name = world.name;
  contents.seed = world.seed;
  contents.time = world.time;
  contents.day_length = world.day_length;
  contents.spawn = world.spawn;
  contents.loot = {world.loot.s0, world.loot.s1};
  contents.next_entity_id = world.next_entity_id;
  const std::vector<ChunkKey> keys = world.edits.sorted_keys();
  snapshot.columns.reserve(keys.size());
  for (const ChunkKey key : keys) {
    const ChunkEdits* cells = world.edits.find(key);
    if (cells == nullptr || cells->empty()) continue;
    snapshot.columns.push_back(SnapshotColumn{key, *cells});
  }
  contents.entities = world.entities;
  contents.players = std::move(players);
  contents.homes = world.homes;
  return snapshot;
}

// Works on the snapshot alone, so it can run on the save thread while the world goes on changing.
// The columns arrive sorted and keep their order.
SaveContents snapshot_contents(SaveSnapshot snapshot) {
  SaveContents contents = std::move(snapshot.contents);
  contents.edits.reserve(snapshot.columns.size());
  for (const SnapshotColumn& column : snapshot.columns) {
    contents.edits.push_back(SavedChunk{column.key.cx, column.key.cz, column.cells.cells()});
  }
  // The shares are given up as soon as the cells are listed: an edit the loop makes to one of
  // these columns while the file is being written then need not copy the column.
  snapshot.columns = {};
  // One NaN or infinity in position or velocity puts the entity at the spawn point, at rest. This
  // comes before the filter below, which therefore judges the repaired values.
  for (Entity& entity : contents.entities) {
    if (!is_finite_vec(entity.pos) || !is_finite_vec(entity.vel)) {
      entity.pos = contents.spawn;
      entity.vel = Vec3{};
    }
  }
  std::erase_if(contents.entities, [](const Entity& entity) { return !entity_writable(entity); });
  // Stable sorting leaves entities with equal ids in world order, so the same snapshot gives the
  // same bytes.
  std::stable_sort(contents.entities.begin(), contents.entities.end(),
                   [](const Entity& a, const Entity& b) { return a.id < b.id; });
  std::stable_sort(contents.players.begin(), contents.players.end(),
                   [](const SavedPlayerRecord& a, const SavedPlayerRecord& b) { return a.key < b.key; });
  return contents;
}

SaveContents collect_save_contents(const World& world, std::vector<SavedPlayerRecord> players) {
  return snapshot_contents(take_save_snapshot(world, std::move(players)));
}

// Writes the world first and the stops second. If the world fails, the stops file is left alone;
// an error from the second step is returned although the world file is already the new one.
std::expected<void, std::string> write_save_files(const std::filesystem::path& save_path, const SaveContents& contents,
                                                  const StopMap& stops) {
  const auto bytes = encode_save(contents);
  if (!bytes) return std::unexpected(save_error_text(bytes.error()));
  // A bare file name has no parent, and asking for an empty path to be created would be an error.
  if (save_path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(save_path.parent_path(), error);
    if (error) return std::unexpected(error.message());
  }
  if (auto replaced = replace_file(save_path, *bytes, NewFileAccess::Shared); !replaced) return replaced;
  const std::filesystem::path stops_path = stops_path_for(save_path);
  // Without stops the old file is removed, so its entries are not loaded into a world that no
  // longer has them. Having no file to remove is the usual case and not an error.
  if (stops.empty()) {
    std::error_code ignored;
    std::filesystem::remove(stops_path, ignored);
    return {};
  }
  return replace_file(stops_path, encode_stops(stops), NewFileAccess::Shared);
}

// A missing, unreadable or damaged file gives an empty map, so trouble with the stops does not
// keep the world from loading.
StopMap read_stops_file(const std::filesystem::path& save_path) {
  const auto bytes = read_file_bytes(stops_path_for(save_path));
  if (!bytes) return {};
  std::optional<StopMap> stops = decode_stops(*bytes);
  return stops ? std::move(*stops) : StopMap{};
}

namespace {

// Numbers the images in the order the loop takes them.
std::atomic<std::uint64_t> next_image_sequence{1};

}  // namespace

// Reads the live room, so it must run where the room is not being changed. Gives nothing when no
// save path is configured.
std::optional<SaveImage> make_save_image(const ServerApp& app) {
  if (!app.config.save) return std::nullopt;
  return SaveImage{*app.config.save, take_save_snapshot(app.room.world, room_player_records(app.room)),
                   app.room.world.stops, next_image_sequence.fetch_add(1)};
}

std::optional<std::expected<std::string, std::string>> write_save_image(SaveImage image) {
  // Encoding runs before the lock, so two writers may reach it in either order; the
  // sequence of the image each file holds decides, under the lock, whether an image is
  // still the newest. The autosave's thread and a save at the console write the same
  // temporary files, so the writes themselves never overlap.
  const SaveContents contents = snapshot_contents(std::move(image.snapshot));
  static std::mutex writing;
  static std::map<std::filesystem::path, std::uint64_t> written_sequence;
  const std::lock_guard lock(writing);
  const auto newest = written_sequence.find(image.path);
  // If image 7 is on disk and image 6 arrives late, 6 is dropped, and the empty result tells the
  // caller that it was overtaken, not that it failed.
  if (newest != written_sequence.end() && newest->second > image.sequence) return std::nullopt;
  const auto written = write_save_files(image.path, contents, image.stops);
  if (!written) return std::unexpected(fill("存到 {} 失败：{}", {image.path.string(), written.error()}));
  // Recorded only after success: if image 7 fails to write, image 6 may still go to disk.
  written_sequence.insert_or_assign(image.path, image.sequence);
  return fill("已存盘：{}（{} 位玩家，改动 {} 个区块）",
              {image.path.string(), to_text(contents.players.size()), to_text(contents.edits.size())});
}

// Takes the result out of the saver, so each finished save is reported once. Success is kept only
// in `last_save_text`; a failure also goes to stderr.
void report_finished_save(Room& room) {
  if (room.saver == nullptr) return;
  auto finished = room.saver->finished();
  if (!finished) return;
  // The first star opens the optional and the second the expected, so `**finished` is the success
  // text.
  room.last_save_text = *finished ? **finished : finished->error();
  if (!*finished) {
    const std::string text = finished->error() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
}

// Saves on the calling thread and returns once the files are written or have failed.
std::expected<std::string, std::string> save_world(ServerApp& app) {
  if (app.room.saver != nullptr) {
    // The image in flight is older than the one about to be taken: it goes first, so that it
    // cannot land over this one, and its own answer is reported as the loop would have.
    app.room.saver->wait_idle();
    report_finished_save(app.room);
  }
  std::optional<SaveImage> image = make_save_image(app);
  // Counts as an answer and not an error, and leaves `last_save_text` as it was.
  if (!image) return std::string("配置里没写 save=，这台服务器不存盘（重启就按种子重开）。");
  // Taken before the image is moved away, because the message for an overtaken image still needs
  // the path.
  const std::string path = image->path.string();
  std::expected<std::string, std::string> result =
      write_save_image(std::move(*image))
          .value_or(std::unexpected(fill("存到 {} 失败：{}", {path, "这个文件里已经存着更新的世界"})));
  app.room.last_save_text = result ? *result : result.error();
  return result;
}

// ---- Background saves ----

BackgroundSaver::~BackgroundSaver() {
  {
    // Set under the mutex, so the thread cannot test its condition, miss the change and then sleep
    // through the notification.
    const std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  // There is no thread if no save was ever started. Otherwise this waits for a pending image to be
  // written before the members the thread uses are destroyed.
  if (thread_.joinable()) thread_.join();
}

// Holds one image at a time. While `busy_` is set, from the hand-over until the result is stored,
// a further image is refused with false and not queued.
bool BackgroundSaver::start(SaveImage image) {
  {
    const std::lock_guard lock(mutex_);
    if (busy_) return false;
    busy_ = true;
    skip_noted_ = false;
    job_ = std::move(image);
  }
  // The thread is made at the first save and kept for later ones. `thread_` is used outside the
  // mutex, so start must not be called from two threads at once.
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      BRELK_FAULT("the save thread could not be started");
    }
  }
  // The run loop and wait_idle sleep on the same condition, so waking just one waiter could wake
  // the wrong one.
  changed_.notify_all();
  return true;
}

// True once for each write in progress, however often saves are skipped meanwhile; start clears
// the mark for the next image.
bool BackgroundSaver::note_skip() {
  const std::lock_guard lock(mutex_);
  if (!busy_ || skip_noted_) return false;
  skip_noted_ = true;
  return true;
}

// Hands a result out once and leaves nothing behind. A result not collected before the next write
// finishes is replaced by the newer one.
std::optional<std::expected<std::string, std::string>> BackgroundSaver::finished() {
  const std::lock_guard lock(mutex_);
  return std::exchange(result_, std::nullopt);
}

// The thread stores its result before it clears `busy_`, under the same lock, so a call to
// finished() right after this one finds it.
void BackgroundSaver::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
}

// The mutex is held except while writing, so the loop can call start, note_skip and finished
// without waiting for the disk.
void BackgroundSaver::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    // A job handed over before the quit is still written: the loop stops only after it.
    changed_.wait(lock, [this] { return quit_ || job_.has_value(); });
    if (!job_) return;
    SaveImage image = std::move(*job_);
    // Moving out of an optional leaves it engaged, so without the reset the loop would take the
    // emptied image as another job.
    job_.reset();
    lock.unlock();
    // The wake-up often puts this thread on the loop's processor, ahead of the loop that woke
    // it; giving the processor back at once lets the loop finish its pass instead of waiting
    // for the milliseconds of listing and encoding to end.
    std::this_thread::yield();
    if (before_write_) before_write_();
    auto result = write_save_image(std::move(image));
    lock.lock();
    // An image that a newer save overtook has nothing to report.
    if (result) result_ = std::move(*result);
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace brelk
