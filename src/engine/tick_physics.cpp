// Entity physics: the box sweep along one axis, the collision move in sub-steps, one tick of
// motion with its media, friction and step-up, and the warmth test of the cold counter.
// Entity arithmetic is single precision in the order written, as the clients compute it.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include "base/number.h"
#include "engine/chunk.h"
#include "engine/tick.h"
#include "engine/world.h"

namespace brelk {
namespace {

// How far boxes may touch without counting as overlapping, and the layer just under the feet.
constexpr float kSkin = 1.0F / 1024.0F;

// The longest stretch of one sub-step along an axis.
constexpr float kSubStep = 0.4F;

// Highest step an entity walking on the ground climbs, and the landing tolerance above it.
constexpr float kStepHeight = 0.6F;
constexpr float kStepLanding = 0.6009766F;

// An inclusive range of cell coordinates along one axis; empty when lo > hi.
struct CellRange {
  std::int64_t lo = 0;
  std::int64_t hi = -1;
};

// The cells from floor(lo) to floor(hi), at most kMaxCellSpan of them. Vertical ranges are
// also cut to the world's height: every cell outside it is air.
CellRange cell_range(float lo, float hi) {
  CellRange range{floor_to<std::int32_t>(lo), floor_to<std::int32_t>(hi)};
  range.hi = std::min(range.hi, range.lo + kMaxCellSpan - 1);
  return range;
}

CellRange layer_range(float lo, float hi) {
  CellRange range = cell_range(lo, hi);
  range.lo = std::max<std::int64_t>(range.lo, 0);
  range.hi = std::min<std::int64_t>(range.hi, kChunkHeight - 1);
  return range;
}

// The loaded column holding (x, z), or null (also beyond the 32-bit range).
const Chunk* column(const World& world, std::int64_t x, std::int64_t z) {
  constexpr std::int64_t kLow = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kHigh = std::numeric_limits<std::int32_t>::max();
  if (x < kLow || x > kHigh || z < kLow || z > kHigh) return nullptr;
  return chunk_at(world, static_cast<std::int32_t>(x), static_cast<std::int32_t>(z));
}

std::size_t index_of(std::int64_t x, std::int64_t y, std::int64_t z) {
  return cell_index(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(z));
}

// Calls visit(id, data) for every cell of the ranges (vertical range already in the world)
// until it answers true; answers whether one did. Columns that are not loaded are air.
template <typename Visit>
bool any_cell(const World& world, CellRange xs, CellRange ys, CellRange zs, Visit&& visit) {
  for (std::int64_t x = xs.lo; x <= xs.hi; ++x) {
    for (std::int64_t z = zs.lo; z <= zs.hi; ++z) {
      const Chunk* chunk = column(world, x, z);
      for (std::int64_t y = ys.lo; y <= ys.hi; ++y) {
        const std::uint8_t id = chunk == nullptr ? kBlockAir : chunk->blocks[index_of(x, y, z)];
        const std::uint8_t data = chunk == nullptr ? 0 : chunk->data[index_of(x, y, z)];
        if (visit(id, data)) return true;
      }
    }
  }
  return false;
}

// The cells an entity's box covers, the 0.001 inset keeping a box that ends on a cell
// border out of the next cell.
struct Cover {
  CellRange xs;
  CellRange ys;
  CellRange zs;
};

Cover cover_of(const Entity& entity) {
  const float half = entity.width / 2.0F;
  return Cover{cell_range(entity.pos.x - half, entity.pos.x + half - 0.001F),
               layer_range(entity.pos.y, entity.pos.y + entity.height - 0.001F),
               cell_range(entity.pos.z - half, entity.pos.z + half - 0.001F)};
}

// The layer just under the feet (one or two cells high) over the covered columns.
Cover feet_of(const Entity& entity) {
  Cover cover = cover_of(entity);
  cover.ys = layer_range(entity.pos.y - kSkin, entity.pos.y);
  return cover;
}

template <typename Visit>
bool any_cell(const World& world, const Cover& cover, Visit&& visit) {
  return any_cell(world, cover.xs, cover.ys, cover.zs, visit);
}

float finite_or_zero(float value) { return is_finite_f32(value) ? value : 0.0F; }


// One axis of one sub-step: moves `pos` along the axis by `displacement` as far as the cells
// allow; answers whether it was stopped short.
bool sweep_move(const World& world, Vec3& pos, float width, float height, int axis, float displacement) {
  const float moved = sweep_axis(world, entity_box(pos, width, height), axis, displacement);
  float& coordinate = axis == 0 ? pos.x : axis == 1 ? pos.y : pos.z;
  const float next = coordinate + moved;
  if (!is_finite_f32(next)) return true;
  coordinate = next;
  return moved != displacement;
}

// Friction of a horizontal component: scaled, and 0 once it falls below `floor`.
float slow_down(float value, float factor, float floor) {
  const float slowed = value * factor;
  return std::fabs(slowed) < floor ? 0.0F : slowed;
}

}  // namespace

Box entity_box(Vec3 pos, float width, float height) {
  const float half = width / 2.0F;
  return Box{{pos.x - half, pos.y, pos.z - half}, {pos.x + half, pos.y + height, pos.z + half}};
}

bool blocks_movement(std::uint8_t id, std::uint8_t data) {
  if (id == kBlockFenceGate && (data & 2) != 0) return false;
  return is_solid(id);
}

float sweep_axis(const World& world, const Box& box, int axis, float displacement) {
  float d = displacement;
  if (std::fabs(d) < 1e-9F) return 0.0F;
  Box stretched = box;
  if (d > 0) {
    stretched.max[axis] = box.max[axis] + d;
  } else {
    stretched.min[axis] = box.min[axis] + d;
  }
  const CellRange xs = cell_range(stretched.min[0] - 1.0F, stretched.max[0] + 1.0F);
  const CellRange ys = layer_range(stretched.min[1] - 1.0F, stretched.max[1] + 1.0F);
  const CellRange zs = cell_range(stretched.min[2] - 1.0F, stretched.max[2] + 1.0F);
  // A cell that misses the box across the other axes cannot stop it, so those are passed
  // over before their blocks are read: across x and z by the same test as below, across y
  // assuming the tallest top (1), which misses whenever the cell's own top does.
  const auto across = [&](int other, float lo, float hi) {
    return other == axis || (box.min[other] + kSkin < hi && box.max[other] - kSkin > lo);
  };
  for (std::int64_t x = xs.lo; x <= xs.hi; ++x) {
    if (!across(0, static_cast<float>(x), static_cast<float>(x) + 1.0F)) continue;
    for (std::int64_t z = zs.lo; z <= zs.hi; ++z) {
      if (!across(2, static_cast<float>(z), static_cast<float>(z) + 1.0F)) continue;
      const Chunk* chunk = column(world, x, z);
      if (chunk == nullptr) continue;
      for (std::int64_t y = ys.lo; y <= ys.hi; ++y) {
        if (!across(1, static_cast<float>(y), static_cast<float>(y) + 1.0F)) continue;
        const std::size_t index = index_of(x, y, z);
        const std::uint8_t id = chunk->blocks[index];
        // Only a solid block stops anything; the data is read for those alone.
        if (!is_solid(id)) continue;
        const std::uint8_t data = chunk->data[index];
        if (!blocks_movement(id, data)) continue;
        const float top = std::max(std::clamp(block_height(id, data), 0.0F, 1.0F), kSkin);
        const Box cell{{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)},
                       {static_cast<float>(x) + 1.0F, static_cast<float>(y) + top, static_cast<float>(z) + 1.0F}};
        bool overlaps = true;
        for (int other = 0; other < 3; ++other) {
          if (other == axis) continue;
          overlaps = overlaps && box.min[other] + kSkin < cell.max[other] && box.max[other] - kSkin > cell.min[other];
        }
        if (!overlaps) continue;
        if (d > 0 && cell.min[axis] >= box.max[axis] - kSkin) {
          const float limit = cell.min[axis] - box.max[axis];
          if (limit < d && std::fabs(limit) < std::fabs(d)) d = limit;
        } else if (d < 0 && cell.max[axis] <= box.min[axis] + kSkin) {
          const float limit = cell.max[axis] - box.min[axis];
          if (limit > d && std::fabs(limit) < std::fabs(d)) d = limit;
        }
      }
    }
  }
  return d;
}

