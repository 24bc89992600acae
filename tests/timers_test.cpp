/*
 * Runs the timed block rules for fence gates, snow layers, thin ice and nests by hand, and checks
 * blocks, timer records and queued effects after a counted number of calls. A test that needs a
 * world builds its own, places blocks with set_block, adds a timer, player or egg, and then calls
 * the phase function itself, so the count of calls decides how far a timer runs. Setup and phases
 * write to the same world queues, which is why a test that inspects a queue empties it after
 * setup.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/chunk.h"
#include "engine/net.h"
#include "engine/room.h"
#include "engine/tick.h"
#include "engine/world.h"
#include "support/room_fixture.h"

namespace brelk {
namespace {

// A world of four loaded columns round the origin, stone up to y 63.
World stone_world() {
  // Columns -1 and 0 on both axes cover x and z from -16 to 15, so test positions must stay in
  // that range. The stone ends at y 63, which makes 64 the first free layer.
  World world = new_world(5);
  for (std::int32_t cx = -1; cx <= 0; ++cx) {
    for (std::int32_t cz = -1; cz <= 0; ++cz) {
      // Stone is written straight into the stored chunk, not through set_block, so the fill adds
      // nothing to the queues that set_block feeds.
      Chunk& chunk = *world.chunks.insert({cx, cz}, new_chunk(cx, cz)).first;
      for (std::int32_t y = 0; y < 64; ++y) {
        for (std::int32_t x = 0; x < 16; ++x) {
          for (std::int32_t z = 0; z < 16; ++z) chunk.blocks[cell_index(x, y, z)] = kBlockStone;
        }
      }
    }
  }
  return world;
}

// A player entity standing on the ground at `pos`.
Entity& stand_player(World& world, Vec3 pos) {
  Entity player = test::joined_player_entity(world.next_entity_id++, pos);
  player.on_ground = true;
  world.entities.push_back(player);
  // The reference is to the element inside the world's list, not to the local copy. Adding another
  // entity may move the elements, so take the id if the player is needed later.
  return world.entities.back();
}

// Keeps the queue's order, so a test can compare the whole sequence of effects and not just their
// number.
std::vector<FxRecord::Kind> fx_kinds(const World& world) {
  std::vector<FxRecord::Kind> kinds;
  for (const FxRecord& fx : world.fx_queue) kinds.push_back(fx.kind);
  return kinds;
}

// ---------------------------------------------------------------------------
// Fence-gate timers
// ---------------------------------------------------------------------------

TEST(GateTimers, AGateOpenedByHandClosesInTheTwoHundredthStepAndIsQueuedForRedstone) {
  World world = stone_world();
  const BlockPos gate{2, 64, 2};
  // Data 3 is the open bit 2 plus a low bit 1. The low bit is set so that the test notices if
  // closing wipes the whole value instead of only the open bit.
  set_block(world, gate.x, gate.y, gate.z, kBlockFenceGate, 2 | 1);
  start_block_timer(world.gate_timers, gate);
  // Stops one call short of kGateOpenTicks: the timer then reads 1 and the gate is still open, so
  // the single call after the loop must be the one that closes it.
  for (int step = 1; step < kGateOpenTicks; ++step) {
    fence_gate_timers(world);
    ASSERT_EQ(data_at(world, gate.x, gate.y, gate.z), 3) << "step " << step;
  }
  EXPECT_EQ(world.gate_timers.at(gate), 1);
  // Placing the gate also goes through set_block, so the queue is emptied here; an entry found
  // afterwards can only come from the closing.
  world.redstone_updates.clear();
  fence_gate_timers(world);
  EXPECT_EQ(data_at(world, gate.x, gate.y, gate.z), 1);  // open bit cleared, the rest kept
  EXPECT_FALSE(world.gate_timers.contains(gate));
  // The closing goes through set_block, so the redstone phase looks at the gate again.
  EXPECT_NE(std::find(world.redstone_updates.begin(), world.redstone_updates.end(), gate),
            world.redstone_updates.end());
}

// One step's redstone phase and fence-gate timers, in the world step's order.
void gate_step(World& world) {
  // The batch is taken before the timers run, so a gate closed by its timer is queued too late for
  // this step and redstone sees it on the next call.
  std::vector<BlockPos> batch;
  take_batch(world.redstone_updates, batch);
  redstone_phase(world, batch);
  fence_gate_timers(world);
}

TEST(GateTimers, RedstoneCannotCloseAGateWhileItsTimerRunsButReopensItAfterwards) {
  // The unpowered run shows that redstone does not close a gate opened by hand, the powered run
  // that a closed gate opens again once its timer is gone.
  for (const bool powered : {false, true}) {
    World world = stone_world();
    const BlockPos gate{2, 64, 2};
    set_block(world, gate.x, gate.y, gate.z, kBlockFenceGate, 0);
    if (powered) set_block(world, gate.x + 1, gate.y, gate.z, kBlockBlockRedstone, 0);
    gate_step(world);  // the closed gate, powered or not, settles
    // Opened by hand, as the use of a gate does it.
    set_block(world, gate.x, gate.y, gate.z, kBlockFenceGate, 2);
    start_block_timer(world.gate_timers, gate);
    for (int step = 1; step < kGateOpenTicks; ++step) {
      gate_step(world);
      ASSERT_EQ(data_at(world, gate.x, gate.y, gate.z) & 2, 2) << "step " << step << (powered ? " powered" : "");
    }
    // Timers come after redstone within a step, so even the powered gate ends this step closed.
    // Its queued update is handled by the next gate_step.
    gate_step(world);
    EXPECT_EQ(data_at(world, gate.x, gate.y, gate.z) & 2, 0);  // the timer closes it
    gate_step(world);
    // Redstone looks at it again: power opens it, now without a timer.
    EXPECT_EQ(data_at(world, gate.x, gate.y, gate.z) & 2, powered ? 2 : 0);
    // Reopening by redstone must not start a timer, or the powered gate would keep closing and
    // opening.
    EXPECT_TRUE(world.gate_timers.empty());
  }
}

// A timer entry counts only while its cell holds an open gate. The planks carry data 2, the same
// bit as an open gate, so checking the data without the block type would wrongly change them.
TEST(GateTimers, EntriesOfClosedOrRemovedGatesGoWithoutABlockChange) {
  struct Case {
    const char* name;
    std::uint8_t block;
    std::uint8_t data;
  };
  const Case cases[] = {
      {"closed by hand", kBlockFenceGate, 0},
      {"dug", kBlockAir, 0},
      {"replaced", kBlockPlanksOak, 2},
  };
  for (const Case& c : cases) {
    World world = stone_world();
    const BlockPos gate{3, 64, 3};
    set_block(world, gate.x, gate.y, gate.z, c.block, c.data);
    start_block_timer(world.gate_timers, gate);
    // Drops the record of the placement above, so that the list stays empty only if the timer call
    // itself changes no block.
    world.block_changes.clear();
    fence_gate_timers(world);
    EXPECT_TRUE(world.gate_timers.empty()) << c.name;
    EXPECT_TRUE(world.block_changes.empty()) << c.name;
  }
}

TEST(GateTimers, OpeningAgainRestartsTheTimer) {
  std::unordered_map<BlockPos, std::uint16_t, KeyedHasher> timers;
  // A part-run timer of 17 must be overwritten with the full time, neither kept nor added to.
  timers[{1, 2, 3}] = 17;
  start_block_timer(timers, {1, 2, 3});
  EXPECT_EQ(timers.at({1, 2, 3}), kGateOpenTicks);
}

// ---------------------------------------------------------------------------
// Trampling: snow layers and thin ice
// ---------------------------------------------------------------------------

TEST(Trampling, SnowLayersLoseOneLayerPerPressDownToOneAndOnlyEveryFourthTick) {
  World world = stone_world();
  set_block(world, 4, 64, 4, kBlockSnowLayer, 5);
  stand_player(world, {4.5F, 64.0F + 0.625F, 4.5F});
  // The loop adds one before it checks, so the first pass is at time 4 and already presses: the
  // first recorded value is 4, not 5.
  world.time = 3;
  world.fx_queue.clear();
  std::vector<std::uint8_t> layers;
  // Through the world step's own schedule: pressed at times 4, 8, 12, 16; 5 -> 1, then no more.
  for (int tick = 0; tick < 20; ++tick) {
    world.time += 1;
    if (world.time % 2 == 0 && world.time % 4 == 0) press_snow_layers(world);
    layers.push_back(data_at(world, 4, 64, 4));
  }
  const std::vector<std::uint8_t> expected = {4, 4, 4, 4, 3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(layers, expected);
  // Twenty passes cover times 4 to 23, which holds five multiples of four. The press at time 20
  // finds one layer left and must add no effect, hence four records and not five.
  ASSERT_EQ(world.fx_queue.size(), 4U);
  EXPECT_EQ(world.fx_queue[0].kind, FxRecord::Place);
  EXPECT_EQ(world.fx_queue[0].block, kBlockSnowLayer);
  EXPECT_FLOAT_EQ(world.fx_queue[0].at.y, 64.08F);
}

TEST(Trampling, APlayerSpanningTwoCellsPressesBothAndTwoPlayersOnOneCellPressItOnce) {
  World world = stone_world();
  for (std::int32_t x = 0; x < 4; ++x) set_block(world, x, 64, 6, kBlockSnowLayer, 4);
  stand_player(world, {1.0F, 64.5F, 6.5F});  // spans x 0 and 1
  stand_player(world, {3.5F, 64.5F, 6.5F});
  stand_player(world, {3.6F, 64.5F, 6.4F});  // the same cell as the one before
  Entity airborne = test::joined_player_entity(world.next_entity_id++, {2.5F, 64.5F, 6.5F});
  world.entities.push_back(airborne);  // not on the ground: presses nothing
  press_snow_layers(world);
  EXPECT_EQ(data_at(world, 0, 64, 6), 3);
  EXPECT_EQ(data_at(world, 1, 64, 6), 3);
  EXPECT_EQ(data_at(world, 2, 64, 6), 4);
  // Two players share this cell, so 4 drops to 3. Pressing once per player instead of once per
  // cell would give 2.
  EXPECT_EQ(data_at(world, 3, 64, 6), 3);
}

TEST(Trampling, ThinIceBreaksAfterStepsSetByItsStrength) {
  struct Case {
    std::uint8_t strength;
    int steps_to_break;
  };
  // The steps follow 8 - 2 * strength with a floor of 2: strength 1 gives 6, while strength 7
  // would give -6 and is held at 2.
  const Case cases[] = {{0, 8}, {1, 6}, {2, 4}, {3, 2}, {7, 2}};
  for (const Case& c : cases) {
    World world = stone_world();
    // The ice replaces the top stone at y 63, so a player at y 64.0 stands right on it.
    set_block(world, 5, 63, 5, kBlockThinIce, c.strength);
    stand_player(world, {5.5F, 64.0F, 5.5F});
    world.fx_queue.clear();
    int steps = 0;
    // The limit of 20 ends the loop if the ice never breaks, turning a hang into a failed count.
    while (block_at(world, 5, 63, 5) == kBlockThinIce && steps < 20) {
      crack_thin_ice(world);
      ++steps;
    }
    EXPECT_EQ(steps, c.steps_to_break) << "strength " << int{c.strength};
    EXPECT_EQ(block_at(world, 5, 63, 5), kBlockPuddle);
    EXPECT_EQ(data_at(world, 5, 63, 5), c.strength & 7);
    EXPECT_FALSE(world.thin_ice.contains({5, 63, 5}));
    // A crack on every second counted step, the last one followed by the splash.
    std::vector<FxRecord::Kind> expected(static_cast<std::size_t>(c.steps_to_break / 2), FxRecord::Break);
    // At strength 1 the ice lasts 6 steps, so three Break records come before the one Splash.
    expected.push_back(FxRecord::Splash);
    EXPECT_EQ(fx_kinds(world), expected) << "strength " << int{c.strength};
    EXPECT_FLOAT_EQ(world.fx_queue.back().at.y, 63.15F);
  }
}

TEST(Trampling, ThinIceCountersStayWhileNobodyStandsThere) {
  World world = stone_world();
  set_block(world, 5, 63, 5, kBlockThinIce, 0);
  Entity& player = stand_player(world, {5.5F, 64.0F, 5.5F});
  const std::uint32_t id = player.id;
  crack_thin_ice(world);
  crack_thin_ice(world);
  // Looked up by id, with x moved from cell 5 to cell 9. The third call must then leave the count
  // at 2, neither raising it nor erasing it.
  entity_by_id(world, id)->pos.x = 9.5F;  // steps off
  crack_thin_ice(world);
  EXPECT_EQ(world.thin_ice.at({5, 63, 5}), 2);
}

// ---------------------------------------------------------------------------
// Nests and eggs
// ---------------------------------------------------------------------------

TEST(Nests, AFifthEggIsRefusedAndTakingOneKeepsTheTimerRunning) {
  World world = stone_world();
  const BlockPos cell{6, 64, 6};
  EXPECT_FALSE(add_egg(world, cell));  // no nest block
  // A refused egg must not leave an empty record behind.
  EXPECT_TRUE(world.nests.empty());
  set_block(world, cell.x, cell.y, cell.z, kBlockNest, 0);
  for (int egg = 0; egg < 4; ++egg) EXPECT_TRUE(add_egg(world, cell));
  EXPECT_EQ(world.nests.at(cell), (Nest{.timer = kHatchSteps, .eggs = 4}));
  EXPECT_FALSE(add_egg(world, cell));
  // An arbitrary value different from kHatchSteps, so that a timer restarted by take_egg would
  // show in the next check.
  world.nests.at(cell).timer = 250;
  EXPECT_TRUE(take_egg(world, cell));
  EXPECT_EQ(world.nests.at(cell), (Nest{.timer = 250, .eggs = 3}));
  for (int egg = 0; egg < 3; ++egg) EXPECT_TRUE(take_egg(world, cell));
  // Taking the last egg stops the timer but keeps the record, since the nest block still stands. A
  // further take is refused, as it is for a cell without a record.
  EXPECT_EQ(world.nests.at(cell), (Nest{.timer = 0, .eggs = 0}));
  EXPECT_FALSE(take_egg(world, cell));
  EXPECT_FALSE(take_egg(world, {0, 0, 0}));
}

TEST(Nests, DiscoveryRebuildsEmptyRecordsFromTheEditMapInEveryColumn) {
  World world = stone_world();
  // The two nests lie in different columns, (-1, -1) and (0, 0). The negative one checks that cell
  // positions are turned back into world coordinates correctly, the torch that other edited blocks
  // are skipped.
  const BlockPos a{-3, 64, -14};
  const BlockPos b{15, 70, 2};
  set_block(world, a.x, a.y, a.z, kBlockNest, 0);
  set_block(world, b.x, b.y, b.z, kBlockNest, 0);
  set_block(world, 1, 64, 1, kBlockTorch, 0);
  world.nests[b] = Nest{.timer = 12, .eggs = 2};
  discover_nests(world);
  EXPECT_EQ(world.nests.size(), 2U);
  EXPECT_EQ(world.nests.at(a), Nest{});
  EXPECT_EQ(world.nests.at(b), (Nest{.timer = 12, .eggs = 2}));  // an existing record is kept
}

// A nest with one egg beside a torch, in a world holding `mobs` zombies far away.
struct WarmNest {
  World world = stone_world();
  BlockPos nest{6, 64, 6};

  explicit WarmNest(int mobs = 0) {
    set_block(world, nest.x, nest.y, nest.z, kBlockNest, 0);
    // The torch two cells away is the nest's warmth; removing it stops the count.
    set_block(world, nest.x + 2, nest.y, nest.z, kBlockTorch, 0);
    for (int i = 0; i < mobs; ++i) {
      Entity zombie = new_mob(MobKind::Zombie, {-12.5F, 64.0F, -12.5F});
      zombie.id = world.next_entity_id++;
      world.entities.push_back(zombie);
    }
    // Comes last because add_egg refuses a cell that has no nest block yet.
    EXPECT_TRUE(add_egg(world, nest));
  }

  std::size_t chicks() const {
    return static_cast<std::size_t>(std::count_if(world.entities.begin(), world.entities.end(), [](const Entity& e) {
      return e.kind.is_mob(MobKind::Chicken);
    }));
  }
};

TEST(Nests, AWarmNestHatchesAChickAfterSixHundredStepsAndGoesIdle) {
  WarmNest t;
  for (int step = 1; step < kHatchSteps; ++step) warm_nests(t.world);
  EXPECT_EQ(t.chicks(), 0U);
  // The count starts at kHatchSteps and loses one per warm call, so it reads 1 just before the
  // call that hatches.
  EXPECT_EQ(t.world.nests.at(t.nest).timer, 1);
  warm_nests(t.world);
  ASSERT_EQ(t.chicks(), 1U);
  EXPECT_EQ(t.world.nests.at(t.nest), Nest{});
  const Entity& chick = t.world.entities.back();
  // The chick appears at the middle of the nest cell, 0.6 above its floor: 6 + 0.5, 64 + 0.6, 6 +
  // 0.5.
  EXPECT_EQ(chick.pos, (Vec3{6.5F, 64.6F, 6.5F}));
  EXPECT_FLOAT_EQ(chick.width, 0.232F);
  EXPECT_FLOAT_EQ(chick.height, 0.406F);
  EXPECT_EQ(chick.hp, 4);
  EXPECT_EQ(chick.power, 1.0F);
  EXPECT_EQ(chick.breed_cool, kBreedCooldown);
  // With no eggs left the record stays idle, so further warm calls must not hatch another chick.
  for (int step = 0; step < 1000; ++step) warm_nests(t.world);
  EXPECT_EQ(t.chicks(), 1U);
}

TEST(Nests, TwoEggsHatchOneAfterTheOther) {
  WarmNest t;
  EXPECT_TRUE(add_egg(t.world, t.nest));
  for (int step = 0; step < kHatchSteps; ++step) warm_nests(t.world);
  EXPECT_EQ(t.chicks(), 1U);
  // Eggs do not share one count: the timer starts again in full after the first hatch, so two eggs
  // need twice kHatchSteps.
  EXPECT_EQ(t.world.nests.at(t.nest), (Nest{.timer = kHatchSteps, .eggs = 1}));
  for (int step = 0; step < kHatchSteps; ++step) warm_nests(t.world);
  EXPECT_EQ(t.chicks(), 2U);
}

TEST(Nests, ColdPausesTheCountAndTheMobCapDelaysTheHatch) {
  WarmNest cold;
  for (int step = 0; step < 100; ++step) warm_nests(cold.world);
  set_block(cold.world, cold.nest.x + 2, cold.nest.y, cold.nest.z, kBlockAir, 0);
  for (int step = 0; step < 100; ++step) warm_nests(cold.world);
  // Cold holds the count where it was, so only the 100 warm calls are taken off and the progress
  // is not lost.
  EXPECT_EQ(cold.world.nests.at(cold.nest).timer, kHatchSteps - 100);

  WarmNest crowded(24);
  for (int step = 0; step < kHatchSteps; ++step) warm_nests(crowded.world);
  EXPECT_EQ(crowded.chicks(), 0U);
  // With 24 mobs present the hatch is put off: the egg stays, and the timer is set to
  // kHatchRetrySteps instead of a full count.
  EXPECT_EQ(crowded.world.nests.at(crowded.nest), (Nest{.timer = kHatchRetrySteps, .eggs = 1}));
  // No chick was added, so the last entity is a zombie. Removing it leaves 23 mobs, and the next
  // try succeeds.
  crowded.world.entities.pop_back();  // room for one more
  for (int step = 0; step < kHatchRetrySteps; ++step) warm_nests(crowded.world);
  EXPECT_EQ(crowded.chicks(), 1U);
}

// The record goes with its block, even though it still holds an egg and a running timer.
TEST(Nests, ARecordWhoseBlockIsGoneIsDropped) {
  WarmNest t;
  set_block(t.world, t.nest.x, t.nest.y, t.nest.z, kBlockAir, 0);
  warm_nests(t.world);
  EXPECT_TRUE(t.world.nests.empty());
}

}  // namespace
}  // namespace brelk
