/*
 * Works out what a player looks at and can touch: the block or entity in the line of sight,
 * whether a cell is near enough, and whether a block would cut into the player's body. Player
 * queries go from the id to the entity, and the aiming ones then cast a ray from its eye.
 * raycast_block walks the grid cell by cell and tests the shape found there with the same box test
 * that attack_aimed runs on entities. Directions are normalised first, so ray parameters are
 * distances and compare directly with kReach. Nothing here changes the room.
 */
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/number.h"
#include "engine/chunk.h"
#include "engine/net.h"
#include "engine/room.h"
#include "engine/world.h"

namespace brelk {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr int kMaxRaySteps = 512;
// Makes a plant's box narrower than its cell in x and z: from 0.1464 to 0.8536, so 0.7072 wide.
constexpr float kPlantInset = 0.1464f;

// The unit vector along `direction`, or nothing when no ray can follow it: a component
// that is not finite, or a length too small to normalise.
std::optional<Vec3> unit_direction(Vec3 direction) {
  if (!std::isfinite(direction.x) || !std::isfinite(direction.y) || !std::isfinite(direction.z)) {
    return std::nullopt;
  }
  const float length =
      std::sqrt(direction.x * direction.x + direction.y * direction.y + direction.z * direction.z);
  if (!(length >= 1e-8f)) return std::nullopt;
  const Vec3 unit{direction.x / length, direction.y / length, direction.z / length};
  // Finite components can still overflow when squared: 1e20 gives an infinite length, and the
  // divisions above then yield a zero vector. Measuring the result again rejects that case.
  const float unit_length = std::sqrt(unit.x * unit.x + unit.y * unit.y + unit.z * unit.z);
  if (!(unit_length >= 0.5f)) return std::nullopt;
  return unit;
}

bool is_finite(Vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

float axis(Vec3 v, int i) { return i == 0 ? v.x : (i == 1 ? v.y : v.z); }

// ray_box on an already normalised direction.
std::optional<BoxHit> ray_box_unit(Vec3 origin, Vec3 d, Vec3 box_min, Vec3 box_max) {
  // fmin and fmax drop a NaN operand, so without this test a NaN coordinate would leave its axis
  // unchecked and the ray could still report a hit.
  if (!is_finite(origin)) return std::nullopt;
  bool inside = true;
  for (int i = 0; i < 3; ++i) {
    inside = inside && axis(box_min, i) <= axis(origin, i) && axis(origin, i) <= axis(box_max, i);
  }
  if (inside) return BoxHit{};
  // Slab test: each axis narrows the stretch [t_min, t_max] in which the ray is between its two
  // planes, and an empty stretch is a miss. From x = 0 along +x, a box from 2 to 3 gives 2 and 3,
  // hence distance 2 and normal -1 on x, provided y and z lie within the box.
  float t_min = -kInfinity;
  float t_max = kInfinity;
  int entry_axis = 0;
  for (int i = 0; i < 3; ++i) {
    const float o = axis(origin, i);
    const float lo = axis(box_min, i);
    const float hi = axis(box_max, i);
    const float di = axis(d, i);
    // Parallel to this pair of planes: dividing would blow up, and only the origin's position can
    // decide.
    if (std::fabs(di) < 1e-9f) {
      if (o < lo || o > hi) return std::nullopt;
      continue;
    }
    const float t1 = (lo - o) / di;
    const float t2 = (hi - o) / di;
    const float near = std::fmin(t1, t2);
    const float far = std::fmax(t1, t2);
    // The axis entered last is the face that is hit. The strict comparison keeps the earlier axis
    // on a tie, and it must run before t_min is raised.
    if (near > t_min) entry_axis = i;
    t_min = std::fmax(t_min, near);
    t_max = std::fmin(t_max, far);
    if (t_min > t_max) return std::nullopt;
  }
  // The whole box lies behind the origin.
  if (t_max < 0) return std::nullopt;
  const float distance = std::fmax(t_min, 0.0f);
  if (!std::isfinite(distance)) return std::nullopt;
  BoxHit hit;
  hit.distance = distance;
  hit.normal[static_cast<std::size_t>(entry_axis)] = axis(d, entry_axis) > 0 ? -1 : 1;
  return hit;
}

struct Box {
  Vec3 min;
  Vec3 max;
};

// The box a ray meets in a cell, or nothing for air, water and lava.
std::optional<Box> block_box(const World& world, std::int32_t x, std::int32_t y, std::int32_t z) {
  const std::uint8_t block = block_at(world, x, y, z);
  if (block == kBlockAir || block == kBlockWater || block == kBlockLava) return std::nullopt;
  const float fx = static_cast<float>(x);
  const float fy = static_cast<float>(y);
  const float fz = static_cast<float>(z);
  // An id outside the block table counts as a full cube, and is caught before block_info is asked
  // about it.
  if (block >= kBlockCount) return Box{{fx, fy, fz}, {fx + 1, fy + 1, fz + 1}};
  if ((block_info(block).flags & kFlagCrossPlant) != 0) {
    return Box{{fx + kPlantInset, fy, fz + kPlantInset}, {fx + (1 - kPlantInset), fy + 1, fz + (1 - kPlantInset)}};
  }
  const float height = block_height(block, data_at(world, x, y, z));
  return Box{{fx, fy, fz}, {fx + 1, fy + height, fz + 1}};
}

// Tells raycast_block whether the box fills its cell, with a little slack for float rounding.
// Plants and lower blocks fail.
bool is_whole_cube(const Box& box) {
  return box.max.x - box.min.x >= 0.999f && box.max.y - box.min.y >= 0.999f && box.max.z - box.min.z >= 0.999f;
}

// The player record and its entity, or null when either is missing.
const Entity* player_entity(const Room& room, std::uint32_t player_id) {
  const Player* player = find_player(room, player_id);
  if (player == nullptr) return nullptr;
  return entity_by_id(room.world, player->entity_id);
}

}  // namespace

// Yaw 0 with pitch 0 looks along -z, a yaw of a quarter turn (pi/2) along -x, and positive pitch
// looks up. The angles are in radians.
Vec3 look_direction(float yaw, float pitch) {
  const float flat = std::cos(pitch);
  return {-std::sin(yaw) * flat, std::sin(pitch), -std::cos(yaw) * flat};
}

// Scales with the entity's height, unlike reach_eye: at height 1.8 the ray starts 1.53 above the
// feet, while reach is measured from 1.62.
Vec3 aiming_eye(const Entity& entity) {
  return {entity.pos.x, entity.pos.y + 0.85f * entity.height, entity.pos.z};
}

Vec3 reach_eye(const Entity& entity) { return {entity.pos.x, entity.pos.y + 1.62f, entity.pos.z}; }

// Measures from reach_eye to the centre of the cell, not to its nearest face, and does not check
// whether anything blocks the view. An unknown player reaches nothing.
bool within_reach(const Room& room, std::uint32_t player_id, std::int32_t x, std::int32_t y, std::int32_t z) {
  const Entity* entity = player_entity(room, player_id);
  if (entity == nullptr) return false;
  const Vec3 eye = reach_eye(*entity);
  const float dx = static_cast<float>(x) + 0.5f - eye.x;
  const float dy = static_cast<float>(y) + 0.5f - eye.y;
  const float dz = static_cast<float>(z) + 0.5f - eye.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz) <= kReach;  // NaN fails
}

