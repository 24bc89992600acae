#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/net.h"
#include "engine/room.h"
#include "engine/world.h"

namespace brelk {

// ===========================================================================
// The server tick
// ===========================================================================

// Advances the room by one 50 ms tick: the world, the players' entities and the room's
// lists change, and every resulting message is queued on the players' send queues.
// Sends nothing itself and never blocks. The phases run in this order: tick counter, ban
// notices and countdown, held items, world step, Chill, weather on blocks, armour, zombie
// blows, falls, cactus and lava, lightning, deaths and respawn, pickups, SetBlock, entity
// sync, Fx, Time and chunk streaming.
void server_tick(Room& room);

// Room traffic of the tick reaches the players that are joined and not leaving.

// Ban notices and countdown: announces once each timed ban with 600 ticks or fewer left
// (smallest first), counts every timed ban down by one, moves the bans that reach 0 to
// `released_bans` and announces the expiry of every name no entry bans any more.
void ban_countdown(Room& room);

// Held items of every joined player (kicked ones included): `warm_hand` of its entity is
// set exactly when it holds warm stone, and the world's lure points become the players
// holding wheat, ordered by entity id.
void held_items(Room& room);

// Broadcasts Chill for each of the world's chill events in order and empties the list.
void send_chills(Room& room);

// Broadcasts SetBlock for each of the tick's block changes in order and empties the list
// (also when nobody is connected).
void send_block_changes(Room& room);

// The entity sync: RemoveEntity for entities gone since the last sync (in id order) and the
// cleanup of every player's known set; then, in entity-list order, AddEntity/MoveEntity for
// what changed since its snapshot, and AddEntity then MoveEntity for every entity a live
// player does not know yet. A player's own entity reaches it only when the entity is in the
// changed-entity set, which the sync empties. An entity whose position or velocity is not
// finite is a broken invariant (the process ends).
void entity_sync(Room& room);

// Broadcasts Fx for each queued effect in order and empties the effect queue.
void send_effects(Room& room);

// Broadcasts Time with the world time when the tick counter is a multiple of 20.
void send_time(Room& room);

// Streams edited columns: each live player gets the (at most) two nearest edit-map columns
// it has not been sent yet, nearest first (ties by cx, then cz), as ChunkData with the
// cells in ascending index, and they are marked sent.
void stream_chunks(Room& room);

// Most columns streamed to one player per tick.
inline constexpr std::size_t kStreamPerTick = 2;

// The effect as the wire carries it.
[[nodiscard]] FxEvent fx_event(const FxRecord& record);

// The part of an entity the sync compares.
[[nodiscard]] EntitySnapshot snapshot_of(const Entity& entity);

// True when two snapshots differ in stack, size or power flag: the client needs a new
// AddEntity.
[[nodiscard]] bool shape_differs(const EntitySnapshot& a, const EntitySnapshot& b);

// ===========================================================================
// Damage phases of the tick
// ===========================================================================

// One hurt of this tick: the entity and the amount it was dealt.
struct Hurt {
  std::uint32_t entity = 0;
  std::int16_t amount = 0;

  friend bool operator==(const Hurt&, const Hurt&) = default;
};

// Armour points of one player's entity this tick.
struct ArmourPoints {
  std::uint32_t entity = 0;
  std::uint8_t points = 0;

  friend bool operator==(const ArmourPoints&, const ArmourPoints&) = default;
};

// The lists the damage phases hand on within one tick. Emptied at the start of every tick;
// the storage is kept so steady ticks do not allocate.
struct TickDamage {
  std::vector<ArmourPoints> armour;  // one entry per joined player, in map order
  std::vector<Hurt> hurts;           // in the order the hurts happened

