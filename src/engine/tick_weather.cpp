// Weather as the tick sees it: the period roll and ramp of the automatic weather, what the
// weather does to blocks, and lightning.
#include <algorithm>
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

void weather_on_blocks(World&) {}

void lightning(World&, TickDamage&) {}

}  // namespace brelk
