/*
 * Times split_words on one fixed line mixing ASCII and Chinese words.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "base/text.h"

namespace {

void BM_SplitWords(benchmark::State& state) {
  // U+3000 followed by a plain space puts two separators of different widths together.
  const std::string line = "give a 石头\u3000 64 tp b ~ ~ ~ ban c 30 刷屏";
  // Without DoNotOptimize the unused result could let the compiler drop the work.
  for (auto _ : state) benchmark::DoNotOptimize(brelk::split_words(line));
}
BENCHMARK(BM_SplitWords);

}  // namespace