  void clear() {
    armour.clear();
    hurts.clear();
  }
};

// The damage rule: the entity with that id loses `amount` (at least 1; halved, rounded down
// but at least 1, while it guards) unless it is missing, already at 0 hp or below, or
// invulnerable; a hurt entity gets 10 hurt ticks and a hurt animal panics. Returns true
// when the hp went down. Effects and hurt-list entries are the caller's.
bool hurt(World& world, std::uint32_t entity_id, std::int32_t amount);

// Armour points one item gives worn: leather, iron and diamond helmets, chestplates,
// leggings and boots (a diamond set 20, iron 15, leather 7); 0 for anything else.
[[nodiscard]] std::uint8_t armour_value(std::uint16_t item);

// A zombie's blow against `armour` points (above 20 counts as 20): 3 up to 4 points, 2 up to
// 12, 1 from 13, rounded half away from zero.
[[nodiscard]] std::int32_t zombie_damage(std::uint8_t armour);

// Damage of landing after a drop of `drop` blocks: 0 up to 3 blocks, else the excess rounded
// half away from zero, at least 1 (saturating; NaN gives 0).
[[nodiscard]] std::int32_t fall_damage(float drop);

// Armour points of every joined player's entity (slots 36 to 39, capped at 20).
void armour_points(Room& room, TickDamage& damage);

// Each living zombie whose age is a multiple of 20 strikes the player nearest to it across
// (at most 1.6, within 2 up or down; the first in list order among equals) among those
// alive when the phase began, with zombie_damage of its armour in `damage.armour`; a blow
// aimed at a player an earlier blow killed does nothing. A blow that lowers the hp shows a
// Hurt effect of the full blow and goes to the hurt list.
void zombie_blows(World& world, TickDamage& damage);

// Falls of player entities: in the air the world's fall start keeps the highest y; on
// landing the entry goes, a drop over 2 raises dust (hard over 6) and a drop over 3 deals
// fall_damage, listed in the hurt list even when invulnerability took nothing. Dead players
// and players in water lose their entry without damage.
void falls(World& world, TickDamage& damage);

// Every living player not in water whose age is a multiple of 10 and whose box reaches
// into a cactus or lava cell gets a flame effect and 2 damage (once per check), listed in
// the hurt list.
void cactus_and_lava(World& world, TickDamage& damage);

// A lightning strike, in about one of 160 ticks of an automatic storm ramped to 0.5 or more
// (a fixed weather neither causes nor prevents it): within 20 blocks of the living player
// with the smallest entity id (else the spawn point), on the column's highest solid block,
// which it sets on fire. It deals 4 to every living player and mob within 3 blocks, adds
// them to the hurt list, and a mob it kills lies dead for 8 ticks while its loot appears
// at once as item entities.
void lightning(World& world, TickDamage& damage);

// The homes of one owner in list order (newest first); empty when it has none.
[[nodiscard]] std::vector<Home> homes_of(const std::vector<Home>& homes, std::uint32_t owner);

// Puts every hurt entity into the changed-entity set, so its own player is told, and
// brings back each dead player entity: above its newest home while that cell is still a
// bed, else at the spawn point, at rest with 20 hp and 60 ticks of invulnerability, its
// fall forgotten and its player's last position moved there. Dead mobs stay where they
// are for the entity step to remove.
void deaths_and_respawn(Room& room, const TickDamage& damage);

// Hands the items picked up during the world step to their live players (give_item, then
// the whole inventory) and empties the world's pickup list; a pickup whose player has left
// is lost.
void deliver_pickups(Room& room);

// Weather on blocks: 24 columns sampled by a hash of seed and time over the loaded columns
// (sorted by cx, then cz). Clear warm days dry puddles and melt ice and snow; snow piles up
// and freezes puddles and still water; rain fills dips with puddles (sometimes with a reed
// beside), deepens puddles and wets grass and farmland. Every change goes through
// set_block. Nothing happens without loaded columns.
void weather_on_blocks(World& world);

// The highest y from 127 down to 1 of column (x, z) whose block is solid; nullopt when the
// column is not loaded or has none.
[[nodiscard]] std::optional<std::int32_t> solid_top(const World& world, std::int32_t x, std::int32_t z);

// ===========================================================================
// Thrown items and animal interactions (what Use does to entities)
// ===========================================================================

// Bats back the snowballs flying at the player's entity: every live snowball of another
// owner within 3.2 blocks of its aiming eye, inside the 60° cone round its look, and not
// already flying along the look, turns along the look at its own speed (at least 0.9) with
// a lift of 0.12 and becomes the player's; each shows a puff of snow, and the player
// guards for 40 ticks when it batted any. Answers how many it batted back (0 when the
// entity is missing).
std::uint64_t deflect_snowballs(World& world, std::uint32_t entity_id);

// Throws one snowball from `slot` of the player: refused with a text while the snowball
// switch is off; nothing without an entity or a snowball in the slot. The snowball starts
// at the aiming eye at 1.1 along the look; the inventory is sent, the entity comes with the
// next sync.
void throw_snowball(Room& room, std::uint32_t player_id, std::uint8_t slot);

// Shears the target sheep (build permission): a lamb or a shorn sheep is refused with a
// text; otherwise it is shorn for 600 ticks and drops 1 to 3 wool of its colour (a draw of
// the world's loot generator) at its feet, the held tool wears and the player is told how
// much. Nothing when the target is no sheep or no player has the id.
void shear_sheep(Room& room, std::uint32_t player_id, std::uint32_t target);

// Milks the target cow (build permission) into `slot`, which becomes one milk bucket;
// a calf is refused with a text. Nothing when the target is no cow.
void milk_cow(Room& room, std::uint32_t player_id, std::uint8_t slot, std::uint32_t target);

// Drinks the milk in `slot`: 2 hp (up to full health) and no cold or frost, the slot
// becomes an empty bucket and the others see the entity at once. Refused with a text, the
// milk kept, at full health without cold; nothing without an entity.
void drink_milk(Room& room, std::uint32_t player_id, std::uint8_t slot);

// The answer to an egg used where no nest is aimed (build permission): a text telling where
// eggs go, which also names the warmth when some block is aimed.
void place_egg(Room& room, std::uint32_t player_id);

// ===========================================================================
// Mob death and loot
// ===========================================================================

// An item to be created at the end of a step: the stack at a position.
struct ItemSpawn {
  Vec3 at;
  Stack stack;