Collision move_and_collide(const World& world, Vec3& pos, float width, float height, Vec3& vel) {
  vel = Vec3{finite_or_zero(vel.x), finite_or_zero(vel.y), finite_or_zero(vel.z)};
  const float largest = std::max({std::fabs(vel.x), std::fabs(vel.y), std::fabs(vel.z)});
  const std::uint32_t steps =
      std::clamp<std::uint32_t>(saturate_cast<std::uint32_t>(std::ceil(largest / kSubStep)), 1, kMaxSubSteps);
  const auto n = static_cast<float>(steps);
  float dy = vel.y / n;
  float dx = vel.x / n;
  float dz = vel.z / n;
  Collision result;
  for (std::uint32_t i = 0; i < steps; ++i) {
    if (dy != 0.0F && sweep_move(world, pos, width, height, 1, dy)) {
      if (dy < 0) {
        result.hit_floor = true;
      } else {
        result.hit_ceiling = true;
      }
      vel.y = 0.0F;
      dy = 0.0F;
    }
    if (dx != 0.0F && sweep_move(world, pos, width, height, 0, dx)) {
      result.hit_x = true;
      vel.x = 0.0F;
      dx = 0.0F;
    }
    if (dz != 0.0F && sweep_move(world, pos, width, height, 2, dz)) {
      result.hit_z = true;
      vel.z = 0.0F;
      dz = 0.0F;
    }
  }
  if (result.hit_floor) {
    result.on_ground = true;
  } else {
    const float half = width / 2.0F;
    const CellRange layer = layer_range(pos.y - kSkin, pos.y - kSkin);
    result.on_ground = any_cell(world, cell_range(pos.x - half, pos.x + half), layer,
                                cell_range(pos.z - half, pos.z + half),
                                [](std::uint8_t id, std::uint8_t data) { return blocks_movement(id, data); });
  }
  return result;
}

