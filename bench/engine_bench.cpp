// The engine's speed: PlayOn through its table against the literal search, on the same grids in
// the same run. Prints the ratio of the two at the end, since absolute times on a shared machine
// say little.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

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

// Keeps each benchmark's time per iteration so that main can print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration)
        nanos_[run.benchmark_name()] = run.GetAdjustedRealTime() * multiplier(run.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void printRatio(const std::string& fast, const std::string& slow) const {
    auto f = nanos_.find(fast), s = nanos_.find(slow);
    if (f == nanos_.end() || s == nanos_.end() || f->second <= 0) return;
    std::printf("%s: %.2f ns; %s: %.0f ns; the table is %.0fx faster\n", fast.c_str(), f->second,
                slow.c_str(), s->second, s->second / f->second);
  }

 private:
  static double multiplier(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond:
        return 1e9;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kMicrosecond:
        return 1e3;
      default:
        return 1;
    }
  }
  std::map<std::string, double> nanos_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("BM_PlayOnEmpty", "BM_LiteralEmpty");
  reporter.printRatio("BM_PlayOnMidGame", "BM_LiteralMidGame");
  benchmark::Shutdown();
  return 0;
}