  friend bool operator==(const ItemSpawn&, const ItemSpawn&) = default;
};

// The drops of a mob of `kind` with `owner` bits (bit 0: shorn, bits 1-2: wool colour),
// drawn from `rng`, which advances; empty, with no draw, for a kind that is not a mob.
[[nodiscard]] std::vector<Stack> mob_loot(std::uint32_t owner, EntityKind kind, Xorshift128Plus& rng);

// Appends one item spawn per drop of the dead mob at its position. The generator is seeded
// from the mob's age and id alone, so the same mob dying at the same age drops the same.
void spawn_loot(const Entity& mob, std::vector<ItemSpawn>& spawns);

// Removes the entity at once: a mob shows its death and drops its loot (from the world's
// loot generator) as item entities at its feet, and every live player is told it is gone.
// Nothing happens when no entity has the id.
void remove_entity(Room& room, std::uint32_t entity_id);

// ===========================================================================
// Entity physics
// ===========================================================================

// An axis-aligned box in blocks; index 0 is x, 1 y, 2 z.
struct Box {
  std::array<float, 3> min{};
  std::array<float, 3> max{};

  friend bool operator==(const Box&, const Box&) = default;
};

// The box of an entity standing at `pos`: width wide in x and z around it, height high above.
[[nodiscard]] Box entity_box(Vec3 pos, float width, float height);

// What one collision move ran into. hit_floor and hit_ceiling: the vertical move was stopped
// going down or up; on_ground: standing on something solid afterwards.
struct Collision {
  bool on_ground = false;
  bool hit_x = false;
  bool hit_z = false;
  bool hit_ceiling = false;
  bool hit_floor = false;

  friend bool operator==(const Collision&, const Collision&) = default;
};

// The horizontal velocity an entity tries to reach; `y` is read only as a sign on ladders
// (below 0: climb down).
struct WantedMotion {
  float x = 0;
  float y = 0;
  float z = 0;

