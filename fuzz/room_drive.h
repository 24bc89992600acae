#pragma once

// A room driven by untrusted bytes, shared by the libFuzzer target and the seeded robustness
// test: players of mixed versions and permissions send frames through the real receive path
// (random bodies, hand-built bodies with edge values, raw garbage), connections come and go,
// and the server tick runs in between. Every frame the room queues is read back with the real
// decoder. A broken invariant of the server ends the process, so surviving the run is the
// first property; the driver reports the others.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/number.h"
#include "engine/chunk.h"
#include "engine/net.h"
#include "engine/room.h"
#include "engine/server.h"
#include "engine/tick.h"
#include "engine/world.h"

namespace brelk::fuzz {

// Where the driver's choices come from: the bytes of a fuzz input (zeros once they run out),
// or a seeded generator when no bytes are given.
class Draw {
 public:
  // Draws from `bytes`; exhausted() turns true once they are used up.
  explicit Draw(std::span<const std::uint8_t> bytes) : bytes_(bytes), seeded_(false) {}
  // Draws from a xorshift generator seeded with `seed`; never exhausted.
  explicit Draw(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1), seeded_(true) {}

  // The next byte.
  std::uint8_t u8() {
    if (seeded_) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      return static_cast<std::uint8_t>(state_ >> 24);
    }
    return pos_ < bytes_.size() ? bytes_[pos_++] : 0;
  }
  // The next four bytes as a little-endian number.
  std::uint32_t u32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(u8()) << (8 * i);
    return value;
  }
  // A number below `bound` (bound > 0).
  std::uint32_t below(std::uint32_t bound) { return u32() % bound; }
  // One element of a table.
  template <class T, std::size_t N>
  T pick(const std::array<T, N>& table) {
    return table[below(static_cast<std::uint32_t>(N))];
  }
  // True when the fuzz bytes are used up (never for a seeded draw).
  [[nodiscard]] bool exhausted() const { return !seeded_ && pos_ >= bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::uint64_t state_ = 0;
  bool seeded_;
};

inline constexpr std::array<std::int32_t, 14> kEdgeInts = {
    0, 1, -1, 126, 127, 128, 255, 256, -16, 160, 2147483647, -2147483647 - 1, 2147483646, -2147483647};

inline constexpr std::array<float, 20> kEdgeFloats = {
    0.0F, -0.0F, 0.5F, 1.0F, -1.0F, 127.9F, 128.0F, 160.0F, 160.0001F, -16.0F, -16.0001F, 5.0F, 3e38F, -3e38F,
    std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(), std::numeric_limits<float>::denorm_min(),
    2147483648.0F, -2147483648.0F, 1e30F};

inline constexpr std::array<float, 5> kOddFloats = {
    std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(), std::bit_cast<float>(0xFFFFFFFFu), std::bit_cast<float>(0x7F800001u)};

inline constexpr std::array<std::uint16_t, 14> kEdgeItems = {0, 1, 4, 58, 95, 96, 255, 256, 257, 300, 341, 342, 1000, 65535};
inline constexpr std::array<std::uint16_t, 6> kEdgeCounts = {0, 1, 2, 64, 65, 65535};
inline constexpr std::array<std::uint8_t, 12> kEdgeBytes = {0, 1, 5, 6, 8, 9, 35, 36, 50, 51, 95, 255};

// Where the hand-placed players stand: the spawn column, the top and the floor of the world,
// and the far edges of the coordinate range.
inline constexpr std::array<Vec3, 6> kStands = {{{8.5F, 70.0F, 8.5F},
                                                 {3.5F, 126.0F, -2.5F},
                                                 {-1.5F, -10.0F, 7.5F},
                                                 {2147483520.0F, 100.0F, 2147483520.0F},
                                                 {-2147483520.0F, 5.0F, -2147483520.0F},
                                                 {2147483648.0F, 160.0F, -2147483648.0F}}};

