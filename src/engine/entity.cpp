// Building mobs from the mob-kind table.

#include "engine/entity.h"

namespace brelk {

// A young mob is first built as an adult, then its box and power are overwritten, so it keeps the
// adult hp and starts above kYoungPower.
Entity new_mob(MobKind kind, Vec3 pos) {
  const MobInfo& info = mob_info(kind);
  Entity mob;
  mob.kind = EntityKind::of_mob(kind);
  mob.pos = pos;
  mob.width = info.width;
  mob.height = info.height;
  mob.hp = info.hp;
  return mob;
}

Entity new_young_mob(MobKind kind, Vec3 pos) {
  const MobInfo& info = mob_info(kind);
  Entity mob = new_mob(kind, pos);
  mob.width = info.young_width;
  mob.height = info.young_height;
  mob.power = 1.0F;
  return mob;
}

}  // namespace brelk