  friend bool operator==(const WantedMotion&, const WantedMotion&) = default;
};

// Whether the entity tries to jump this step.
enum class Jump : std::uint8_t { No, Yes };

// Most sub-steps of one collision move, whatever the velocity.
inline constexpr std::uint32_t kMaxSubSteps = 64;

// Most cells a box scan covers along one axis; larger boxes are scanned only this far, so
// no record can make a scan long.
inline constexpr std::int64_t kMaxCellSpan = 16;

// Whether entities collide with the block: its solid flag, except an open fence gate.
[[nodiscard]] bool blocks_movement(std::uint8_t id, std::uint8_t data);

// The displacement along `axis` (0 x, 1 y, 2 z) that `box` can make of `displacement`
// before it touches a solid cell; 0 for a displacement below 1e-9 in magnitude. Cells
// touching the box by no more than 1/1024 on the other axes do not count.
[[nodiscard]] float sweep_axis(const World& world, const Box& box, int axis, float displacement);

// Moves `pos` by `vel` in sub-steps of at most 0.4 per axis (at most kMaxSubSteps), y then
// x then z in each, and zeroes every velocity component that was stopped. A non-finite
// velocity component counts as 0, and a component whose position would stop being finite
// is stopped. Answers what the move ran into.
Collision move_and_collide(const World& world, Vec3& pos, float width, float height, Vec3& vel);

// One tick of motion for an item, projectile or mob: the medium (water, ladder), soul
// sand, snow and ice, acceleration toward the wanted velocity, gravity or buoyancy, a jump,
// the collision move and a step up of at most 0.6 for an entity walking on the ground.
// Updates `pos`, `vel`, `on_ground` and `in_water`; a non-finite velocity component is
// taken as 0 first.
Collision physics_step(const World& world, Entity& entity, WantedMotion wanted, Jump jump);

// True when a warmth source (lava, torch, lit furnace, lit lamp, campfire) lies within its
// radius of the cell holding `pos` horizontally, in the layers two below to three above.
[[nodiscard]] bool near_warmth(const World& world, Vec3 pos);

// True when a cell the entity's box covers holds one of `blocks`.
[[nodiscard]] bool box_touches(const World& world, const Entity& entity, std::span<const std::uint8_t> blocks);

// ===========================================================================
// The entity step
// ===========================================================================

// The distance from a to b in the horizontal plane (y ignored).
[[nodiscard]] inline float horizontal_distance(Vec3 a, Vec3 b) {
  const float dx = b.x - a.x;
  const float dz = b.z - a.z;
  return std::sqrt(dx * dx + dz * dz);
}

// Of the candidates (anything with a `pos`) that `within(candidate, d)` accepts, d being its
// horizontal distance from `from`, the nearest, the first among equals; its distance goes
// to `distance`. nullptr, and `distance` untouched, when none is accepted.
template <typename Candidate, typename Within>
[[nodiscard]] const Candidate* nearest_within(std::span<const Candidate> candidates, Vec3 from, float& distance,
                                              Within within) {
  const Candidate* nearest = nullptr;
  for (const Candidate& candidate : candidates) {
    const float d = horizontal_distance(from, candidate.pos);
    if (!within(candidate, d)) continue;
    if (nearest == nullptr || d < distance) {
      nearest = &candidate;
      distance = d;
    }
  }
  return nearest;
}

// A player as the entity step saw it before anything moved.
struct PlayerSpot {
  std::uint32_t id = 0;
  Vec3 pos;
};

// A living mob as the entity step saw it before anything moved.
struct MobSpot {
  std::uint32_t id = 0;
  Vec3 pos;
  MobKind kind = MobKind::Pig;
};

// The lists of one entity step: the snapshots taken at its start, and what it removes,
// creates and hands to players at its end. The storage is kept between steps.
struct EntityStep {
  std::vector<PlayerSpot> players;
  std::vector<MobSpot> mobs;
  std::vector<std::uint32_t> removals;
  std::vector<ItemSpawn> spawns;
  std::vector<Pickup> pickups;
  std::vector<std::size_t> items;                            // merge scratch: item indices
  std::vector<std::pair<std::size_t, std::size_t>> pairs;    // merge scratch: close pairs
  bool night = false;