// The driven room and its connections.
class RoomDriver {
 public:
  // A world from `seed`, 26 seats, a password on some seeds, hand-joined players at every
  // stand with drawn versions, permissions and saved-style inventories, and mobs and items
  // beside them. Without `terrain` no column is generated (quicker, for the fuzzer).
  RoomDriver(std::uint64_t seed, Draw& draw, bool terrain = true) {
    room.world = new_world(seed);
    room.seats.assign(kMaxSeats, Seat{});
    room.capacity = kMaxSeats;
    if (seed % 3 == 0) room.password = "密码pw";
    // The columns round the spawn point and the near stands, as the opening of a world would
    // have generated them. At the far stands the players meet unloaded columns (air).
    for (const Vec3 stand : kStands) {
      if (!terrain || std::fabs(stand.x) > 1e6F || std::fabs(stand.z) > 1e6F) continue;
      const std::int32_t cx = floor_to<std::int32_t>(stand.x) >> 4;
      const std::int32_t cz = floor_to<std::int32_t>(stand.z) >> 4;
      for (std::int32_t dx = -1; dx <= 1; ++dx) {
        for (std::int32_t dz = -1; dz <= 1; ++dz) {
          const auto wide = [](std::int32_t c, std::int32_t d) {
            return clamp_cast<std::int32_t>(static_cast<std::int64_t>(c) + d);
          };
          generate_chunk(room.world, wide(cx, dx), wide(cz, dz));
        }
      }
    }
    for (std::size_t i = 0; i < kStands.size(); ++i) join_by_hand(draw, kStands[i]);
    for (int i = 0; i < 4; ++i) connect(draw);
  }

  // Runs `steps` drawn steps (fewer when the fuzz bytes run out). Returns nullptr when every
  // queued frame decoded, else what went wrong.
  const char* run(Draw& draw, std::size_t steps) {
    for (std::size_t n = 0; n < steps && !draw.exhausted(); ++n) {
      if (const char* broken = step(draw)) return broken;
    }
    return drain_all();
  }

  Room room;
  std::uint64_t frames_read = 0;
  std::uint64_t bad_closes = 0;  // connections closed for bytes that did not decode
  std::uint64_t fed = 0;         // feeds to a connection
  std::uint64_t requests = 0;    // frames built for the feeds
  // Frames read back, by the variant index of their message.
  std::array<std::uint64_t, std::variant_size_v<Message>> read_by_kind{};

 private:
  std::uint32_t next_id_ = 1;

  const char* step(Draw& draw) {
    if (live_count() < 10) {
      if (draw.below(2) == 0) {
        join_by_hand(draw, draw.pick(kStands));
      } else {
        connect(draw);
      }
    }
    const std::uint32_t choice = draw.below(100);
    if (choice < 6) {
      server_tick(room);
    } else if (choice < 8) {
      connect(draw);
    } else if (choice < 10) {
      close_leaving();
    } else {
      const std::uint32_t id = some_player(draw);
      if (id == 0) {
        connect(draw);
        return nullptr;
      }
      Bytes bytes;
      if (choice < 86) {
        // Clients pipeline: up to four requests arrive in one read.
        const std::uint32_t count = 1 + draw.below(4);
        for (std::uint32_t i = 0; i < count; ++i) append_body_frame(bytes, edge_body(draw, id));
      } else if (choice < 96) {
        append_body_frame(bytes, random_body(draw));
      } else {
        const std::uint32_t length = draw.below(48);
        for (std::uint32_t i = 0; i < length; ++i) bytes.push_back(draw.u8());
        // Garbage mostly leaves the stream waiting inside a frame; such a client hangs up.
        feed(id, bytes);
        if (draw.below(4) != 0) (void)remove_player(room, id);
        return drain_all();
      }
      feed(id, bytes);
    }
    return drain_all();
  }

  // ---- Connections ----

  std::size_t live_count() const {
    std::size_t live = 0;
    for (const auto& [id, player] : room.players) live += is_live(player) ? 1 : 0;
    return live;
  }

