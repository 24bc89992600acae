// What the tick tells the players: Chill, SetBlock, the entity sync, Fx, Time and the
// streaming of edited columns.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "base/fault.h"
#include "base/number.h"
#include "engine/net.h"
#include "engine/room.h"
#include "engine/tick.h"

namespace brelk {
namespace {

// An entity message not made yet: its Outgoing is made when the first player needs it.
constexpr std::uint32_t kNotMade = UINT32_MAX;

// What the sync sends of one entity this tick.
struct EntityPlan {
  const Entity* entity = nullptr;
  std::uint32_t id = 0;  // the entity's, kept here so that a walk of the plans stays in them
  bool changed = false;  // differs from its snapshot (or has none)
  bool fresh = false;    // no earlier snapshot: new to the sync
  bool readd = false;    // new, or its shape changed
  bool echo = false;     // changed, and its own player must hear of it
  std::uint32_t add = kNotMade;   // index of its AddEntity in the scratch's outgoing list
  std::uint32_t move = kNotMade;  // the same for its MoveEntity
};

// Scratch lists of the sync phases; their storage is kept between ticks. One set per thread,
// like the rooms the thread runs.
struct SyncScratch {
  std::vector<BlockChange> block_changes;
  std::vector<ChillEvent> chills;
  std::vector<FxRecord> effects;
  std::vector<std::uint32_t> present;
  std::vector<std::uint32_t> gone;
  EntityIdSet changed;
  std::vector<EntityPlan> plans;
  std::vector<std::uint32_t> changed_plans;  // indices of the changed plans, in list order
  // The entity messages made this pass, each on its way through the Outgoing at the same
  // index. Both lists are reserved for two per plan up front, so that no Outgoing's
  // message moves.
  std::vector<Message> messages;
  std::vector<Outgoing> outgoing;
  Message chunk = msg::ChunkData{};
};

SyncScratch& sync_scratch() {
  thread_local SyncScratch scratch;
  return scratch;
}


// Step 1 of the sync: entities that left the world since their last snapshot. Runs once
// every entity has been planned, so every entity has a snapshot: when there are no more
// snapshots than entities, none is left over and the snapshots need no walk.
void remove_gone(Room& room, SyncScratch& scratch) {
  if (room.entity_snapshots.size() == room.world.entities.size()) return;
  scratch.present.clear();
  for (const Entity& entity : room.world.entities) scratch.present.push_back(entity.id);
  std::sort(scratch.present.begin(), scratch.present.end());
  scratch.gone.clear();
  for (const auto& [id, snapshot] : room.entity_snapshots) {
    if (!std::binary_search(scratch.present.begin(), scratch.present.end(), id)) scratch.gone.push_back(id);
  }
  if (scratch.gone.empty()) return;
  std::sort(scratch.gone.begin(), scratch.gone.end());
  for (const std::uint32_t id : scratch.gone) {
    forget_entity(room, id);
    broadcast(room, msg::RemoveEntity{.id = id});
  }
}

// Step 3, first half: compares one entity with its snapshot and records what is to be sent.
EntityPlan plan_entity(Room& room, const SyncScratch& scratch, const Entity& entity) {
  if (!is_finite_vec(entity.pos) || !is_finite_vec(entity.vel)) BRELK_FAULT("entity with a non-finite position reached the sync");
  EntityPlan plan;
  plan.entity = &entity;
  plan.id = entity.id;
  const EntitySnapshot snapshot = snapshot_of(entity);
  const auto found = room.entity_snapshots.find(entity.id);
  if (found == room.entity_snapshots.end()) {
    plan.changed = plan.fresh = plan.readd = true;
    room.entity_snapshots.emplace(entity.id, snapshot);
  } else if (!(found->second == snapshot)) {
    plan.changed = true;
    plan.readd = shape_differs(found->second, snapshot);
    found->second = snapshot;
  }
  plan.echo = plan.changed && scratch.changed.contains(entity.id);
  return plan;
}

// The Outgoing at `slot`, made with the message make() returns on the first call.
template <class Make>
Outgoing& made(SyncScratch& scratch, std::uint32_t& slot, Make make) {
  if (slot == kNotMade) {
    if (scratch.outgoing.size() == scratch.outgoing.capacity()) BRELK_FAULT("entity messages beyond their reserve");
    scratch.messages.push_back(make());
    scratch.outgoing.emplace_back(scratch.messages.back());
    slot = static_cast<std::uint32_t>(scratch.outgoing.size() - 1);
  }
  return scratch.outgoing[slot];
}

void send_add(SyncScratch& scratch, EntityPlan& plan, Player& player) {
  made(scratch, plan.add, [&] { return Message(msg::AddEntity{.entity = *plan.entity}); }).deliver(player);
}

void send_move(SyncScratch& scratch, EntityPlan& plan, Player& player) {
  made(scratch, plan.move, [&] { return Message(move_entity_of(*plan.entity)); }).deliver(player);
}

// Step 3, second half, for one live player and one entity. `synced`: the player took part in
// an earlier pass, so it knows every entity with a snapshot and only the fresh entities need
// a look into its known set.
void sync_plan(SyncScratch& scratch, EntityPlan& plan, Player& player, bool synced) {
  const std::uint32_t id = plan.id;
  if (id == player.entity_id) {
    // The client moves its own entity; it hears back only what the server did to it.
    if (plan.changed) {
      player.known.insert(id);
      if (plan.echo) send_move(scratch, plan, player);
    }
    return;
  }
  const bool learns = synced ? plan.fresh && player.known.insert(id).second : player.known.insert(id).second;
  if (learns) {
    send_add(scratch, plan, player);
    send_move(scratch, plan, player);
  } else if (plan.changed) {
    if (plan.readd) send_add(scratch, plan, player);
    send_move(scratch, plan, player);
  }
}

// Step 3, second half, for one live player: its messages in entity-list order. An unchanged
// entity (never fresh) is nothing to a synced player, which therefore walks only the changed
// plans; a player new to the sync walks them all.
void sync_player(SyncScratch& scratch, Player& player) {
  if (player.entities_synced) {
    for (const std::uint32_t index : scratch.changed_plans) sync_plan(scratch, scratch.plans[index], player, true);
  } else {
    for (EntityPlan& plan : scratch.plans) sync_plan(scratch, plan, player, false);
  }
  player.entities_synced = true;
}

}  // namespace

FxEvent fx_event(const FxRecord& record) {
  const Vec3 at = record.at;
  switch (record.kind) {
    case FxRecord::Break: return fx::Break{.at = at, .block = record.block};
    case FxRecord::Place: return fx::Place{.at = at, .block = record.block};
    case FxRecord::Hurt: return fx::Hurt{.at = at, .amount = record.amount};
    case FxRecord::Death: return fx::Death{.at = at, .kind = record.mob};
    case FxRecord::Love: return fx::Love{.at = at};
    case FxRecord::Flame: return fx::Flame{.at = at};
    case FxRecord::Splash: return fx::Splash{.at = at};
    case FxRecord::Dust: return fx::Dust{.at = at, .hard = record.hard};
    case FxRecord::Heal: return fx::Heal{.at = at, .amount = record.amount};
    case FxRecord::Beacon: return fx::Beacon{.at = at};
    case FxRecord::Zap: return fx::Zap{.at = at};
    case FxRecord::Chip: return fx::Chip{.at = at, .block = record.block, .power = record.power};
  }
  BRELK_FAULT("effect record of an unknown kind");
}

EntitySnapshot snapshot_of(const Entity& entity) {
  return EntitySnapshot{.stack = entity.stack,
                        .width = entity.width,
                        .height = entity.height,
                        .powered = entity.power >= 0.5F,
                        .pos = entity.pos,
                        .vel = entity.vel,
                        .yaw = entity.yaw,
                        .pitch = entity.pitch,
                        .hp = entity.hp,
                        .on_ground = entity.on_ground,
                        .in_water = entity.in_water};
}

bool shape_differs(const EntitySnapshot& a, const EntitySnapshot& b) {
  return a.stack != b.stack || a.width != b.width || a.height != b.height || a.powered != b.powered;
}

void send_chills(Room& room) {
  SyncScratch& scratch = sync_scratch();
  scratch.chills.clear();
  std::swap(scratch.chills, room.world.chill_events);
  for (const ChillEvent& chill : scratch.chills) {
    const Message message = msg::Chill{.id = chill.entity, .ticks = chill.ticks};
    broadcast(room, message);
  }
}

void send_block_changes(Room& room) {
  SyncScratch& scratch = sync_scratch();
  scratch.block_changes.clear();
  std::swap(scratch.block_changes, room.world.block_changes);
  for (const BlockChange& change : scratch.block_changes) {
    const Message message =
        msg::SetBlock{.x = change.x, .y = change.y, .z = change.z, .id = change.block, .data = change.data};
    broadcast(room, message);
  }
}

void entity_sync(Room& room) {
  SyncScratch& scratch = sync_scratch();
  scratch.changed.clear();
  std::swap(scratch.changed, room.changed_entities);
  scratch.plans.clear();
  scratch.changed_plans.clear();
  for (const Entity& entity : room.world.entities) {
    const EntityPlan& plan = scratch.plans.emplace_back(plan_entity(room, scratch, entity));
    if (plan.changed) scratch.changed_plans.push_back(static_cast<std::uint32_t>(scratch.plans.size() - 1));
  }
  // Planning sends nothing, so the removals still reach every queue before the adds and
  // moves; forgetting a gone entity touches no entity that was planned.
  remove_gone(room, scratch);
  scratch.messages.clear();
  scratch.outgoing.clear();
  scratch.messages.reserve(2 * scratch.plans.size());
  scratch.outgoing.reserve(2 * scratch.plans.size());
  // Player by player, so that one known set is walked at a time; each player's queue still
  // gets its messages in entity-list order.
  for (auto& [id, player] : room.players) {
    if (is_live(player)) sync_player(scratch, player);
  }
  scratch.outgoing.clear();  // lets go of the frames, so the pool can reuse them after the flush
  scratch.messages.clear();
  scratch.changed.clear();
}

void send_effects(Room& room) {
  SyncScratch& scratch = sync_scratch();
  scratch.effects.clear();
  std::swap(scratch.effects, room.world.fx_queue);
  for (const FxRecord& record : scratch.effects) {
    const Message message = msg::Fx{.ev = fx_event(record)};
    broadcast(room, message);
  }
}

void send_time(Room& room) {
  if (room.tick_counter % 20 != 0) return;
  const Message message = msg::Time{.time = room.world.time};
  broadcast(room, message);
}

void stream_chunks(Room& room) {
  SyncScratch& scratch = sync_scratch();
  auto& chunk = std::get<msg::ChunkData>(scratch.chunk);
  for (auto& [player_id, player] : room.players) {
    if (!is_live(player)) continue;
    const std::int32_t pcx = floor_to<std::int32_t>(player.last_pos.x) >> 4;
    const std::int32_t pcz = floor_to<std::int32_t>(player.last_pos.z) >> 4;

    // The two smallest candidates by (distance, cx, cz); no list of candidates is built.
    struct Pick {
      std::int64_t distance;
      ChunkKey key;
      const ChunkEdits* edits;
      [[nodiscard]] bool before(const Pick& other) const {
        if (distance != other.distance) return distance < other.distance;
        return key < other.key;
      }
    };
    std::array<std::optional<Pick>, kStreamPerTick> picks{};
    // The edit map keeps its entries in insertion order and never drops one, so the entries
    // before the first unsent one need no further look.
    const auto entries_end = room.world.edits.end();
    if (player.streamed_edits > room.world.edits.size()) player.streamed_edits = 0;
    auto first = room.world.edits.begin() + static_cast<std::ptrdiff_t>(player.streamed_edits);
    while (first != entries_end && player.sent_chunks.contains(first->key)) {
      ++first;
      ++player.streamed_edits;
    }
    for (auto entry_it = first; entry_it != entries_end; ++entry_it) {
      const auto& entry = *entry_it;
      if (player.sent_chunks.contains(entry.key)) continue;
      const std::int64_t dx = static_cast<std::int64_t>(entry.key.cx) - pcx;
      const std::int64_t dz = static_cast<std::int64_t>(entry.key.cz) - pcz;
      const Pick candidate{dx * dx + dz * dz, entry.key, entry.value.get()};
      for (std::size_t i = 0; i < picks.size(); ++i) {
        if (picks[i] && !candidate.before(*picks[i])) continue;
        for (std::size_t j = picks.size() - 1; j > i; --j) picks[j] = picks[j - 1];
        picks[i] = candidate;
        break;
      }
    }

    for (const auto& pick : picks) {
      if (!pick) break;
      chunk.cx = pick->key.cx;
      chunk.cz = pick->key.cz;
      chunk.cells.clear();
      bool sent = false;
      for (const CellEdit cell : *pick->edits) {
        chunk.cells.push_back(ChunkCell{.index = cell.index, .block = cell.block, .data = cell.data});
        if (chunk.cells.size() == kMaxChunkCells) {
          send_to(room, player_id, scratch.chunk);
          chunk.cells.clear();
          sent = true;
        }
      }
      // The rest of the cells, or one empty message for a column with none left.
      if (!chunk.cells.empty() || !sent) send_to(room, player_id, scratch.chunk);
      player.sent_chunks.insert(pick->key);
    }
  }
}

}  // namespace brelk
