#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "engine/tick.h"
#include "engine/world.h"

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

}  // namespace
}  // namespace brelk
