// Minecarts in the entity step: they follow the rail under them, wait at stations for the
// stop map's ticks and leave in its direction, and halt short of a rail's end.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>

#include "base/number.h"
#include "engine/chunk.h"
#include "engine/tick.h"
#include "engine/world.h"

namespace brelk {
namespace {

// Rail data: bit 0 the axis (0 along x, 1 along z), bit 3 a station.
constexpr std::uint8_t kRailAlongZ = 1;
constexpr std::uint8_t kRailStation = 8;

// Height of a cart's bottom above its rail's cell.
constexpr float kRideHeight = 0.0625F;

// Below this speed along its axis a cart stands still; each tick on the rails adds kCartPush.
constexpr float kCartStill = 0.003F;
constexpr float kCartPush = 0.004F;

// The rail at height y of column (x, z), else one above, else one below: its height.
std::optional<std::int32_t> rail_near(const World& world, std::int32_t x, std::int64_t y, std::int32_t z) {
  for (const std::int64_t at : {y, y + 1, y - 1}) {
    if (at < 0 || at >= kChunkHeight) continue;
    if (block_at(world, x, static_cast<std::int32_t>(at), z) == kBlockRail) return static_cast<std::int32_t>(at);
  }
  return std::nullopt;
}

// The heading of a cart moving in direction d along its axis.
float yaw_of(bool along_z, float d) {
  constexpr float kHalfPi = std::numbers::pi_v<float> / 2.0F;
  if (along_z) return d > 0 ? 0.0F : std::numbers::pi_v<float>;
  return d > 0 ? -kHalfPi : kHalfPi;
}

}  // namespace

void cart_step(const World& world, Entity& cart) {
  const std::int32_t x = floor_to<std::int32_t>(cart.pos.x);
  const std::int32_t y = floor_to<std::int32_t>(cart.pos.y);
  const std::int32_t z = floor_to<std::int32_t>(cart.pos.z);
  const std::optional<std::int32_t> found = rail_near(world, x, y, z);
  if (!found) {
    cart.vel = Vec3{};
    cart.on_ground = false;
    return;
  }
  std::int32_t ry = *found;
  const std::uint8_t rail = data_at(world, x, ry, z);

  // A rolling cart keeps the axis it rolls along, whatever the rail it has reached; a still
  // one takes its rail's.
  bool along_z = (rail & kRailAlongZ) != 0;
  if (cart.vel.x != 0.0F || cart.vel.z != 0.0F) along_z = std::fabs(cart.vel.z) > std::fabs(cart.vel.x);
  float& along = along_z ? cart.pos.z : cart.pos.x;
  const std::int32_t cell = along_z ? z : x;
  const float centre = static_cast<float>(cell) + 0.5F;
  const auto stop = world.stops.find(BlockPos{x, ry, z});

  const auto halt = [&] {
    cart.vel = Vec3{};
    cart.pos.y = static_cast<float>(ry) + kRideHeight;
    cart.on_ground = true;
  };

  if (cart.ai_timer != 0) {
    // Waiting at a station.
    along = centre;
    halt();
    cart.ai_timer -= 1;
    if (cart.ai_timer != 0) return;
    float d = 0;
    if (stop != world.stops.end() && stop->second.direction != 0) {
      d = stop->second.direction > 0 ? 1.0F : -1.0F;
    } else if (along_z) {
      d = std::cos(cart.yaw) < 0 ? -1.0F : 1.0F;
    } else {
      d = std::sin(cart.yaw) < 0 ? 1.0F : -1.0F;
    }
    along += 0.01F * d;
    (along_z ? cart.vel.z : cart.vel.x) = kCartSpeed * d;
    cart.yaw = yaw_of(along_z, d);
    return;
  }

  const float rolling = along_z ? cart.vel.z : cart.vel.x;
  const float v = is_finite_f32(rolling) ? rolling : 0.0F;
  if (std::fabs(v) < kCartStill) {
    halt();
    return;
  }
  const float d = v > 0 ? 1.0F : -1.0F;
  float speed = std::min(std::fabs(v) + kCartPush, kCartSpeed);
  float written = speed;

  if ((rail & kRailStation) != 0) {
    const float o = along - centre;
    const bool reaches = (d > 0 && o < -0.0001F && o + speed >= -0.0001F) || (d < 0 && o > 0.0001F && o - speed <= 0.0001F);
    if (reaches) {
      along = centre;
      halt();
      cart.ai_timer = stop == world.stops.end() ? kStationWait : std::max<std::uint32_t>(stop->second.ticks, 1);
      return;
    }
  }

  const float boundary = d > 0 ? static_cast<float>(cell) + 1.0F - along : along - static_cast<float>(cell);
  if (speed >= boundary - 0.001F) {
    const std::int32_t next = cell + (d > 0 ? 1 : -1);
    const bool rail_ahead =
        along_z ? rail_near(world, x, ry, next).has_value() : rail_near(world, next, ry, z).has_value();
    if (!rail_ahead) {
      speed = std::max(boundary - 0.03F, 0.0F);
      written = 0.0F;
    }
  }

  along += speed * d;
  const std::optional<std::int32_t> under = rail_near(world, floor_to<std::int32_t>(cart.pos.x),
                                                      floor_to<std::int32_t>(cart.pos.y), floor_to<std::int32_t>(cart.pos.z));
  if (under) ry = *under;
  const float ride = static_cast<float>(ry) + kRideHeight;
  cart.pos.y += (ride - cart.pos.y) * 0.45F;
  if (std::fabs(ride - cart.pos.y) < 0.001F) cart.pos.y = ride;

  cart.vel = Vec3{};
  (along_z ? cart.vel.z : cart.vel.x) = written * d;
  cart.on_ground = true;
  cart.pitch = 0.0F;
  cart.yaw = yaw_of(along_z, d);
}

}  // namespace brelk