  void join_by_hand(Draw& draw, Vec3 pos) {
    const std::uint32_t id = next_id_++;
    Player& player = add_player(room, id, "127.0.0.1");
    player.version = 1 + draw.below(kProtocolVersion);
    player.preamble_seen = true;
    std::size_t seat = 0;
    while (seat < room.seats.size() && room.seats[seat].taken) ++seat;
    if (seat == room.seats.size()) return;
    const auto perms = static_cast<Perms>(draw.below(32));
    room.seats[seat] = Seat{.taken = true, .perms = perms};
    player.name = std::string(1, static_cast<char>('a' + seat));
    player.perms = perms;
    player.joined = true;
    player.last_pos = pos;
    player.inventory = drawn_inventory(draw);
    Entity entity;
    entity.id = room.world.next_entity_id++;
    entity.kind = EntityKind::Player;
    entity.pos = pos;
    entity.width = 0.6F;
    entity.height = 1.8F;
    entity.hp = 20;
    room.world.entities.push_back(entity);
    player.entity_id = entity.id;
    player.known.insert(entity.id);
    // Company: a mob of every kind and an item of a drawn stack, within reach.
    if (room.world.entities.size() > 60) return;
    for (std::uint8_t kind = 0; kind <= 4; ++kind) {
      Entity mob;
      mob.id = room.world.next_entity_id++;
      mob.kind = EntityKind::of_mob(static_cast<MobKind>(kind));
      mob.pos = Vec3{pos.x + static_cast<float>(kind) - 2.0F, pos.y, pos.z + 1.5F};
      mob.width = kind == 4 ? 0.6F : 0.9F;
      mob.height = kind == 4 ? 1.8F : 0.9F;
      mob.hp = static_cast<std::int16_t>(draw.below(3) == 0 ? 1 : 10);
      room.world.entities.push_back(mob);
    }
    const std::uint16_t item_id = draw.pick(kEdgeItems);
    const std::uint16_t item_count = draw.pick(kEdgeCounts);
    if (item_id != 0 && item_count != 0) {
      spawn_dropped_item(room.world, Stack{item_id, item_count, 0}, Vec3{pos.x, pos.y + 0.5F, pos.z - 1.0F});
    }
  }

  // An inventory as the save reader or the join would give one: a drawn block through the
  // block reader's clamps, with edge ids, counts and durabilities in many slots.
  static Inventory drawn_inventory(Draw& draw) {
    std::array<std::uint8_t, kInventoryBlockSize> block{};
    block[0] = draw.u8();
    block[1] = draw.u8();
    for (std::size_t slot = 0; slot < kInventorySlots; ++slot) {
      const std::size_t at = 3 + slot * 6;
      const std::uint16_t id = draw.below(4) == 0 ? 0 : draw.pick(kEdgeItems);
      const std::uint16_t count = draw.pick(kEdgeCounts);
      const std::uint16_t durability = draw.pick(kEdgeCounts);
      block[at] = static_cast<std::uint8_t>(id);
      block[at + 1] = static_cast<std::uint8_t>(id >> 8);
      block[at + 2] = static_cast<std::uint8_t>(count);
      block[at + 3] = static_cast<std::uint8_t>(count >> 8);
      block[at + 4] = static_cast<std::uint8_t>(durability);
      block[at + 5] = static_cast<std::uint8_t>(durability >> 8);
    }
    return inventory_from_block(block);
  }

  // A new connection: preamble of a drawn version (some refused), then most often a Hello.
  void connect(Draw& draw) {
    const std::uint32_t id = next_id_++;
    add_player(room, id, draw.below(8) == 0 ? "10.0.0.1" : "127.0.0.1");
    std::uint16_t version = static_cast<std::uint16_t>(draw.below(9));
    if (draw.below(16) == 0) version = static_cast<std::uint16_t>(draw.u32());
    Bytes bytes = {'Q', 'V', static_cast<std::uint8_t>(version), static_cast<std::uint8_t>(version >> 8)};
    if (draw.below(5) != 0) {
      Bytes body = {1};
      write_bytes(body, drawn_text(draw, kNameCap + 2));
      write_bytes(body, draw.below(2) == 0 ? std::string("密码pw") : drawn_text(draw, kNameCap + 2));
      append_body_frame(bytes, body);
    }
    feed(id, bytes);
  }

  // What the loop does with a closed connection: the player record goes.
  void close_leaving() {
    std::vector<std::uint32_t> leaving;
    for (const auto& [id, player] : room.players) {
      if (player.leaving) leaving.push_back(id);
    }
    for (const std::uint32_t id : leaving) (void)remove_player(room, id);
  }

  std::uint32_t some_player(Draw& draw) {
    std::vector<std::uint32_t> ids;
    for (const auto& [id, player] : room.players) {
      if (!player.leaving) ids.push_back(id);
    }
    if (ids.empty()) return 0;
    std::sort(ids.begin(), ids.end());  // the map has no stable order; the draw must replay
    return ids[draw.below(static_cast<std::uint32_t>(ids.size()))];
  }

