// Weather as the tick sees it: the period roll and ramp of the automatic weather, what the
// weather does to blocks, and lightning.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/tick.h"

namespace brelk {

std::uint32_t weather_roll(std::uint64_t seed, std::uint64_t time) {
  const std::uint64_t period = time / kWeatherPeriod;
  return static_cast<std::uint32_t>(mix64((seed ^ (period * kGoldenGamma)) + kGoldenGamma) % 1000);
}

float weather_ramp(std::uint64_t time) {
  const float f = static_cast<float>(time % kWeatherPeriod) / static_cast<float>(kWeatherPeriod);
  return std::clamp(std::min(f, 1.0F - f) / 0.12F, 0.0F, 1.0F);
}

std::uint32_t temperature_at(std::uint64_t seed, std::int32_t x, std::int32_t z) {
  return noise2(fmix32(static_cast<std::uint32_t>(seed) ^ kSaltTemperature), 96, x, z);
}

Weather automatic_weather(std::uint64_t seed, std::uint64_t time, std::int32_t x, std::int32_t z) {
  const std::uint32_t roll = weather_roll(seed, time);
  if (roll < kRainRoll) return Weather{};
  return Weather{
      .intensity = weather_ramp(time),
      .precip = temperature_at(seed, x, z) < kSnowTemperature ? Precip::Snow : Precip::Rain,
      .thunder = roll >= kStormRoll,
  };
}

Weather weather_at(const World& world, std::int32_t x, std::int32_t z) {
  if (world.fixed_weather) return *world.fixed_weather;
  return automatic_weather(world.seed, world.time, x, z);
}

float daylight(std::uint64_t time, std::uint64_t day_length) {
  constexpr float kTwoPi = 6.2831855F;
  const float d = static_cast<float>(time % day_length) / static_cast<float>(day_length);
  return std::clamp(std::sin(kTwoPi * d) * 0.5F + 0.5F, 0.0F, 1.0F) * 0.85F + 0.15F;
}

void weather_on_blocks(World&) {}

void lightning(World&, TickDamage&) {}

}  // namespace brelk
