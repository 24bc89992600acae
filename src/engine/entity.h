#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>

#include "base/number.h"
#include "engine/chunk.h"

namespace brelk {

// ---------------------------------------------------------------------------
// Entities: the record of every moving thing, kept by the world and carried by the
// protocol and the save file
// ---------------------------------------------------------------------------

// A point or a velocity in blocks (per tick for velocities).
struct Vec3 {
  float x = 0;
  float y = 0;
  float z = 0;

  friend bool operator==(const Vec3&, const Vec3&) = default;
};

// True when all three components are finite.
[[nodiscard]] constexpr bool is_finite_vec(const Vec3& v) {
  return is_finite_f32(v.x) && is_finite_f32(v.y) && is_finite_f32(v.z);
}

// The kinds of mob; the number is the wire byte (Death effects) and 10 less than the record byte.
enum class MobKind : std::uint8_t { Pig = 0, Cow = 1, Sheep = 2, Chicken = 3, Zombie = 4 };

// What an entity is. `mob` is meaningful only when `tag` is Mob and is Pig otherwise,
// so two kinds compare equal exactly when they are the same kind.
struct EntityKind {
  enum Tag : std::uint8_t { Player, Item, Mob, Arrow, Snowball, Minecart };

  Tag tag = Player;
  MobKind mob = MobKind::Pig;

  constexpr EntityKind() = default;
  constexpr EntityKind(Tag t) : tag(t) {}  // NOLINT: implicit on purpose, EntityKind k = EntityKind::Item
  [[nodiscard]] static constexpr EntityKind of_mob(MobKind kind) {
    EntityKind k(Mob);
    k.mob = kind;
    return k;
  }
  [[nodiscard]] constexpr bool is_mob() const { return tag == Mob; }
  [[nodiscard]] constexpr bool is_mob(MobKind kind) const { return tag == Mob && mob == kind; }

  friend constexpr bool operator==(const EntityKind&, const EntityKind&) = default;
};

// The record of every moving thing in the world's entity list, found by id.
struct Entity {
  std::uint32_t id = 0;
  EntityKind kind;
  Vec3 pos;  // bottom centre of the box, in blocks
  Vec3 vel;  // blocks per tick
  float yaw = 0;
  float pitch = 0;
  bool on_ground = false;
  bool in_water = false;
  std::uint32_t age = 0;
  std::int16_t hp = 0;
  float width = 0;
  float height = 0;
  std::optional<Stack> stack;
  std::uint32_t pickup_delay = 0;
  std::uint32_t hurt_ticks = 0;
  std::optional<std::tuple<std::int32_t, std::int32_t, std::int32_t>> target;
  std::uint32_t ai_timer = 0;
  float power = 0;
  std::uint32_t owner = 0;
  // Not carried by the entity record:
  std::uint32_t love = 0;
  std::uint32_t breed_cool = 0;
  std::uint32_t death = 0;
  std::uint32_t invuln = 0;
  std::uint16_t chill = 0;
  std::uint16_t guard = 0;
  std::uint16_t frost = 0;
  bool warm_hand = false;
  std::uint16_t panic = 0;
  std::uint32_t wool_timer = 0;

  // Field-wise equality; floats compare as floats (NaN != NaN), so tests that need
  // bit-exact comparison compare the bit patterns themselves.
  friend bool operator==(const Entity&, const Entity&) = default;
};


// ---------------------------------------------------------------------------
// Mob kinds
// ---------------------------------------------------------------------------

// Number of mob kinds (MobKind 0 to 4).
inline constexpr std::size_t kMobKindCount = 5;

// A mob whose `power` is at least this is a young animal (1.0 at birth); it grows up
// when its breeding cool-down runs out.
inline constexpr float kYoungPower = 0.5F;

// How much slower a young animal walks than an adult.
inline constexpr float kYoungSpeedFactor = 0.6F;

// One row of the mob-kind table: the adult box and hp, the young box, and the walking
// speed in blocks per tick.
struct MobInfo {
  float width = 0;
  float height = 0;
  float young_width = 0;
  float young_height = 0;
  std::int16_t hp = 0;
  float speed = 0;
};

// The mob-kind table, indexed by MobKind. Every rule that makes or grows a mob (terrain's
// first animals, spawning, breeding, the entity step) reads its sizes here.
inline constexpr std::array<MobInfo, kMobKindCount> kMobTable = {{
    // Pig
    {.width = 0.9F, .height = 0.9F, .young_width = 0.522F, .young_height = 0.522F, .hp = 10, .speed = 0.03F},
    // Cow
    {.width = 0.9F, .height = 0.9F, .young_width = 0.522F, .young_height = 0.522F, .hp = 10, .speed = 0.03F},
    // Sheep
    {.width = 0.9F, .height = 0.9F, .young_width = 0.522F, .young_height = 0.522F, .hp = 8, .speed = 0.03F},
    // Chicken
    {.width = 0.4F, .height = 0.7F, .young_width = 0.232F, .young_height = 0.406F, .hp = 4, .speed = 0.035F},
    // Zombie
    {.width = 0.6F, .height = 1.9F, .young_width = 0.348F, .young_height = 1.102F, .hp = 20, .speed = 0.045F},
}};

// The table row of a kind.
[[nodiscard]] constexpr const MobInfo& mob_info(MobKind kind) {
  return kMobTable[static_cast<std::size_t>(kind) < kMobKindCount ? static_cast<std::size_t>(kind) : 0];
}

// Pig, cow, sheep and chicken: the kinds that panic, flee, follow wheat and breed.
[[nodiscard]] constexpr bool is_passive(MobKind kind) { return kind != MobKind::Zombie; }

// True for a mob marked young by its `power`.
[[nodiscard]] constexpr bool is_young(const Entity& entity) {
  return entity.kind.is_mob() && entity.power >= kYoungPower;
}

// A fresh adult mob of `kind` standing at `pos`: the kind's box and hp, id 0 (the caller
// assigns one), every other field zero, none or false.
[[nodiscard]] Entity new_mob(MobKind kind, Vec3 pos);

// new_mob made young: the kind's young box and `power` 1.0.
[[nodiscard]] Entity new_young_mob(MobKind kind, Vec3 pos);

}  // namespace brelk
