#pragma once

#include <cstdint>
#include <optional>
#include <tuple>

#include "engine/chunk.h"

namespace brelk {

struct Vec3 {
  float x = 0;
  float y = 0;
  float z = 0;

  friend bool operator==(const Vec3&, const Vec3&) = default;
};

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
};

}  // namespace brelk
