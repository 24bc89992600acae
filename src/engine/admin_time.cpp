// The time and weather commands.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/number.h"
#include "base/parse.h"
#include "base/text.h"
#include "engine/admin.h"
#include "engine/tick.h"

namespace brelk {

namespace {

// Where in a day of length d a time word lands.
enum class DayPoint : std::uint8_t { Start, Noon, Evening, Midnight };

struct TimeWord {
  std::string_view word;
  DayPoint point;
};
constexpr std::array<TimeWord, 15> kTimeWords{{
    {"day", DayPoint::Start},        {"白天", DayPoint::Start},      {"早上", DayPoint::Start},
    {"早晨", DayPoint::Start},       {"morning", DayPoint::Start},   {"noon", DayPoint::Noon},
    {"正午", DayPoint::Noon},        {"中午", DayPoint::Noon},       {"night", DayPoint::Evening},
    {"夜晚", DayPoint::Evening},     {"晚上", DayPoint::Evening},    {"evening", DayPoint::Evening},
    {"midnight", DayPoint::Midnight}, {"午夜", DayPoint::Midnight},  {"半夜", DayPoint::Midnight},
}};

// Gives an offset inside one day, not a world time. For a day of 24000 ticks the four points are
// 0, 6000, 14400 and 18000.
std::uint64_t tick_of_day(DayPoint point, std::uint64_t day) {
  switch (point) {
    case DayPoint::Start: return 0;
    case DayPoint::Noon: return day / 4;
    // 3·d/5 and 3·d/4 without overflow for any day length.
    case DayPoint::Evening: return day / 5 * 3 + day % 5 * 3 / 5;
    // With a day of 7, 7 / 4 * 3 is 3 and 3 * 3 / 4 is 2, so the result is 5, the same as 21 / 4
    // rounded down.
    case DayPoint::Midnight: return day / 4 * 3 + day % 4 * 3 / 4;
  }
  return 0;
}

// The match is exact, so the caller lower-cases first; the table's English words are stored in
// lower case.
std::optional<DayPoint> day_point_of(std::string_view word) {
  for (const TimeWord& entry : kTimeWords) {
    if (entry.word == word) return entry.point;
  }
  return std::nullopt;
}

struct WeatherWord {
  std::string_view word;
  std::optional<Weather> weather;  // none: the automatic weather
  std::string_view name;           // how the reply names a fixed weather
};
constexpr Weather kClear{.intensity = 0.0F, .precip = Precip::Clear, .thunder = false};
constexpr Weather kRain{.intensity = 1.0F, .precip = Precip::Rain, .thunder = false};
constexpr Weather kStorm{.intensity = 1.0F, .precip = Precip::Rain, .thunder = true};
constexpr Weather kSnow{.intensity = 1.0F, .precip = Precip::Snow, .thunder = false};
const std::array<WeatherWord, 16> kWeatherWords{{
    {"晴", kClear, "晴"},       {"sun", kClear, "晴"},     {"clear", kClear, "晴"},  {"sunny", kClear, "晴"},
    {"雨", kRain, "雨"},        {"rain", kRain, "雨"},     {"下雨", kRain, "雨"},    {"雷", kStorm, "雷雨"},
    {"thunder", kStorm, "雷雨"}, {"storm", kStorm, "雷雨"}, {"雷雨", kStorm, "雷雨"}, {"雪", kSnow, "雪"},
    {"snow", kSnow, "雪"},      {"自动", std::nullopt, ""}, {"auto", std::nullopt, ""}, {"自然", std::nullopt, ""},
}};

}  // namespace

// An error leaves the clock untouched. A day word or a plain number sets the tick inside the
// current day, while "+n" or "add n" moves the clock forward and may cross into later days.
std::expected<std::string, std::string> set_time_command(Room& room, std::string_view args) {
  args = trim(args);
  if (args.empty()) return std::unexpected(std::string("用法：time 白天|正午|夜晚|午夜|<刻>|+<刻>"));
  World& world = room.world;
  // The day length is a divisor below, so zero counts as 1.
  const std::uint64_t day = world.day_length == 0 ? 1 : world.day_length;
  const std::string lowered = ascii_lower(args);

  std::uint64_t target = 0;
  if (const std::optional<DayPoint> point = day_point_of(lowered)) {
    target = tick_of_day(*point, day);
  } else {
    // Decided before the prefixes are stripped, because the remaining digits no longer show which
    // form was typed.
    const bool relative = lowered.starts_with('+') || lowered.starts_with("add ");
    std::string_view rest = lowered;
    while (rest.starts_with('+')) rest.remove_prefix(1);
    while (rest.starts_with("add ")) rest.remove_prefix(4);
    const std::optional<std::uint64_t> number = parse_u64(trim(rest));
    if (!number) return std::unexpected(fill("「{}」不是一个时刻，试试 白天 / 正午 / 夜晚 / 午夜 / 6000", {args}));
    if (relative) {
      // Saturates rather than wrapping back to an early day. With a day of 24000, time 30000 and
      // "+6000" give 36000, reported as day 2, tick 12000.
      world.time = saturating_add(world.time, *number);
      return fill("往后拨了 {} 刻，现在是第 {} 天第 {} 刻。",
                  {to_text(*number), to_text(world.time / day + 1), to_text(world.time % day)});
    }
    // A number beyond the day wraps inside it: 30000 in a day of 24000 means tick 6000, not the
    // next day.
    target = *number % day;
  }
  // Goes back to the start of the current day before adding the target, so the clock can move
  // backwards: 40000 set to noon becomes 24000 + 6000 = 30000, still day 2.
  world.time = saturating_add(world.time - world.time % day, target);
  const bool night = daylight(world.time, day) < kNightDaylight;
  return fill("时间定在第 {} 天第 {} 刻（{}）。",
              {to_text(world.time / day + 1), to_text(world.time % day), night ? "夜里" : "白天"});
}

std::expected<std::string, std::string> set_weather_command(Room& room, std::string_view args) {
  args = trim(args);
  if (args.empty()) return std::unexpected(std::string("用法：weather 晴|雨|雷|雪|自动"));
  const std::string word = ascii_lower(args);
  for (const WeatherWord& entry : kWeatherWords) {
    if (entry.word != word) continue;
    // The automatic words carry no weather, so this same assignment also clears a fixed one.
    room.world.fixed_weather = entry.weather;
    if (!entry.weather) return std::string("天气交还给时间轴，以后按种子和世界刻自己算。");
    return fill("天气定在{}（一直下，直到有人 weather 自动）。", {entry.name});
  }
  return std::unexpected(fill("不认识的天气「{}」，可以写 晴 / 雨 / 雷 / 雪 / 自动。", {word}));
}

}  // namespace brelk