  void clear();
};

// Items live at most this many ticks; arrows and snowballs at most kProjectileLifetime.
inline constexpr std::uint32_t kItemLifetime = 6000;
inline constexpr std::uint32_t kProjectileLifetime = 1200;

// Players within this horizontal distance (and kPickupHeight vertically) draw an item in;
// within kPickupReach they take it.
inline constexpr float kPickupPull = 3.0F;
inline constexpr float kPickupHeight = 2.0F;
inline constexpr float kPickupReach = 1.6F;

// Items closer than this (3D) merge their stacks.
inline constexpr float kMergeDistance = 0.75F;

// The cold counter's ceiling; from kFrostChill on a player left in the cold takes frost
// damage every kFrostInterval ticks.
inline constexpr std::uint16_t kMaxChill = 120;
inline constexpr std::uint16_t kFrostChill = 100;
inline constexpr std::uint16_t kFrostInterval = 40;

// One item's step: physics, ground friction, pickup or pull toward the nearest player of
// the snapshot, and expiry (into the removal list).
void item_step(const World& world, Entity& item, EntityStep& step);

// One arrow's flight: a landed arrow is removed and drops an arrow item half the time (the
// draw seeded from its age and id); one flying past kProjectileLifetime is removed.
void arrow_step(const World& world, Entity& arrow, EntityStep& step);

// One snowball's flight: one that lands shows a snow-layer Place and is removed; one flying
// past kProjectileLifetime is removed.
void snowball_step(World& world, Entity& snowball, EntityStep& step);

// Merges close item stacks of the same id in list order (every item with every later
// one), the later item giving what fits into the earlier.
void merge_items(std::vector<Entity>& entities, EntityStep& step);

// Ticks a cart waits at a station without a stop-map entry; its top speed on rails.
inline constexpr std::uint32_t kStationWait = 60;
inline constexpr float kCartSpeed = 0.26F;

// One minecart's step along the rail under it: waiting at a station and leaving, rolling
// (speeding up to kCartSpeed), stopping on a station's centre or short of the rail's end.
// A cart keeps the axis it rolls along; a still cart takes its rail's. Off any rail it
// stops dead.
void cart_step(const World& world, Entity& cart);

// ===========================================================================
// Mob behaviour
// ===========================================================================

// A mob below kVoidDepth has left the generated world and is removed without loot; one
// further than kDespawnDistance from every player is removed without loot too.
inline constexpr float kVoidDepth = -64.0F;
inline constexpr float kDespawnDistance = 64.0F;

// Zombies chase players closer than this; panicking animals flee players closer than
// kFleeDistance; animals follow wheat closer than kLureDistance, stopping at kLureStop.
inline constexpr float kChaseDistance = 24.0F;
inline constexpr float kFleeDistance = 20.0F;
inline constexpr float kLureDistance = 16.0F;
inline constexpr float kLureStop = 2.2F;

// Ticks a dead mob lies before it is removed; ticks a hurt animal panics.
inline constexpr std::uint32_t kDeathTicks = 8;
inline constexpr std::uint16_t kPanicTicks = 100;

// A horizontal direction or velocity.
struct Flat {
  float x = 0;
  float z = 0;

