#pragma once

// The properties the save file's reader and the stops file's reader must keep on any
// input, shared by the libFuzzer targets and the corpus regression test (which runs them
// with the normal compiler).

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/server.h"
#include "engine/serverapp.h"
#include "engine/world.h"

namespace brelk::fuzz {

// `data` with its last eight bytes replaced by the FNV-1a 64 of the bytes from `from` up to
// them, so that a mutated file gets past the checksum to the readers behind it. Files too
// short to hold a checksum after `from` come back unchanged.
inline Bytes with_checksum(const std::uint8_t* data, std::size_t size, std::size_t from) {
  Bytes bytes(data, data + size);
  if (size < from + 8) return bytes;
  const std::uint64_t checksum = fnv1a64(std::span(bytes).subspan(from, size - 8 - from));
  for (std::size_t i = 0; i < 8; ++i) bytes[size - 8 + i] = static_cast<std::uint8_t>(checksum >> (8 * i));
  return bytes;
}

// What the server writes when it saves again right after opening `contents`: the contents
// laid into a fresh world of their seed and collected back with their player records.
inline std::expected<Bytes, SaveError> resave(SaveContents contents) {
  World world = new_world(contents.seed);
  std::vector<SavedPlayerRecord> players = std::move(contents.players);
  apply_save(world, contents);
  return encode_save(collect_save_contents(world, std::move(players)));
}

// Decodes `bytes` as a save file. Returns nullptr when every property held, else the first
// one broken: a file the reader accepts re-saves without an error, the re-saved file is
// accepted again, and opening and saving that one gives the same bytes, so both files
// open to the same world (floats compared by bit pattern).
inline const char* check_save_bytes(std::span<const std::uint8_t> bytes) {
  auto first = decode_save(bytes);
  if (!first) {
    (void)save_error_text(first.error());
    return nullptr;
  }
  const auto saved = resave(std::move(*first));
  if (!saved) return "an accepted save file does not save again";
  auto second = decode_save(*saved);
  if (!second) return "a re-saved file is refused";
  const auto saved_again = resave(std::move(*second));
  if (!saved_again) return "a re-saved file does not save again";
  if (*saved_again != *saved) return "a re-saved file opens to a different world";
  return nullptr;
}

// check_save_bytes over the file as it is and over the file with its checksum made right.
inline const char* check_save(const std::uint8_t* data, std::size_t size) {
  if (const char* broken = check_save_bytes(std::span(data, size))) return broken;
  return check_save_bytes(with_checksum(data, size, 0));
}

// Where the checksummed body of a stops file begins: after the magic and the version byte.
inline constexpr std::size_t kStopsBodyStart = 5;

// Decodes `bytes` as a stops file. nullptr when every property held, else the first one
// broken: an accepted map encodes to a file that decodes to the same map and encodes to
// the same bytes.
inline const char* check_stops_bytes(std::span<const std::uint8_t> bytes) {
  const auto stops = decode_stops(bytes);
  if (!stops) return nullptr;
  const Bytes written = encode_stops(*stops);
  const auto again = decode_stops(written);
  if (!again) return "an accepted stops file is refused once written again";
  if (*again != *stops) return "a written stops file reads back different";
  if (encode_stops(*again) != written) return "a written stops file writes different bytes";
  return nullptr;
}

// The entity record's properties, read with both treatments of non-finite motion: the
// position stays inside the data and only moves forward; a record the wire accepts can be
// written; a writable record written and read again is consumed whole and writes the same
// bytes.
inline const char* check_entity_record(std::span<const std::uint8_t> bytes) {
  for (const NonFiniteMotion motion : {NonFiniteMotion::Refuse, NonFiniteMotion::Accept}) {
    ByteCursor cursor(bytes);
    const auto entity = read_entity(cursor, motion);
    if (cursor.pos > bytes.size()) return "read position left the data";
    if (!entity) continue;
    if (cursor.pos == 0) return "an entity record consumed nothing";
    const bool writable = entity_writable(*entity);
    if (motion == NonFiniteMotion::Refuse && !writable) return "an entity the wire accepts cannot be written";
    if (!writable) continue;
    Bytes written;
    write_entity(written, *entity);
    ByteCursor again(written);
    const auto reread = read_entity(again, motion);
    if (!reread) return "a written entity record is refused";
    if (again.pos != written.size()) return "a written entity record is not consumed whole";
    Bytes rewritten;
    write_entity(rewritten, *reread);
    if (rewritten != written) return "a written entity record reads back different";
  }
  return nullptr;
}

// The stops file's properties over the data as it is and with its checksum made right,
// then the entity record's over the same bytes.
inline const char* check_records(const std::uint8_t* data, std::size_t size) {
  if (const char* broken = check_stops_bytes(std::span(data, size))) return broken;
  if (const char* broken = check_stops_bytes(with_checksum(data, size, kStopsBodyStart))) return broken;
  return check_entity_record(std::span(data, size));
}

}  // namespace brelk::fuzz