std::optional<BlockPos> aimed_block(const Room& room, std::uint32_t player_id) {
  const Entity* entity = player_entity(room, player_id);
  if (entity == nullptr) return std::nullopt;
  const auto hit = raycast_block(room.world, aiming_eye(*entity), look_direction(entity->yaw, entity->pitch));
  if (!hit) return std::nullopt;
  return hit->cell;
}

std::optional<BoxHit> ray_box(Vec3 origin, Vec3 direction, Vec3 box_min, Vec3 box_max) {
  const auto d = unit_direction(direction);
  if (!d) return std::nullopt;
  return ray_box_unit(origin, *d, box_min, box_max);
}

// Grid walk: `next` holds the distance at which the ray crosses the next cell boundary on each
// axis, `delta` the distance between two crossings. With origin.x = 0.25 and d.x = 0.5, the first
// x crossing is at (1 - 0.25) / 0.5 = 1.5 and later ones follow every 2.
std::optional<RayHit> raycast_block(const World& world, Vec3 origin, Vec3 direction) {
  const auto unit = unit_direction(direction);
  if (!unit || !is_finite(origin)) return std::nullopt;
  const Vec3 d = *unit;

  std::array<std::int32_t, 3> cell{floor_to<std::int32_t>(origin.x), floor_to<std::int32_t>(origin.y),
                                   floor_to<std::int32_t>(origin.z)};
  std::array<std::int32_t, 3> step{};
  std::array<float, 3> delta{};
  std::array<float, 3> next{};
  for (int i = 0; i < 3; ++i) {
    const auto a = static_cast<std::size_t>(i);
    const float di = axis(d, i);
    // A zero component gets step -1 too, but its infinite crossing keeps the axis from being
    // walked.
    step[a] = di > 0 ? 1 : -1;
    delta[a] = di == 0 ? kInfinity : std::fabs(1 / di);
    const float boundary = static_cast<float>(cell[a]) + (di > 0 ? 1.0f : 0.0f);
    const float t = di == 0 ? kInfinity : (boundary - axis(origin, i)) / di;
    next[a] = std::isfinite(t) ? t : kInfinity;
  }

  // The loop tests a cell only after stepping into it, so the starting cell comes first. The eye
  // may share it with a low block; if the ray misses that box, the walk goes on.
  if (const auto box = block_box(world, cell[0], cell[1], cell[2])) {
    if (const auto hit = ray_box_unit(origin, d, box->min, box->max)) {
      if (hit->distance > kReach) return std::nullopt;
      return RayHit{BlockPos{cell[0], cell[1], cell[2]}, hit->distance, hit->normal};
    }
  }

  for (int n = 0; n < kMaxRaySteps; ++n) {
    // Ties go to z, then y.
    std::size_t a = 2;
    if (next[0] < next[1] && next[0] < next[2]) {
      a = 0;
    } else if (next[1] < next[2]) {
      a = 1;
    }
    const float t = next[a];
    if (t > kReach) return std::nullopt;
    next[a] += delta[a];
    // Stepping past the int32 range would be signed overflow, so the ray ends at the edge.
    if ((step[a] > 0 && cell[a] == std::numeric_limits<std::int32_t>::max()) ||
        (step[a] < 0 && cell[a] == std::numeric_limits<std::int32_t>::min())) {
      return std::nullopt;
    }
    cell[a] += step[a];
    std::array<std::int8_t, 3> step_normal{};
    step_normal[a] = static_cast<std::int8_t>(-step[a]);

    const auto box = block_box(world, cell[0], cell[1], cell[2]);
    if (!box) continue;
    const auto hit = ray_box_unit(origin, d, box->min, box->max);
    if (!hit) continue;  // the empty part of a slab, beside a torch: walk on
    if (hit->distance > kReach) return std::nullopt;
    RayHit answer;
    answer.cell = BlockPos{cell[0], cell[1], cell[2]};
    // A box may begin deeper than its cell. Straight down from y = 2 onto a block of height 0.5 in
    // cell 0, the cell is entered at 1 but the surface is met at 1.5.
    answer.distance = std::isnan(t) ? hit->distance : std::fmax(hit->distance, t);
    // For a full cube the normal comes from the step just taken, so cell plus normal is the cell
    // the ray came from, even when it meets an edge and the box test would settle the tie
    // differently.
    answer.normal = is_whole_cube(*box) ? step_normal : hit->normal;
    return answer;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> attack_aimed(const Room& room, std::uint32_t player_id) {
  const Entity* self = player_entity(room, player_id);
  if (self == nullptr) return std::nullopt;
  const Vec3 eye = aiming_eye(*self);
  const auto unit = unit_direction(look_direction(self->yaw, self->pitch));
  if (!unit) return std::nullopt;
  float limit = kInfinity;
  // Blocks hide what is behind them, with 0.01 of slack for an entity flush with the surface: with
  // a block at 3, an entity at 3.005 still counts and one at 3.02 does not.
  if (const auto block = raycast_block(room.world, eye, *unit)) limit = block->distance + 0.01f;

  std::optional<std::uint32_t> best;
  float best_distance = kInfinity;
  for (const Entity& entity : room.world.entities) {
    if (entity.id == self->id || entity.hp < 1 || entity.kind == EntityKind::Item) continue;
    const float half = entity.width / 2;
    const Vec3 box_min{entity.pos.x - half, entity.pos.y, entity.pos.z - half};
    const Vec3 box_max{entity.pos.x + half, entity.pos.y + entity.height, entity.pos.z + half};
    const auto hit = ray_box_unit(eye, *unit, box_min, box_max);
    if (!hit || hit->distance > kReach || hit->distance > limit) continue;
    // The nearest entity wins; at equal distance the one earlier in the list stays.
    if (!best || hit->distance < best_distance) {
      best = entity.id;
      best_distance = hit->distance;
    }
  }
  return best;
}

// Treats the cell as a full cube whatever block is meant. The comparisons are strict, so touching
// is not overlapping: a player with feet at y = 64 does not overlap cell y = 63.
bool overlaps_player(const Room& room, std::uint32_t player_id, std::int32_t x, std::int32_t y, std::int32_t z) {
  const Entity* entity = player_entity(room, player_id);
  if (entity == nullptr) return false;
  const float half = entity->width / 2;
  const float fx = static_cast<float>(x);
  const float fy = static_cast<float>(y);
  const float fz = static_cast<float>(z);
  const Vec3 p = entity->pos;
  return p.x - half < fx + 1 && fx < p.x + half && p.y < fy + 1 && fy < p.y + entity->height &&
         p.z - half < fz + 1 && fz < p.z + half;
}

}  // namespace brelk
