// The engine's speed: PlayOn through its table against the literal search, on the same grids in
// the same run. Prints the ratio of the two at the end, since absolute times on a shared machine
// say little.
#include <benchmark/benchmark.h>

#include "bench/ratio.h"
#include "tictactoe/search.h"
#include "tictactoe/tictactoe.h"

namespace {

using tictactoe::Grid;

const Grid kEmpty{};
const Grid kMidGame{{{1, 0, 0}, {0, 2, 0}, {0, 0, 0}}};

void BM_PlayOnEmpty(benchmark::State& state) {
  Grid g = kEmpty;
  for (auto _ : state) {
    benchmark::DoNotOptimize(g);
    benchmark::DoNotOptimize(tictactoe::PlayOn(g, 1));
  }
}
BENCHMARK(BM_PlayOnEmpty);

void BM_LiteralEmpty(benchmark::State& state) {
  Grid g = kEmpty;
  for (auto _ : state) {
    benchmark::DoNotOptimize(g);
    benchmark::DoNotOptimize(tictactoe::literal::PlayOn(g, 1));
  }
}
BENCHMARK(BM_LiteralEmpty)->Unit(benchmark::kMillisecond);

void BM_PlayOnMidGame(benchmark::State& state) {
  Grid g = kMidGame;
  for (auto _ : state) {
    benchmark::DoNotOptimize(g);
    benchmark::DoNotOptimize(tictactoe::PlayOn(g, 1));
  }
}
BENCHMARK(BM_PlayOnMidGame);

void BM_LiteralMidGame(benchmark::State& state) {
  Grid g = kMidGame;
  for (auto _ : state) {
    benchmark::DoNotOptimize(g);
    benchmark::DoNotOptimize(tictactoe::literal::PlayOn(g, 1));
  }
}
BENCHMARK(BM_LiteralMidGame)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::runWithRatios(argc, argv, [](const bench::RatioReporter& r) {
    r.printRatio("BM_PlayOnEmpty", "BM_LiteralEmpty", true);
    r.printRatio("BM_PlayOnMidGame", "BM_LiteralMidGame", true);
  });
}