Collision physics_step(const World& world, Entity& entity, WantedMotion wanted, Jump jump) {
  entity.vel = Vec3{finite_or_zero(entity.vel.x), finite_or_zero(entity.vel.y), finite_or_zero(entity.vel.z)};
  wanted = WantedMotion{finite_or_zero(wanted.x), finite_or_zero(wanted.y), finite_or_zero(wanted.z)};

  // The medium, from the box before the move.
  const Cover cover = cover_of(entity);
  const bool in_water = any_cell(world, cover, [](std::uint8_t id, std::uint8_t) { return id == kBlockWater; });
  const bool on_ladder =
      !in_water && any_cell(world, cover, [](std::uint8_t id, std::uint8_t) { return id == kBlockLadder; });
  entity.in_water = in_water;

  const Cover feet = feet_of(entity);
  if (!on_ladder && any_cell(world, feet, [](std::uint8_t id, std::uint8_t) { return id == kBlockSoulSand; })) {
    wanted = WantedMotion{wanted.x * 0.4F, wanted.y * 0.4F, wanted.z * 0.4F};
  }
  bool on_ice = false;
  if (!in_water && !on_ladder) {
    int depth = 0;
    (void)any_cell(world, feet, [&](std::uint8_t id, std::uint8_t data) {
      if (id == kBlockSnowBlock) depth = std::max(depth, 8);
      if (id == kBlockSnowLayer) depth = std::max(depth, std::max(data & 7, 1));
      return false;
    });
    if (depth > 0) {
      const float factor = std::max(1.0F - static_cast<float>(std::min(depth, 8)) * 0.06F, 0.5F);
      wanted = WantedMotion{wanted.x * factor, wanted.y * factor, wanted.z * factor};
    }
    on_ice = entity.on_ground && any_cell(world, feet, [](std::uint8_t id, std::uint8_t) {
               return id == kBlockIce || id == kBlockThinIce;
             });
  }

  float accel = 0;
  if (on_ladder || entity.on_ground) {
    accel = in_water ? 0.05F : on_ice ? 0.035F : 0.09F;
  } else {
    accel = in_water ? 0.05F : 0.03F;
  }

  // Horizontal velocity toward the wanted one.
  float vx = entity.vel.x;
  float vz = entity.vel.z;
  const float hx = wanted.x - vx;
  const float hz = wanted.z - vz;
  const float o = std::sqrt(hx * hx + hz * hz);
  const bool wants = std::fabs(wanted.x) > 1e-6F || std::fabs(wanted.z) > 1e-6F;
  if (wants && o > 1e-6F) {
    const float step = std::min(accel, o);
    vx += hx * step / o;
    vz += hz * step / o;
  } else if (on_ice) {
    vx = slow_down(vx, 0.96F, 0.001F);
    vz = slow_down(vz, 0.96F, 0.001F);
  } else if (o > 1e-6F) {
    const float step = std::min(accel, o);
    vx += hx * step / o;
    vz += hz * step / o;
  } else {
    // Already at the wanted velocity (also a moving one): plain friction.
    const float factor = in_water ? 0.8F : entity.on_ground ? 0.72F : 0.98F;
    vx = slow_down(vx, factor, 0.0001F);
    vz = slow_down(vz, factor, 0.0001F);
  }

  if (on_ladder || in_water) {
    if (on_ladder) {
      entity.vel.y = jump == Jump::Yes ? 0.12F : wanted.y < 0 ? -0.12F : 0.0F;
    } else {
      entity.vel.y = jump == Jump::Yes ? 0.2F : std::max((entity.vel.y - 0.02F) * 0.8F, -0.12F);
    }
    entity.vel.x = vx;
    entity.vel.z = vz;
    const Collision result = move_and_collide(world, entity.pos, entity.width, entity.height, entity.vel);
    entity.on_ground = result.on_ground;
    return result;
  }

  entity.vel.y = std::max(entity.vel.y - 0.08F, -3.92F);
  bool grounded = entity.on_ground;
  if (grounded && jump == Jump::Yes) {
    entity.vel.y = 0.42F;
    grounded = false;
  }
  entity.vel.x = vx;
  entity.vel.z = vz;
  const Vec3 start = entity.pos;
  Collision result = move_and_collide(world, entity.pos, entity.width, entity.height, entity.vel);
  entity.on_ground = result.on_ground;
  if (!grounded) return result;

  if (result.hit_x || result.hit_z) {
    // A step up: three collision moves from the start, up, across and down again.
    Vec3 stepped = start;
    Vec3 up{0.0F, kStepHeight, 0.0F};
    const Collision rise = move_and_collide(world, stepped, entity.width, entity.height, up);
    Vec3 across{vx, 0.0F, vz};
    const Collision over = move_and_collide(world, stepped, entity.width, entity.height, across);
    const bool clear = !rise.hit_ceiling && !over.hit_x && !over.hit_z;
    if (clear && horizontal_distance(start, stepped) - horizontal_distance(start, entity.pos) > 0.001F) {
      Vec3 down{0.0F, -kStepHeight, 0.0F};
      const Collision land = move_and_collide(world, stepped, entity.width, entity.height, down);
      const float climb = stepped.y - start.y;
      if (land.on_ground && climb >= -0.001F && climb <= kStepLanding) {
        entity.pos = stepped;
        entity.vel = Vec3{vx, 0.0F, vz};
        entity.on_ground = true;
        result.hit_x = false;
        result.hit_z = false;
      }
    }
  }
  result.on_ground = entity.on_ground;
  return result;
}

