#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/room.h"
#include "engine/tick.h"

namespace {

// Ban texts as a long `banned=` line holds them: name, reason, ticks and address.
std::vector<std::string> ban_texts(std::int64_t count) {
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    texts.push_back("player" + std::to_string(i) + "|刷屏|" + std::to_string(i + 1) + "|10." +
                    std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                    std::to_string(i % 256));
  }
  return texts;
}

// The opening of the world's share of a long ban list: every text read and added.
void BM_LoadBans(benchmark::State& state) {
  const std::vector<std::string> texts = ban_texts(state.range(0));
  for (auto _ : state) {
    brelk::BanList bans;
    for (const std::string& text : texts) (void)bans.append(*brelk::parse_ban_entry(text));
    benchmark::DoNotOptimize(bans.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadBans)->Arg(1000)->Arg(120000)->Unit(benchmark::kMillisecond);

// What the join asks of a long list: the name, then the address.
void BM_JoinBanCheck(benchmark::State& state) {
  brelk::BanList bans;
  for (const std::string& text : ban_texts(state.range(0))) (void)bans.append(*brelk::parse_ban_entry(text));
  for (auto _ : state) {
    benchmark::DoNotOptimize(brelk::is_banned(bans, "b"));
    benchmark::DoNotOptimize(brelk::find_ban_by_address(bans, "127.0.0.1"));
  }
}
BENCHMARK(BM_JoinBanCheck)->Arg(1000)->Arg(120000);

// The tick's share of a long list: the notice window and the countdown of every timed ban.
void BM_BanCountdown(benchmark::State& state) {
  brelk::Room room;
  for (const std::string& text : ban_texts(state.range(0))) {
    brelk::BanEntry entry = *brelk::parse_ban_entry(text);
    entry.ticks_left = 0xFFFFFFFFu;  // none runs out while the benchmark lasts
    (void)room.bans.append(std::move(entry));
  }
  for (auto _ : state) brelk::ban_countdown(room);
}
BENCHMARK(BM_BanCountdown)->Arg(1000)->Arg(120000)->Unit(benchmark::kMicrosecond);

}  // namespace