  // Bytes from the connection through the real receive path; bad bytes close it.
  void feed(std::uint32_t id, const Bytes& bytes) {
    bool backlog = false;
    ++fed;
    if (receive_bytes(room, id, bytes, &backlog) == ReceiveOutcome::BadBytes) {
      ++bad_closes;
      (void)remove_player(room, id);
      return;
    }
    while (backlog) {
      if (drain_backlog(room, id, &backlog) == ReceiveOutcome::BadBytes) {
        (void)remove_player(room, id);
        return;
      }
    }
  }

  // Every queued frame must be one whole frame the decoder takes.
  const char* drain_all() {
    for (auto& [id, player] : room.players) {
      for (const Frame& frame : player.send_queue) {
        if (!frame) return "a null frame was queued";
        RecvBuffer buffer;
        buffer.bytes = *frame;
        const auto decoded = decode_frame(buffer);
        if (!decoded) return "the server queued a frame its own decoder refuses";
        if (!decoded->has_value()) return "the server queued an incomplete frame";
        if (buffer.unread() != 0) return "the server queued bytes after a frame";
        ++frames_read;
        ++read_by_kind[(*decoded)->index()];
      }
      player.send_queue.clear();
    }
    return nullptr;
  }

  // ---- Bodies ----

  void append_body_frame(Bytes& out, const Bytes& body) {
    ++requests;
    write_varint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
  }

  static Bytes random_body(Draw& draw) {
    Bytes body;
    body.push_back(draw.below(8) == 0 ? draw.u8() : static_cast<std::uint8_t>(1 + draw.below(29)));
    const std::uint32_t length = draw.below(4) == 0 ? draw.below(340) : draw.below(40);
    for (std::uint32_t i = 0; i < length; ++i) body.push_back(draw.below(3) == 0 ? draw.pick(kEdgeBytes) : draw.u8());
    return body;
  }

  static std::string drawn_text(Draw& draw, std::size_t max) {
    static constexpr std::array<const char*, 12> kPieces = {
        "a", "/", " ", "\t", "\n", "\x7f", "\x01", "你好", "「」", "\xe2\x80\xae", "\xef\xbf\xbf", "\xf0\x9f\x98\x80"};
    std::string text = draw.below(4) == 0 ? "/" : "";
    const std::uint32_t pieces = draw.below(8) == 0 ? 400 : draw.below(12);
    for (std::uint32_t i = 0; i < pieces && text.size() < max; ++i) text += kPieces[draw.below(kPieces.size())];
    if (draw.below(3) != 0 && text.size() > max) text.resize(max);  // may cut a character in two
    if (draw.below(32) == 0) text += "\xc3\x28";                   // not UTF-8
    return text;
  }

  float coordinate_float(Draw& draw, float near) {
    switch (draw.below(12)) {
      case 0: return draw.pick(kEdgeFloats);
      case 1: return draw.below(4) == 0 ? draw.pick(kOddFloats) : near;
      case 2: return draw.below(4) == 0 ? std::bit_cast<float>(draw.u32()) : near;
      default: return near + (static_cast<float>(draw.below(1201)) - 600.0F) / 100.0F;
    }
  }