bool box_touches(const World& world, const Entity& entity, std::span<const std::uint8_t> blocks) {
  return any_cell(world, cover_of(entity), [&](std::uint8_t id, std::uint8_t) {
    return std::find(blocks.begin(), blocks.end(), id) != blocks.end();
  });
}

bool near_warmth(const World& world, Vec3 pos) {
  const std::int64_t x = floor_to<std::int32_t>(pos.x);
  const std::int64_t y = floor_to<std::int32_t>(pos.y);
  const std::int64_t z = floor_to<std::int32_t>(pos.z);
  constexpr std::int64_t kReach = 6;
  const std::int64_t low = std::max<std::int64_t>(y - 2, 0);
  const std::int64_t high = std::min<std::int64_t>(y + 3, kChunkHeight - 1);
  if (low > high) return false;
  const auto layer_low = static_cast<std::int32_t>(low);
  const auto layer_high = static_cast<std::int32_t>(high);
  // The disc reaches into at most two columns along each axis. The answer does not depend
  // on the order of the scan, so it goes column by column, one lookup each, and passes over
  // a column whose summary holds no warm block in the layers scanned.
  constexpr std::int64_t kLow = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kHigh = std::numeric_limits<std::int32_t>::max();
  const std::int64_t x_lo = std::max(x - kReach, kLow);
  const std::int64_t x_hi = std::min(x + kReach, kHigh);
  const std::int64_t z_lo = std::max(z - kReach, kLow);
  const std::int64_t z_hi = std::min(z + kReach, kHigh);
  for (std::int64_t column_x = x_lo >> 4; column_x <= x_hi >> 4; ++column_x) {
    for (std::int64_t column_z = z_lo >> 4; column_z <= z_hi >> 4; ++column_z) {
      const Chunk* chunk =
          world.chunks.find(ChunkKey{static_cast<std::int32_t>(column_x), static_cast<std::int32_t>(column_z)});
      if (chunk == nullptr || !chunk->summary.warm.any(layer_low, layer_high)) continue;
      const std::int64_t from_x = std::max(x_lo, column_x * 16);
      const std::int64_t to_x = std::min(x_hi, column_x * 16 + 15);
      const std::int64_t from_z = std::max(z_lo, column_z * 16);
      const std::int64_t to_z = std::min(z_hi, column_z * 16 + 15);
      for (std::int64_t cell_z = from_z; cell_z <= to_z; ++cell_z) {
        for (std::int64_t cell_x = from_x; cell_x <= to_x; ++cell_x) {
          const std::int64_t reach = (cell_x - x) * (cell_x - x) + (cell_z - z) * (cell_z - z);
          if (reach > kReach * kReach) continue;
          for (std::int64_t layer = low; layer <= high; ++layer) {
            const std::size_t index = index_of(cell_x, layer, cell_z);
            const std::int64_t radius = warmth_reach(chunk->blocks[index], chunk->data[index]);
            if (radius > 0 && reach <= radius) return true;
          }
        }
      }
    }
  }
  return false;
}

}  // namespace brelk