  friend bool operator==(const Flat&, const Flat&) = default;
};

// True when the mob cannot walk along the unit direction: 0.55 and 1.0 blocks ahead, the
// cell at its feet and the one above are both solid.
[[nodiscard]] bool step_blocked(const World& world, const Entity& mob, Flat direction);

// The direction to walk in: `wanted` itself unless it is blocked, else the first of the
// turns +45, -45, +90, -90, +135, -135 and 180 degrees that is free, at the same length;
// `wanted` when every way is blocked.
[[nodiscard]] Flat steer_around(const World& world, const Entity& mob, Flat wanted);

// One mob's part of the entity step (after the timers and the cold counter): a dead mob
// counts down to its removal; eggs, wool, the goal (chase, flee, lure, wander), cold,
// cliffs, jumping, the move, cactus, lava and sun damage, and removal far from players.
// A mob that dies here shows its death, drops its loot into the step's spawns and lies
// kDeathTicks ticks.
void mob_step(World& world, Entity& mob, EntityStep& step);

// ===========================================================================
// The world step
// ===========================================================================

// Advances the world by one step: time + 1, then fluids, redstone, random block ticks,
// fence-gate timers, fires, the entity step, arrow then snowball hits, trampling (even
// times; snow layers only when time % 4 == 0), breeding, nest discovery (time % 100 == 0),
// nests, and mob spawning (time % 20 == 0).
// Hurts dealt to players during the step (frost, arrows) go to `damage.hurts`, so the tick
// tells their clients and respawns the dead.
void world_step(World& world, TickDamage& damage);

// Most positions one fluid or redstone batch handles.
inline constexpr std::size_t kBatchLimit = 4096;

// The batch rule of the position lists: the whole of `list` becomes `batch` (whose earlier
// contents are dropped), sorted by (x, y, z) and without duplicates; entries past
// kBatchLimit go back into `list`, which is otherwise left empty, so that anything queued
// while the batch runs lands behind them. Keeps the storage of both vectors.
void take_batch(std::vector<BlockPos>& list, std::vector<BlockPos>& batch);

// Ticks in one period of the automatic weather.
inline constexpr std::uint64_t kWeatherPeriod = 2400;
// Rolls at or above these give rain or snow, and thunder.
inline constexpr std::uint32_t kRainRoll = 450;
inline constexpr std::uint32_t kStormRoll = 800;

// The automatic weather's roll for the period holding `time`: 0 to 999, one per period.
[[nodiscard]] std::uint32_t weather_roll(std::uint64_t seed, std::uint64_t time);

// How far the automatic weather of the current period has set in: 0 at its first tick,
// 1 from the 288th tick to 288 ticks before its end (single precision).
[[nodiscard]] float weather_ramp(std::uint64_t time);

// Columns whose temperature lies below this get snow instead of rain, and stay frozen in
// clear weather.
inline constexpr std::uint32_t kSnowTemperature = 17000;

// The weather's temperature of column (x, z): 0..65535, 2D value noise on a 96-block
// lattice salted from the seed's low word (not the terrain's seed32), in 32-bit wrapping
// integers and 16.16 fixed point so that clients compute the same value.
[[nodiscard]] std::uint32_t temperature_at(std::uint64_t seed, std::int32_t x, std::int32_t z);

// The automatic weather of column (x, z) at `time`: clear (intensity 0) for a roll below
// kRainRoll, else snow where the temperature is below kSnowTemperature and rain elsewhere,
// with thunder for a roll of kStormRoll or more and the period's ramp as intensity.
[[nodiscard]] Weather automatic_weather(std::uint64_t seed, std::uint64_t time, std::int32_t x,
                                        std::int32_t z);

// The weather of column (x, z) now: the fixed weather when one is set, else the automatic
// weather of the world's seed and time.
[[nodiscard]] Weather weather_at(const World& world, std::int32_t x, std::int32_t z);

// Daylight at `time` for a day of `day_length` ticks (never 0): 0.15..1, 0.575 at the start
// of a day, 1 a quarter day later and 0.15 at three quarters (single precision). Night is
// below kNightDaylight.
[[nodiscard]] float daylight(std::uint64_t time, std::uint64_t day_length);

// Daylight below this is night.
inline constexpr float kNightDaylight = 0.45F;

// Rain heavy enough to shorten fires: a fixed rain of intensity 0.5 or more, or an
// automatic rain or snow period ramped to at least 0.5.
[[nodiscard]] bool wet(const World& world);

// Any precipitation for the plants: a fixed rain or snow (whatever its intensity), or an
// automatic rain or snow period that has begun.
[[nodiscard]] bool precipitating(const World& world);

// An automatic storm ramped to at least 0.5; a fixed weather does not change it.
[[nodiscard]] bool stormy(const World& world);

// Phases of the world step, in their order. Each reads and changes only the world.

// Fluids: re-evaluates each position of the batch (sorted, at most kBatchLimit). Water
// spreads one cell per step up to level 7; lava is evaluated on even steps only (odd steps
// carry its cells, and air next to it, to the next step) and spreads up to level 3; water
// meeting lava turns the lava into obsidian (a source) or cobblestone.
void fluid_phase(World& world, std::span<const BlockPos> batch);

// The largest level of a fluid: 7 for water, 3 for lava.
[[nodiscard]] std::uint8_t max_fluid_level(std::uint8_t kind);

// How a cell is fed by fluid `kind` (water or lava).
struct FluidFeed {
  enum Status : std::uint8_t { Fed = 0, Falling = 1, Unfed = 2 };

