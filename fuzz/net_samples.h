/*
 * Builds a fixed list of protocol messages from a few hand-filled records, with values picked to
 * expose lost bits, signs or optional parts. sample_messages puts the inventory, the item and the
 * sheep into the messages that carry them. The corpus generator encodes each message at every
 * protocol version and names the seed files by position in the list, so inserting a message in the
 * middle renames the seeds after it.
 */
#pragma once

// Sample messages of every variant (Unknown aside) with the values that matter to the
// wire: negative coordinates, -0.0 and NaN angles, Chinese text, optional record parts.
// Shared by the protocol tests, the fuzz corpus generator and the benchmark.

#include <cmath>
#include <limits>
#include <vector>

#include "engine/net.h"

namespace brelk::samples {

inline Inventory sample_inventory() {
  Inventory inventory;
  // Points at slot 4, which holds the stack with a nonzero durability.
  inventory.selected = 4;
  inventory.grid_size = 3;
  inventory.s[0] = Stack{1, 64, 0};
  inventory.s[4] = Stack{270, 1, 59};
  inventory.s[50] = Stack{341, 2, 0};
  return inventory;
}

inline Entity sample_item() {
  Entity e;
  e.id = 300;
  e.kind = EntityKind::Item;
  e.pos = {10.5f, 64.0f, -3.25f};
  // The negative zero equals 0.0 under ==, so only a comparison of the encoded bytes notices a
  // lost sign.
  e.vel = {0.0f, 0.2f, -0.0f};
  e.width = 0.25f;
  e.height = 0.25f;
  e.hp = 1;
  e.stack = Stack{4, 3, 0};
  e.pickup_delay = 30;
  // Too large for 16 bits, so a narrowed field would change it.
  e.age = 1234567;
  return e;
}

inline Entity sample_sheep() {
  Entity e;
  // The largest 32-bit id; the Attack sample uses it as well.
  e.id = 0xFFFFFFFFu;
  e.kind = EntityKind::of_mob(MobKind::Sheep);
  e.pos = {-100.125f, 70.0f, 2000.5f};
  e.vel = {0.01f, -0.08f, 0.0f};
  // NaN is not equal to itself, so a message holding this record has to be compared by its
  // encoding, not field by field.
  e.yaw = std::numeric_limits<float>::quiet_NaN();
  e.pitch = -0.0f;
  e.on_ground = true;
  e.in_water = true;
  e.hp = -5;
  e.width = 0.9f;
  e.height = 1.3f;
  e.hurt_ticks = 10;
  // Mixes a negative coordinate with the largest 32-bit signed one; sample_item leaves its target
  // unset.
  e.target = std::tuple{-7, 64, 2147483647};
  e.ai_timer = 99;
  e.power = 1.0f;
  e.owner = 6;  // colour bits and shorn
  return e;
}

inline std::vector<Message> sample_messages() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  msg::Welcome welcome;
  welcome.id = 7;
  // All eight bytes differ, so a swapped or dropped byte shows.
  welcome.seed = 0x0123456789ABCDEFull;
  welcome.time = 6000;
  welcome.day_length = 24000;
  welcome.spawn = {0.5f, 65.0f, 0.5f};
  welcome.inventory = sample_inventory();
  welcome.protocol = 6;
  welcome.name = "a";
  welcome.perms = 15;
  welcome.spawn_ground = 64;
  // Several entries sit at the ends of their ranges: Hurt carries -32768, Chill 65535, and Time a
  // value that needs more than 32 bits. Zap adds a subnormal float and one near the largest finite
  // float. Some messages come twice or more to cover an empty password, an empty cell list or
  // another entity kind.
  std::vector<Message> out = {
      msg::Hello{"abc", "pw"},
      msg::Hello{"玩家「一」", ""},
      welcome,
      msg::ChunkData{-2, 3, {{0, 1, 0}, {300, 8, 15}, {32767, 95, 7}}},
      msg::ChunkData{0, 0, {}},
      msg::AddEntity{sample_item()},
      msg::AddEntity{sample_sheep()},
      msg::MoveEntity{42, {1.5f, 64.0f, -2.5f}, {0.0f, -0.0784f, 0.0f}, nan, -0.0f, 20, true, false},
      msg::RemoveEntity{300},
      msg::SetBlock{-1, 0, 17, 12, 3},
      msg::SetBlock{100000, 127, -100000, 95, 15},
      msg::Time{1ull << 40},
      msg::Inventory{sample_inventory()},
      msg::Select{3},
      msg::MoveInv{0, 50},
      msg::Craft{true},
      msg::Dig{5, 127, -5},
      msg::Place{1, 0, 2, 5, 4, 9},
      msg::Use{8},
      msg::Drop{3, true},
      msg::Attack{0xFFFFFFFFu},
      msg::Chat{0, "服务器说：\"你好\"\\ 再见\n"},
      msg::Join{9, "b"},
      msg::Bye{9, "b"},
      msg::Ping{1},
      msg::Pong{0xFFFFFFFFFFFFFFFFull},
      msg::Kick{"你被踢了：刷屏"},
      msg::Deny{"没有建造权限"},
      msg::Sleep{10, 64, 10},
      msg::Slept{7, true, {{10, 64, 10}, {-3, 0, 127}}},
      msg::Fx{fx::Break{{1, 2, 3}, 95}},
      msg::Fx{fx::Place{{1, 2, 3}, 0}},
      msg::Fx{fx::Hurt{{1, 2, 3}, -32768}},
      msg::Fx{fx::Death{{1, 2, 3}, MobKind::Zombie}},
      msg::Fx{fx::Love{{1, 2, 3}}},
      msg::Fx{fx::Flame{{1, 2, 3}}},
      msg::Fx{fx::Splash{{1, 2, 3}}},
      msg::Fx{fx::Dust{{1, 2, 3}, true}},
      msg::Fx{fx::Heal{{1, 2, 3}, 4}},
      msg::Fx{fx::Beacon{{1, 2, 3}}},
      msg::Fx{fx::Zap{{-0.0f, 1e-40f, 3.4e38f}}},
      msg::Fx{fx::Chip{{1, 2, 3}, 1, 200}},
      msg::Weather{3, true},
      msg::Chill{5, 65535},
  };
  return out;
}

}  // namespace brelk::samples
