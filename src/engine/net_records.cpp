// The entity record and the inventory block: the two binary records shared by the
// protocol and the save file.
#include "engine/net.h"

#include <algorithm>

#include "base/fault.h"

namespace brelk {

// These numbers go into both the protocol and saved worlds, so changing one would change the
// meaning of data already written. Mobs start at 10: mob kind 2 is written as 12.
// entity_kind_from_byte must stay the exact reverse.
std::uint8_t entity_kind_byte(EntityKind kind) {
  switch (kind.tag) {
    case EntityKind::Player: return 0;
    case EntityKind::Item: return 1;
    case EntityKind::Arrow: return 2;
    case EntityKind::Snowball: return 3;
    case EntityKind::Minecart: return 4;
    case EntityKind::Mob:
      // Without this check mob kind 5 would become byte 15, which entity_kind_from_byte refuses,
      // and the record could not be read again.
      if (static_cast<std::uint8_t>(kind.mob) > 4) BRELK_FAULT("entity kind with a mob kind above 4");
      return static_cast<std::uint8_t>(10 + static_cast<std::uint8_t>(kind.mob));
  }
  BRELK_FAULT("entity kind with an unknown tag");
}

// Bytes 5 to 9 and those above 14 belong to no kind and give nullopt, so the caller decides how to
// report them.
std::optional<EntityKind> entity_kind_from_byte(std::uint8_t byte) {
  switch (byte) {
    case 0: return EntityKind(EntityKind::Player);
    case 1: return EntityKind(EntityKind::Item);
    case 2: return EntityKind(EntityKind::Arrow);
    case 3: return EntityKind(EntityKind::Snowball);
    case 4: return EntityKind(EntityKind::Minecart);
    default: break;
  }
  // The range test has to come before the cast, as the cast itself would accept other numbers: 14
  // becomes mob kind 4, and 15 is turned away.
  if (byte >= 10 && byte <= 14) return EntityKind::of_mob(static_cast<MobKind>(byte - 10));
  return std::nullopt;
}

namespace {

// The comparison already rejects NaN, zero and negatives; the finite test is what keeps out
// positive infinity.
bool size_valid(float value) { return is_finite_f32(value) && value > 0; }


}  // namespace

// Mirrors what read_entity refuses, so that a record that passes here can be read back. Yaw, pitch
// and power are checked on neither side. An unknown kind tag is not caught here but faults later,
// in entity_kind_byte.
bool entity_writable(const Entity& entity) {
  if (!is_finite_vec(entity.pos) || !is_finite_vec(entity.vel)) return false;
  if (entity.stack && (entity.stack->id == 0 || entity.stack->count == 0)) return false;
  if (!size_valid(entity.width) || !size_valid(entity.height)) return false;
  if (entity.kind.tag == EntityKind::Mob && static_cast<std::uint8_t>(entity.kind.mob) > 4) return false;
  return true;
}

// The order of the writes is the format and must match read_entity step by step. The check comes
// before the first byte is appended, so a refused entity leaves out untouched.
void write_entity(Bytes& out, const Entity& entity) {
  if (!entity_writable(entity)) {
    BRELK_FAULT("entity record would be refused: non-finite position or velocity, empty stack or bad size");
  }
  write_varint(out, entity.id);
  out.push_back(entity_kind_byte(entity.kind));
  // Bits 4 and 8 tell the reader whether a stack and a target follow further on. An entity on the
  // ground that has a stack and no target gets 1 + 4 = 5.
  out.push_back(static_cast<std::uint8_t>((entity.on_ground ? 1 : 0) | (entity.in_water ? 2 : 0) |
                                          (entity.stack ? 4 : 0) | (entity.target ? 8 : 0)));
  for (const Vec3* v : {&entity.pos, &entity.vel}) {
    write_f32(out, v->x);
    write_f32(out, v->y);
    write_f32(out, v->z);
  }
  write_f32(out, entity.yaw);
  write_f32(out, entity.pitch);
  write_i16(out, entity.hp);
  write_f32(out, entity.width);
  write_f32(out, entity.height);
  write_varint(out, entity.age);
  write_varint(out, entity.pickup_delay);
  write_varint(out, entity.hurt_ticks);
  write_varint(out, entity.ai_timer);
  // Absent parts take up no bytes at all, so the reader can find power and owner only by following
  // the flags.
  if (entity.stack) {
    write_u16(out, entity.stack->id);
    write_u16(out, entity.stack->count);
    write_u16(out, entity.stack->durability);
  }
  if (entity.target) {
    const auto& [x, y, z] = *entity.target;
    write_i32(out, x);
    write_i32(out, y);
    write_i32(out, z);
  }
  write_f32(out, entity.power);
  write_varint(out, entity.owner);
}

namespace {

using EntityResult = std::expected<Entity, EntityRecordError>;

// A varint can carry more than 32 bits. Such a value is refused and not cut down, since
// 0x100000001 would otherwise turn quietly into id 1.
std::expected<std::uint32_t, EntityRecordError> read_record_u32(ByteCursor& c) {
  const auto value = read_varint(c);
  if (!value) return std::unexpected(EntityRecordError::Truncated);
  if (*value > 0xFFFFFFFFu) return std::unexpected(EntityRecordError::TooBig);
  return static_cast<std::uint32_t>(*value);
}

// Turns an optional read into a bool, so that reads can be chained with && and stop at the first
// one that fails. A failed read leaves into as it was.
template <typename T>
bool take(std::optional<T> read, T& into) {
  if (!read) return false;
  into = *read;
  return true;
}

}  // namespace

// On an error the cursor may stand in the middle of the record, so the caller cannot go on reading
// from there. Unless motion is Refuse, non-finite positions and velocities come back unchanged,
// and the caller has to mend them before write_entity will take the entity.
std::expected<Entity, EntityRecordError> read_entity(ByteCursor& c, NonFiniteMotion motion) {
  constexpr auto kTruncated = EntityRecordError::Truncated;
  // Members that the record does not carry keep the defaults of a fresh Entity.
  Entity e;

  const auto id = read_record_u32(c);
  if (!id) return std::unexpected(id.error());
  e.id = *id;

  const auto kind_byte = read_u8(c);
  if (!kind_byte) return std::unexpected(kTruncated);
  const auto kind = entity_kind_from_byte(*kind_byte);
  // Reported at once, so a bad kind byte gives BadEntity even if the record is also cut short
  // after it.
  if (!kind) return std::unexpected(EntityRecordError::BadEntity);
  e.kind = *kind;

  std::uint8_t flags = 0;
  if (!take(read_u8(c), flags)) return std::unexpected(kTruncated);
  // Bits above 8 are not looked at, so a record that has them set is still read.
  e.on_ground = (flags & 1) != 0;
  e.in_water = (flags & 2) != 0;

  // pos, vel, yaw, pitch, hp, width, height are fixed width: 8 floats, an i16, 2 floats.
  const bool fixed_ok = take(read_f32(c), e.pos.x) && take(read_f32(c), e.pos.y) && take(read_f32(c), e.pos.z) &&
                        take(read_f32(c), e.vel.x) && take(read_f32(c), e.vel.y) && take(read_f32(c), e.vel.z) &&
                        take(read_f32(c), e.yaw) && take(read_f32(c), e.pitch) && take(read_i16(c), e.hp) &&
                        take(read_f32(c), e.width) && take(read_f32(c), e.height);
  // The part takes 42 bytes: 8 floats are 32, the hp is 2 and the last 2 floats are 8. The &&
  // chain reads from left to right, so its order is the byte order.
  if (!fixed_ok) return std::unexpected(kTruncated);

  for (std::uint32_t* field : {&e.age, &e.pickup_delay, &e.hurt_ticks, &e.ai_timer}) {
    const auto value = read_record_u32(c);
    if (!value) return std::unexpected(value.error());
    *field = *value;
  }

  if ((flags & 4) != 0) {
    Stack stack;
    if (!(take(read_u16(c), stack.id) && take(read_u16(c), stack.count) && take(read_u16(c), stack.durability))) {
      return std::unexpected(kTruncated);
    }
    // Keeps the rule that a present stack is never empty; an entity without one must have the flag
    // clear.
    if (stack.id == 0 || stack.count == 0) return std::unexpected(EntityRecordError::BadEntity);
    e.stack = stack;
  }

  if ((flags & 8) != 0) {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t z = 0;
    if (!(take(read_i32(c), x) && take(read_i32(c), y) && take(read_i32(c), z))) return std::unexpected(kTruncated);
    e.target = std::tuple{x, y, z};
  }

  if (!take(read_f32(c), e.power)) return std::unexpected(kTruncated);
  const auto owner = read_record_u32(c);
  if (!owner) return std::unexpected(owner.error());
  e.owner = *owner;

  // Checked once the whole record has been read, so a short record is Truncated first.
  // A position or velocity that is not finite would poison every step and every frame
  // that carries the entity, so such a record is refused rather than taken as it is,
  // unless the caller mends it (the opening of a saved world).
  if (motion == NonFiniteMotion::Refuse && (!is_finite_vec(e.pos) || !is_finite_vec(e.vel))) {
    return std::unexpected(EntityRecordError::BadEntity);
  }
  // Checked whatever motion says: the leniency covers position and velocity, not the size.
  if (!size_valid(e.width) || !size_valid(e.height)) return std::unexpected(EntityRecordError::BadEntity);
  return e;
}

// Three header bytes, then six per slot, empty ones included, so the block has the same length
// whatever is carried.
void write_inventory(Bytes& out, const Inventory& inventory) {
  out.push_back(inventory.selected);
  out.push_back(inventory.grid_size);
  // The third header byte is a constant 0; inventory_from_block starts reading at offset 3 and
  // passes over it.
  out.push_back(0);
  for (const Stack& slot : inventory.s) {
    write_u16(out, slot.id);
    write_u16(out, slot.count);
    write_u16(out, slot.durability);
  }
}

// Bends odd values into range and does not fail: a selected slot of 200 becomes 8, a grid size of
// 0 becomes 2 and one of 7 becomes 3.
Inventory inventory_from_block(std::span<const std::uint8_t, kInventoryBlockSize> block) {
  Inventory inventory;
  inventory.selected = std::min<std::uint8_t>(block[0], 8);
  inventory.grid_size = block[1] >= 3 ? 3 : 2;
  ByteCursor c(block, 3);
  for (Stack& slot : inventory.s) {
    // The block is exactly long enough for every slot, so these reads cannot fail.
    const std::uint16_t id = *read_u16(c);
    const std::uint16_t count = *read_u16(c);
    const std::uint16_t durability = *read_u16(c);
    // A slot with an id but no count, or the reverse, becomes a plain empty Stack, so leftover
    // durability does not survive.
    slot = (id == 0 || count == 0) ? Stack{} : Stack{id, count, durability};
  }
  return inventory;
}

// Truncated is the one error possible, because bad values are adjusted and not refused. first<>()
// turns the run-time span into the fixed-size one that inventory_from_block asks for.
std::expected<Inventory, DecodeError> read_inventory(ByteCursor& cursor) {
  const auto block = read_raw(cursor, kInventoryBlockSize);
  if (!block) return std::unexpected(DecodeError::Truncated);
  return inventory_from_block(block->first<kInventoryBlockSize>());
}

// A name that is absent and one that cannot be read both come back empty; the caller cannot tell
// them apart.
std::string read_opt_name(ByteCursor& cursor) {
  if (cursor.at_end()) return {};
  auto name = read_string(cursor, kNameCap);
  if (!name) return {};
  return std::move(*name);
}

// Element i is bit i, lowest first: a byte of 5 sets elements 0 and 2.
std::optional<std::array<bool, 8>> read_flag_bits(ByteCursor& cursor) {
  const auto byte = read_u8(cursor);
  if (!byte) return std::nullopt;
  std::array<bool, 8> bits{};
  for (int i = 0; i < 8; ++i) bits[static_cast<std::size_t>(i)] = ((*byte >> i) & 1) != 0;
  return bits;
}

// Ties the block size to its layout. The unchecked reads in inventory_from_block depend on this
// sum, so a change of slot count or slot size must fail here first.
static_assert(3 + 6 * kInventorySlots == kInventoryBlockSize);

}  // namespace brelk