  std::uint8_t level = 0;  // meaningless when Unfed
  Status status = Unfed;

  friend bool operator==(const FluidFeed&, const FluidFeed&) = default;
};

// The feed of a cell: from the cell above (Falling, at its level, when the cell below holds
// air or the same fluid and y >= 2), else the smallest of the above level and the side
// neighbours' levels + 1 (falling side neighbours do not feed); Unfed when nothing feeds it
// or the level exceeds max_fluid_level.
[[nodiscard]] FluidFeed fluid_level(const World& world, BlockPos cell, std::uint8_t kind);

// True when one of the six neighbours of the cell holds lava.
[[nodiscard]] bool lava_nearby(const World& world, BlockPos cell);

// Turns every lava neighbour of the cell into obsidian (a lava source with no fluid above it)
// or cobblestone, and queues fluid updates around each; true when it turned any.
bool quench_lava(World& world, BlockPos cell);

// Redstone: re-evaluates each position of the batch and applies the changes at its end, in
// the order they were found, so a signal advances one cell per step. A fence gate that has
// a timer (opened by hand) may be opened by power but is not closed by its absence.
void redstone_phase(World& world, std::span<const BlockPos> batch);

// The power (0..15) the block at `source` gives to the neighbouring cell `target`: 15 from a
// torch or redstone block, a wire's own power, 15 from a powered repeater facing the
// target, else 0.
[[nodiscard]] std::uint8_t power_from(const World& world, BlockPos source, BlockPos target);

// The largest power_from of the six neighbours of the cell towards it.
[[nodiscard]] std::uint8_t redstone_power_at(const World& world, BlockPos cell);

// Random block ticks: 24 random cells of every loaded column, in ascending column order, each
// column drawing from seeded_rng(cx ^ seed, cz, time). Leaves decay, sand and gravel fall,
// saplings grow, farmland and grass dry and die under cover, grass spreads, reeds and wheat
// grow.
void random_ticks(World& world);

// The random-tick rule of the block at one cell, drawing from `rng` as far as the rule needs;
// blocks without a rule are left alone. random_ticks calls it for every visited cell whose
// block is random_ticked, and those are the blocks with a rule.
void random_tick_cell(World& world, BlockPos cell, Xorshift128Plus& rng);

// Steps a fence gate opened by hand stays open.
inline constexpr std::uint16_t kGateOpenTicks = 200;

// A gate opened by hand: its timer entry becomes kGateOpenTicks (inserted when missing).
// While the entry exists, redstone may open the gate but not close it.
void start_block_timer(std::unordered_map<BlockPos, std::uint16_t, KeyedHasher>& timers, BlockPos cell);

// Fence gates opened by hand close when their timer runs out: an entry whose cell is no
// longer an open gate is dropped; one at 1 closes its gate through set_block (which queues
// it for the redstone phase, so a powered gate opens again next step); others count down.
void fence_gate_timers(World& world);

// Fires age, burn out and climb: a fire whose block no longer burns goes out; the others
// lose a step (13 while wet and open to the sky); one that has run down turns its block to
// air and lights the block above unless that is covered.
void fire_phase(World& world);

// Sets the cell on fire: nothing when 64 fires burn already, when its block does not burn
// or when it burns already; otherwise a new fire and its flame effect.
void ignite(World& world, BlockPos cell);

// Whether a block burns: wood, leaves, wool, carpets, beds and the other wooden furniture.
[[nodiscard]] bool flammable(std::uint8_t block);

// True when a block that does not burn and has full faces stands one, two or three cells
// above the cell (cells above y 127 are open sky).
[[nodiscard]] bool covered_above(const World& world, BlockPos cell);

// Moves and updates every entity once.
void entity_step(World& world, TickDamage& damage);

// Arrows slower than this per tick hit nothing.
inline constexpr float kArrowMinSpeed = 0.2F;

// The damage of an arrow flying at `speed` blocks per tick: speed * 4 rounded half away
// from zero, 1 to 10.
[[nodiscard]] std::int16_t arrow_damage(float speed);

// Arrows (hp > 0, at least kArrowMinSpeed) whose path of this step, pos - vel to pos, passes
// through a living mob or player other than the shooter hit the first such entity in list
// order. All hits are found before any is applied; each applies `hurt`, shows Hurt, and is
// removed with its arrow. A wounded player goes to `damage.hurts` (so the tick respawns it
// when it died); a mob the hit killed drops its loot as item entities at once and lies dead.
void arrow_hits(World& world, TickDamage& damage);

// The chill a snowball hit gives.
inline constexpr std::uint16_t kSnowballChill = 120;

// Snowballs that passed through a living mob or player (not the thrower) disappear with a
// snow effect; while the world's snowball switch is on they push the target along their
// flight and chill it to at least kSnowballChill, a player's chill reaching the chill events.
void snowball_hits(World& world);

// Players on the ground press the snow layers under their feet down by one layer (not
// below one), each cell once per call however many players stand on it.
void press_snow_layers(World& world);

// Thin ice under players on the ground counts their steps per cell and cracks; it becomes
// a puddle of its strength after 8 - 2 * min(strength, 3) counted steps.
void crack_thin_ice(World& world);

// No spawning, breeding or hatching adds a mob while the world holds this many mobs, dead
// ones included.
inline constexpr std::size_t kMaxMobs = 24;

// Ticks parents and young stay out of love after a birth.
inline constexpr std::uint32_t kBreedCooldown = 2400;

// The number of entities of kind Mob, dead ones included.
[[nodiscard]] std::size_t mob_count(const World& world);

// A young mob as breeding and hatching make it: new_young_mob out of love for
// kBreedCooldown; id 0 (the caller assigns it).
[[nodiscard]] Entity newborn_mob(MobKind kind, Vec3 at);

// Pairs of animals in love of one kind within 3 blocks produce a young one between them
// (a lamb of the first parent's colour); both parents cool down. No birth while the world
// holds kMaxMobs mobs.
void breeding(World& world);

// Eggs a nest holds at most; warm steps until a chick hatches; warm steps before a hatch
// held back by the mob cap is tried again.
inline constexpr std::uint8_t kNestEggs = 4;
inline constexpr std::uint16_t kHatchSteps = 600;
inline constexpr std::uint16_t kHatchRetrySteps = 20;

// Lays an egg into the nest at `cell`: false when the block there is not a nest or its
// record holds kNestEggs already; otherwise the record (created empty when missing) gains
// the egg, starts counting when it was idle, and the answer is true.
bool add_egg(World& world, BlockPos cell);

// Takes an egg from the nest record at `cell`: false (nothing changed) when there is none
// or it is empty; a nest left without eggs stops counting.
bool take_egg(World& world, BlockPos cell);

// Every nest block of the edit map gets an empty nest record unless it has one, so nests
// come back (without their eggs) after a restart.
void discover_nests(World& world);

// Nests in position order: records whose block is gone are dropped; a nest with eggs counts
// down while warmth is near and hatches a young chicken at 0 (kHatchRetrySteps later when
// the world holds kMaxMobs mobs).
void warm_nests(World& world);

// Every 20 ticks, with a player in the world and fewer than kMaxMobs mobs: up to 8 tries
// round each player place an animal (with a herd) or, in the dark, a zombie. By day nobody
// gets a try while 10 animals live. Replays the same for the same world state.
void spawn_mobs(World& world);

}  // namespace brelk
