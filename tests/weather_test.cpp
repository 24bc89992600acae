#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "engine/chunk.h"
#include "engine/entity.h"
#include "engine/room.h"
#include "engine/tick.h"
#include "engine/world.h"
#include "support/room_fixture.h"

namespace brelk {
namespace {

constexpr std::int32_t kMinI32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMaxI32 = std::numeric_limits<std::int32_t>::max();

TEST(Weather, RampAroundTheEdgesOfAPeriod) {
  struct Case {
    std::uint64_t time;
    float ramp;
  };
  const Case cases[] = {
      {0, 0.0F},           {143, 143.0F / 288.0F}, {144, 0.5F},     {145, 145.0F / 288.0F},
      {288, 1.0F},         {2112, 1.0F},          {2113, 287.0F / 288.0F},
      {2255, 145.0F / 288.0F}, {2256, 0.5F},     {2257, 143.0F / 288.0F},
      {2399, 1.0F / 288.0F},   {2400, 0.0F},     {2400 + 144, 0.5F},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(weather_ramp(c.time), c.ramp, 1e-5F) << c.time;
  }
  // The half-way points are exact: rain starts falling on blocks there.
  EXPECT_GE(weather_ramp(144), 0.5F);
  EXPECT_GE(weather_ramp(2256), 0.5F);
  EXPECT_LT(weather_ramp(143), 0.5F);
  EXPECT_LT(weather_ramp(2257), 0.5F);
}

TEST(Weather, DaylightOverADay) {
  struct Case {
    std::uint64_t time;
    std::uint64_t day_length;
    float light;
  };
  const Case cases[] = {
      {0, 24000, 0.575F},     {6000, 24000, 1.0F},   {12000, 24000, 0.575F},
      {18000, 24000, 0.15F},  {24000, 24000, 0.575F}, {30000, 24000, 1.0F},
      {250, 1000, 1.0F},      {750, 1000, 0.15F},    {5, 1, 0.575F},
      {std::numeric_limits<std::uint64_t>::max(), 24000, 0.0F},
  };
  for (const Case& c : cases) {
    const float light = daylight(c.time, c.day_length);
    EXPECT_GE(light, 0.15F) << c.time;
    EXPECT_LE(light, 1.0F) << c.time;
    if (c.light != 0.0F) {
      EXPECT_NEAR(light, c.light, 1e-5F) << c.time << "/" << c.day_length;
    }
  }
  // Night starts a little after half a day: 0.45 is below the 0.575 of dusk.
  EXPECT_LT(daylight(15000, 24000), kNightDaylight);
  EXPECT_GT(daylight(11000, 24000), kNightDaylight);
}

TEST(Weather, TemperatureGoldenValues) {
  // Reference values computed independently from the integer definition, including the
  // floor division of negative coordinates and the 32-bit wrap of the lattice base.
  struct Case {
    std::uint64_t seed;
    std::int32_t x;
    std::int32_t z;
    std::uint32_t temperature;
  };
  const Case cases[] = {
      {0, 0, 0, 52280},
      {12345, -1, -1, 45503},
      {12345, -96, -97, 42029},
      {0xDEADBEEFCAFEF00DULL, -1000, 250, 27028},
      {0xDEADBEEFCAFEF00DULL, kMinI32, kMaxI32, 11579},
      {42, 95, -193, 53154},
      {42, kMinI32 + 1, kMinI32, 24928},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(temperature_at(c.seed, c.x, c.z), c.temperature) << c.seed << " " << c.x << " " << c.z;
  }
  // Only the seed's low word matters; the terrain's biome temperature is another field.
  EXPECT_EQ(temperature_at(0xFFFFFFFF00000000ULL | 12345, -1, -1), 45503u);
}

TEST(Weather, AutomaticWeatherFollowsRollTemperatureAndRamp) {
  // Find periods of each kind for a fixed seed, then check the derived weather.
  constexpr std::uint64_t kSeed = 42;
  std::uint64_t clear = 0;
  std::uint64_t rain = 0;
  std::uint64_t storm = 0;
  bool have_clear = false;
  bool have_rain = false;
  bool have_storm = false;
  for (std::uint64_t p = 0; p < 200; ++p) {
    const std::uint32_t roll = weather_roll(kSeed, p * kWeatherPeriod);
    if (roll < kRainRoll && !have_clear) clear = p, have_clear = true;
    if (roll >= kRainRoll && roll < kStormRoll && !have_rain) rain = p, have_rain = true;
    if (roll >= kStormRoll && !have_storm) storm = p, have_storm = true;
  }
  ASSERT_TRUE(have_clear && have_rain && have_storm);

  // Find a warm and a cold column.
  std::int32_t warm = 0;
  std::int32_t cold = 0;
  bool have_warm = false;
  bool have_cold = false;
  for (std::int32_t x = -20000; x < 20000 && !(have_warm && have_cold); x += 37) {
    const std::uint32_t t = temperature_at(kSeed, x, 0);
    if (t >= kSnowTemperature && !have_warm) warm = x, have_warm = true;
    if (t < kSnowTemperature && !have_cold) cold = x, have_cold = true;
  }
  ASSERT_TRUE(have_warm && have_cold);

  const std::uint64_t mid = 1000;
  EXPECT_EQ(automatic_weather(kSeed, clear * kWeatherPeriod + mid, warm, 0), Weather{});
  EXPECT_EQ(automatic_weather(kSeed, clear * kWeatherPeriod + mid, cold, 0), Weather{});
  EXPECT_EQ(automatic_weather(kSeed, rain * kWeatherPeriod + mid, warm, 0),
            (Weather{.intensity = 1.0F, .precip = Precip::Rain, .thunder = false}));
  EXPECT_EQ(automatic_weather(kSeed, rain * kWeatherPeriod + mid, cold, 0),
            (Weather{.intensity = 1.0F, .precip = Precip::Snow, .thunder = false}));
  EXPECT_EQ(automatic_weather(kSeed, storm * kWeatherPeriod + 144, warm, 0),
            (Weather{.intensity = 0.5F, .precip = Precip::Rain, .thunder = true}));
  EXPECT_EQ(automatic_weather(kSeed, storm * kWeatherPeriod, warm, 0),
            (Weather{.intensity = 0.0F, .precip = Precip::Rain, .thunder = true}));

  // weather_at: the fixed weather wins everywhere, even in a cold column.
  World world = new_world(kSeed);
  world.time = rain * kWeatherPeriod + mid;
  EXPECT_EQ(weather_at(world, cold, 0).precip, Precip::Snow);
  EXPECT_EQ(weather_at(world, warm, 0).precip, Precip::Rain);
  const Weather fixed{.intensity = 1.0F, .precip = Precip::Rain, .thunder = false};
  world.fixed_weather = fixed;
  EXPECT_EQ(weather_at(world, cold, 0), fixed);
  world.fixed_weather = Weather{};
  EXPECT_EQ(weather_at(world, warm, 0), Weather{});
}

// The 24 columns sampled with seed 42 at time 1000, as offsets within a single loaded
// column (computed independently from the sampling hash); (14, 12) is sampled twice.
constexpr std::pair<std::int32_t, std::int32_t> kSampled[24] = {
    {8, 3}, {5, 4},  {10, 9}, {2, 0}, {14, 0},  {4, 8},   {5, 14}, {5, 3},  {11, 8}, {4, 7}, {13, 6}, {5, 7},
    {14, 12}, {14, 12}, {6, 8}, {9, 11}, {3, 4}, {15, 6}, {7, 8}, {11, 1}, {9, 12}, {7, 14}, {11, 4}, {11, 0},
};

constexpr std::uint64_t kBlockSeed = 42;
constexpr std::uint64_t kBlockTime = 1000;

World block_world() {
  World world = new_world(kBlockSeed);
  world.time = kBlockTime;
  return world;
}

// Fills the columns x0..x0+w-1, z0..z0+d-1 with `block` at y 60.
void floor_of(World& world, std::uint8_t block, std::int32_t x0, std::int32_t z0, std::int32_t w = 16,
              std::int32_t d = 16) {
  for (std::int32_t x = x0; x < x0 + w; ++x) {
    for (std::int32_t z = z0; z < z0 + d; ++z) set_block(world, x, 60, z, block, 0);
  }
}

std::map<std::pair<std::int32_t, std::int32_t>, int> sample_counts(std::int32_t x0) {
  std::map<std::pair<std::int32_t, std::int32_t>, int> counts;
  for (const auto& [x, z] : kSampled) ++counts[{x0 + x, z}];
  return counts;
}

TEST(WeatherOnBlocks, SnowFallsOnTheSampledColumns) {
  // One loaded column, then four around the origin (sorted by cx, then cz, negative first).
  struct Case {
    std::vector<std::pair<std::int32_t, std::int32_t>> floors;  // corners of 16 x 16 floors
    std::vector<std::pair<std::int32_t, std::int32_t>> sampled;
  };
  std::vector<std::pair<std::int32_t, std::int32_t>> single(std::begin(kSampled), std::end(kSampled));
  const Case cases[] = {
      {{{0, 0}}, single},
      {{{0, 0}, {-16, 0}, {0, -16}, {-16, -16}},
       {{-8, 3},  {5, -12}, {-6, 9},  {-14, -16}, {14, -16}, {-12, 8}, {-11, 14}, {-11, 3},
        {-5, 8},  {-12, -9}, {-3, 6}, {-11, 7},  {-2, 12},  {-2, -4}, {6, 8},    {-7, -5},
        {-13, 4}, {-1, 6},  {-9, -8}, {-5, 1},   {9, 12},   {-9, -2}, {11, -12}, {-5, 0}}},
  };
  for (const Case& c : cases) {
    World world = block_world();
    for (const auto& [x0, z0] : c.floors) floor_of(world, kBlockStone, x0, z0);
    world.fixed_weather = Weather{.intensity = 1.0F, .precip = Precip::Snow, .thunder = false};
    world.block_changes.clear();
    weather_on_blocks(world);
    std::map<std::pair<std::int32_t, std::int32_t>, int> counts;
    for (const auto& cell : c.sampled) ++counts[cell];
    for (const auto& [x0, z0] : c.floors) {
      for (std::int32_t x = x0; x < x0 + 16; ++x) {
        for (std::int32_t z = z0; z < z0 + 16; ++z) {
          const auto found = counts.find({x, z});
          if (found == counts.end()) {
            EXPECT_EQ(block_at(world, x, 61, z), kBlockAir) << x << "," << z;
          } else {
            // A column sampled twice gets both layers.
            EXPECT_EQ(block_at(world, x, 61, z), kBlockSnowLayer) << x << "," << z;
            EXPECT_EQ(data_at(world, x, 61, z), found->second) << x << "," << z;
          }
        }
      }
    }
    EXPECT_EQ(world.block_changes.size(), 24u);
  }
}

TEST(WeatherOnBlocks, SnowPilesUpAndFreezes) {
  World world = block_world();
  floor_of(world, kBlockStone, 0, 0);
  set_block(world, 8, 61, 3, kBlockSnowLayer, 7);   // full layer: becomes a snow block
  set_block(world, 5, 60, 4, kBlockSnowBlock, 0);   // stays
  set_block(world, 10, 61, 9, kBlockWater, 0);      // the top water cell freezes
  set_block(world, 10, 62, 9, kBlockWater, 0);
  set_block(world, 2, 61, 0, kBlockPuddle, 2);      // freezes to thin ice of the same level
  set_block(world, 14, 61, 0, kBlockPuddle, 1);     // stays: someone stands in it
  set_block(world, 4, 60, 8, kBlockPlanksOak, 0);   // snow settles only on natural ground
  set_block(world, 5, 127, 14, kBlockStone, 0);     // no room above the top
  world.entities.push_back(test::joined_player_entity(7, {14.5F, 61.0F, 0.5F}));
  world.fixed_weather = Weather{.intensity = 0.5F, .precip = Precip::Snow, .thunder = false};
  weather_on_blocks(world);
  EXPECT_EQ(block_at(world, 8, 61, 3), kBlockSnowBlock);
  EXPECT_EQ(block_at(world, 5, 60, 4), kBlockSnowBlock);
  EXPECT_EQ(block_at(world, 5, 61, 4), kBlockAir);
  EXPECT_EQ(block_at(world, 10, 61, 9), kBlockWater);
  EXPECT_EQ(block_at(world, 10, 62, 9), kBlockIce);
  EXPECT_EQ(block_at(world, 2, 61, 0), kBlockThinIce);
  EXPECT_EQ(data_at(world, 2, 61, 0), 2);
  EXPECT_EQ(block_at(world, 14, 61, 0), kBlockPuddle);
  EXPECT_EQ(block_at(world, 4, 61, 8), kBlockAir);
  EXPECT_EQ(block_at(world, 5, 61, 14), kBlockAir);

  // Below half intensity nothing falls.
  World light = block_world();
  floor_of(light, kBlockStone, 0, 0);
  light.fixed_weather = Weather{.intensity = 0.49F, .precip = Precip::Snow, .thunder = false};
  light.block_changes.clear();
  weather_on_blocks(light);
  EXPECT_TRUE(light.block_changes.empty());
}

TEST(WeatherOnBlocks, RainFillsDipsGrowsReedsAndWetsTheGround) {
  // A column whose temperature is below the snow line: a fixed rain still rains there.
  constexpr std::int32_t kX0 = -37 * 16;
  World world = block_world();
  floor_of(world, kBlockGrass, kX0, 0);
  for (const auto& [x, z] : kSampled) ASSERT_LT(temperature_at(kBlockSeed, kX0 + x, z), kSnowTemperature);
  // (-588, 8) lies in a dip; its reed goes to the first neighbour whose spot hash is even.
  const std::int32_t dip_x = kX0 + 4;
  for (const auto& [dx, dz] : {std::pair{1, 0}, std::pair{-1, 0}, std::pair{0, 1}, std::pair{0, -1}}) {
    set_block(world, dip_x + dx, 61, 8 + dz, kBlockGrass, 0);
  }
  set_block(world, kX0 + 8, 61, 3, kBlockWater, 0);      // rain on water splashes
  set_block(world, kX0 + 14, 61, 12, kBlockPuddle, 1);   // sampled twice: two levels
  set_block(world, kX0 + 5, 61, 4, kBlockPuddle, 3);     // full
  world.fixed_weather = Weather{.intensity = 1.0F, .precip = Precip::Rain, .thunder = false};
  weather_on_blocks(world);

  EXPECT_EQ(block_at(world, dip_x, 61, 8), kBlockPuddle);
  EXPECT_EQ(data_at(world, dip_x, 61, 8), 0);
  EXPECT_EQ(data_at(world, dip_x, 60, 8), 0);  // a sample that made a puddle does nothing else
  EXPECT_EQ(block_at(world, dip_x - 1, 62, 8), kBlockReed);
  EXPECT_EQ(block_at(world, dip_x + 1, 62, 8), kBlockAir);
  EXPECT_EQ(block_at(world, kX0 + 14, 61, 12), kBlockPuddle);
  EXPECT_EQ(data_at(world, kX0 + 14, 61, 12), 3);
  EXPECT_EQ(data_at(world, kX0 + 5, 61, 4), 3);
  EXPECT_EQ(data_at(world, kX0 + 5, 60, 4), 0);  // under a puddle the grass stays as it is
  bool splashed = false;
  for (const FxRecord& fx : world.fx_queue) {
    if (fx.kind == FxRecord::Splash) {
      splashed = true;
      EXPECT_EQ(fx.at, (Vec3{static_cast<float>(kX0 + 8) + 0.5F, 62.02F, 3.5F}));
    }
  }
  EXPECT_TRUE(splashed);
  // The other sampled columns are flat grass and get wet; unsampled ones stay dry.
  const auto counts = sample_counts(kX0);
  for (std::int32_t x = kX0; x < kX0 + 16; ++x) {
    for (std::int32_t z = 0; z < 16; ++z) {
      if ((x == dip_x && z == 8) || (x == kX0 + 14 && z == 12) || (x == kX0 + 5 && z == 4)) continue;
      const bool raised = block_at(world, x, 61, z) == kBlockGrass;
      const std::int32_t top = raised ? 61 : 60;
      EXPECT_EQ(data_at(world, x, top, z), counts.contains({x, z}) ? 8 : 0) << x << "," << z;
    }
  }
}

TEST(WeatherOnBlocks, ClearWarmDaysThaw) {
  World world = block_world();
  ASSERT_GE(daylight(world.time, world.day_length), 0.5F);
  for (const auto& [x, z] : kSampled) ASSERT_GE(temperature_at(kBlockSeed, x, z), kSnowTemperature);
  floor_of(world, kBlockStone, 0, 0);
  set_block(world, 8, 61, 3, kBlockPuddle, 2);
  set_block(world, 5, 61, 4, kBlockPuddle, 0);
  set_block(world, 10, 60, 9, kBlockIce, 0);
  set_block(world, 2, 60, 0, kBlockSnowBlock, 0);
  set_block(world, 14, 61, 0, kBlockSnowLayer, 1);
  set_block(world, 4, 61, 8, kBlockSnowLayer, 5);
  set_block(world, 5, 60, 14, kBlockGrass, 8);
  set_block(world, 5, 61, 3, kBlockThinIce, 2);
  set_block(world, 11, 61, 8, kBlockThinIce, 1);  // someone stands on it
  world.entities.push_back(test::joined_player_entity(7, {11.5F, 61.5F, 8.5F}));

  World night = block_world();
  night.time = 18000;
  floor_of(night, kBlockStone, 0, 0);
  set_block(night, 10, 60, 9, kBlockIce, 0);

  world.fixed_weather = Weather{};
  night.fixed_weather = Weather{};
  weather_on_blocks(world);
  EXPECT_EQ(data_at(world, 8, 61, 3), 1);
  EXPECT_EQ(block_at(world, 5, 61, 4), kBlockAir);
  EXPECT_EQ(block_at(world, 10, 60, 9), kBlockWater);
  EXPECT_EQ(block_at(world, 2, 60, 0), kBlockSnowLayer);
  EXPECT_EQ(data_at(world, 2, 60, 0), 7);
  EXPECT_EQ(block_at(world, 14, 61, 0), kBlockAir);
  EXPECT_EQ(data_at(world, 4, 61, 8), 4);
  EXPECT_EQ(data_at(world, 5, 60, 14), 0);
  EXPECT_EQ(block_at(world, 5, 61, 3), kBlockPuddle);
  EXPECT_EQ(data_at(world, 5, 61, 3), 2);
  EXPECT_EQ(block_at(world, 11, 61, 8), kBlockThinIce);

  // Nothing thaws at night.
  night.block_changes.clear();
  weather_on_blocks(night);
  EXPECT_TRUE(night.block_changes.empty());
}

TEST(WeatherOnBlocks, NothingWithoutLoadedColumns) {
  World world = block_world();
  world.fixed_weather = Weather{.intensity = 1.0F, .precip = Precip::Rain, .thunder = false};
  weather_on_blocks(world);
  EXPECT_TRUE(world.block_changes.empty());
  EXPECT_TRUE(world.fx_queue.empty());
}

// Seed 42 has a strike at time 12291 (and none at 12290), 17 blocks east and 4 south of
// the centre (computed independently from the strike hashes).
constexpr std::uint64_t kStrikeTime = 12291;

Entity living(std::uint32_t id, EntityKind kind, Vec3 pos, std::int16_t hp) {
  Entity entity = kind.is_mob() ? new_mob(kind.mob, pos) : test::joined_player_entity(id, pos);
  entity.id = id;
  entity.kind = kind;
  entity.hp = hp;
  return entity;
}

TEST(Lightning, StrikeDamageAndLoot) {
  World world = new_world(42);
  world.time = kStrikeTime;
  // A fixed clear weather does not keep the storm away.
  world.fixed_weather = Weather{};
  set_block(world, 25, 60, 12, kBlockStone, 0);
  const Vec3 strike{25.5F, 61.0F, 12.5F};
  world.entities.push_back(living(3, EntityKind::Player, {8.5F, 61.0F, 8.5F}, 20));  // the centre
  world.entities.push_back(living(5, EntityKind::Player, {25.5F, 61.0F, 14.5F}, 20));
  Entity guarded = living(6, EntityKind::Player, {27.5F, 61.0F, 12.5F}, 20);
  guarded.guard = 3;
  world.entities.push_back(guarded);
  world.entities.push_back(living(7, EntityKind::of_mob(MobKind::Zombie), strike, 3));
  world.entities.push_back(living(8, EntityKind::of_mob(MobKind::Pig), {28.51F, 61.0F, 12.5F}, 10));
  world.entities.push_back(living(9, EntityKind::Item, strike, 1));
  world.entities[5].stack = Stack{.id = kItemCoal, .count = 1, .durability = 0};
  world.next_entity_id = 10;
  std::vector<ItemSpawn> loot;
  spawn_loot(world.entities[3], loot);
  ASSERT_FALSE(loot.empty());

  TickDamage damage;
  world.time = kStrikeTime - 1;
  lightning(world, damage);
  EXPECT_TRUE(world.fx_queue.empty());
  world.time = kStrikeTime;
  lightning(world, damage);

  ASSERT_FALSE(world.fx_queue.empty());
  EXPECT_EQ(world.fx_queue[0].kind, FxRecord::Zap);
  EXPECT_EQ(world.fx_queue[0].at, strike);
  EXPECT_EQ(entity_by_id(world, 3)->hp, 20);
  EXPECT_EQ(entity_by_id(world, 5)->hp, 16);
  EXPECT_EQ(entity_by_id(world, 6)->hp, 18);
  EXPECT_EQ(entity_by_id(world, 7)->hp, -1);
  EXPECT_EQ(entity_by_id(world, 7)->death, 8u);
  EXPECT_EQ(entity_by_id(world, 8)->hp, 10);  // 3.01 away
  EXPECT_EQ(entity_by_id(world, 9)->hp, 1);   // items are not struck
  EXPECT_EQ(damage.hurts, (std::vector<Hurt>{{5, 4}, {6, 4}, {7, 4}}));
  std::vector<FxRecord::Kind> kinds;
  for (const FxRecord& fx : world.fx_queue) kinds.push_back(fx.kind);
  EXPECT_EQ(kinds, (std::vector<FxRecord::Kind>{FxRecord::Zap, FxRecord::Hurt, FxRecord::Hurt, FxRecord::Death}));
  EXPECT_EQ(world.fx_queue.back().mob, MobKind::Zombie);
  // The loot became item entities at once, with the next ids.
  ASSERT_EQ(world.entities.size(), 6 + loot.size());
  for (std::size_t i = 0; i < loot.size(); ++i) {
    const Entity& item = world.entities[6 + i];
    EXPECT_EQ(item.kind, EntityKind::Item);
    EXPECT_EQ(item.id, 10 + i);
    EXPECT_EQ(item.stack, loot[i].stack);
    EXPECT_EQ(item.pos, strike);
  }
}

TEST(Lightning, AroundTheSpawnPointAndOnBareColumns) {
  // No living player: the strike centres on the spawn point; a column with nothing solid
  // takes the strike at y 1.
  World world = new_world(42);
  world.time = kStrikeTime;
  world.spawn = Vec3{8.5F, 80.0F, 8.5F};
  world.entities.push_back(living(3, EntityKind::Player, {100.5F, 61.0F, 100.5F}, 0));
  TickDamage damage;
  lightning(world, damage);
  ASSERT_EQ(world.fx_queue.size(), 1u);
  EXPECT_EQ(world.fx_queue[0].at, (Vec3{25.5F, 1.0F, 12.5F}));
  EXPECT_TRUE(damage.hurts.empty());

  // A fixed thunderstorm in a clear period brings no lightning.
  World calm = new_world(42);
  for (std::uint64_t p = 0; p < 50; ++p) {
    if (weather_roll(42, p * kWeatherPeriod) < kRainRoll) {
      calm.time = p * kWeatherPeriod + 1000;
      break;
    }
  }
  calm.fixed_weather = Weather{.intensity = 1.0F, .precip = Precip::Rain, .thunder = true};
  for (std::uint64_t t = 0; t < 1000; ++t, ++calm.time) lightning(calm, damage);
  EXPECT_TRUE(calm.fx_queue.empty());
}

}  // namespace
}  // namespace brelk