  std::int32_t coordinate_int(Draw& draw, float near) {
    if (draw.below(4) == 0) return draw.pick(kEdgeInts);
    const std::int64_t base = std::isfinite(near) ? static_cast<std::int64_t>(std::floor(
                                                        std::clamp(near, -2147483648.0F, 2147483520.0F)))
                                                  : 0;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(base + draw.below(13) - 6, std::numeric_limits<std::int32_t>::min(),
                                                          std::numeric_limits<std::int32_t>::max()));
  }

  // A body of a request a client may send, with edge values, written field by field so
  // that values the encoder would never write still reach the decoder.
  Bytes edge_body(Draw& draw, std::uint32_t player_id) {
    const Player* player = find_player(room, player_id);
    const Entity* self = player != nullptr ? entity_by_id(room.world, player->entity_id) : nullptr;
    const Vec3 at = self != nullptr ? self->pos : room.world.spawn;
    const std::uint32_t own = player != nullptr ? player->entity_id : 0;
    Bytes body;
    const auto cell = [&] {
      write_i32(body, coordinate_int(draw, at.x));
      const std::int32_t y = coordinate_int(draw, at.y + 1.6F);
      write_i32(body, draw.below(8) == 0 ? draw.pick(kEdgeInts) : std::clamp(y, 0, 127));
      write_i32(body, coordinate_int(draw, at.z));
    };
    const auto entity_id = [&]() -> std::uint32_t {
      switch (draw.below(4)) {
        case 0: return own;
        case 1: return draw.u32();
        default: return room.world.entities.empty()
                            ? 0
                            : room.world.entities[draw.below(static_cast<std::uint32_t>(room.world.entities.size()))].id;
      }
    };
    switch (draw.below(15)) {
      case 0: {  // Hello, also from players already in
        body.push_back(1);
        write_bytes(body, drawn_text(draw, kNameCap));
        if (draw.below(2) == 0) write_bytes(body, drawn_text(draw, kNameCap));
        break;
      }
      case 1:
      case 2:
      case 3: {  // MoveEntity
        body.push_back(5);
        write_varint(body, draw.below(8) == 0 ? entity_id() : own);
        const float vx = draw.below(2) == 0 ? draw.pick(kEdgeFloats) : 0.1F;
        const bool odd = draw.below(16) == 0;
        write_f32(body, coordinate_float(draw, at.x));
        write_f32(body, coordinate_float(draw, at.y));
        write_f32(body, coordinate_float(draw, at.z));
        write_f32(body, vx);
        write_f32(body, draw.below(2) == 0 ? draw.pick(kEdgeFloats) : -0.08F);
        write_f32(body, odd ? std::bit_cast<float>(draw.u32()) : vx);
        write_f32(body, draw.below(2) == 0 ? draw.pick(kOddFloats) : std::bit_cast<float>(draw.u32()));
        write_f32(body, draw.below(2) == 0 ? draw.pick(kOddFloats) : draw.pick(kEdgeFloats));
        write_i16(body, static_cast<std::int16_t>(draw.u32()));
        body.push_back(draw.u8());
        break;
      }
      case 4: body.push_back(10); body.push_back(draw.pick(kEdgeBytes)); break;  // Select
      case 5:  // MoveInv
        body.push_back(11);
        body.push_back(draw.below(8) == 0 ? draw.pick(kEdgeBytes) : static_cast<std::uint8_t>(draw.below(51)));
        body.push_back(draw.below(8) == 0 ? draw.pick(kEdgeBytes) : static_cast<std::uint8_t>(draw.below(51)));
        break;
      case 6: body.push_back(12); body.push_back(draw.below(4) == 0 ? draw.u8() : draw.below(2)); break;  // Craft
      case 7:
      case 8:  // Dig
        body.push_back(13);
        cell();
        break;
      case 9:
      case 10: {  // Place of the held item, or of an edge id
        body.push_back(14);
        cell();
        body.push_back(draw.below(16) == 0 ? draw.u8() : static_cast<std::uint8_t>(draw.below(6)));
        const std::uint16_t held =
            player != nullptr ? player->inventory.s[held_slot(player->inventory)].id : std::uint16_t{0};
        body.push_back(draw.below(2) == 0 ? static_cast<std::uint8_t>(held) : draw.pick(kEdgeBytes));
        body.push_back(draw.below(8) == 0 ? draw.u8() : static_cast<std::uint8_t>(draw.below(16)));
        break;
      }
      case 11:  // Use or Drop
        if (draw.below(2) == 0) {
          body.push_back(15);
          body.push_back(draw.pick(kEdgeBytes));
        } else {
          body.push_back(16);
          body.push_back(draw.pick(kEdgeBytes));
          body.push_back(draw.below(4) == 0 ? draw.u8() : draw.below(2));
        }
        break;
      case 12:  // Attack
        body.push_back(17);
        write_varint(body, entity_id());
        break;
      case 13:  // Chat
        body.push_back(18);
        write_varint(body, draw.below(2) == 0 ? 0 : draw.u32());
        write_bytes(body, drawn_text(draw, kTextCap + 8));
        break;
      default:  // Ping, Sleep, Bye
        switch (draw.below(3)) {
          case 0:
            body.push_back(21);
            write_u64(body, (static_cast<std::uint64_t>(draw.u32()) << 32) | draw.u32());
            break;
          case 1:
            body.push_back(25);
            cell();
            break;
          default:
            body.push_back(20);
            write_varint(body, draw.u32());
            write_bytes(body, drawn_text(draw, kNameCap));
            break;
        }
        break;
    }
    return body;
  }
};

}  // namespace brelk::fuzz
