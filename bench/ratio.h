// A console reporter that also keeps each benchmark's time per iteration, so that a benchmark
// binary can print ratios against a reference measured in the same run: on a shared machine
// absolute times say little.
#ifndef BENCH_RATIO_H_
#define BENCH_RATIO_H_

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) {
        nanos_[run.benchmark_name()] = run.GetAdjustedRealTime() * toNanos(run.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints how many times slower `measured` is than `reference` (or faster, when `inverse`).
  void printRatio(const std::string& measured, const std::string& reference,
                  bool inverse = false) const {
    auto m = nanos_.find(measured), r = nanos_.find(reference);
    if (m == nanos_.end() || r == nanos_.end() || m->second <= 0 || r->second <= 0) return;
    if (inverse) {
      std::printf("%s: %.2f ns; %s: %.0f ns; %.0fx faster\n", measured.c_str(), m->second,
                  reference.c_str(), r->second, r->second / m->second);
    } else {
      std::printf("%s: %.1f ns; %s: %.1f ns; ratio %.2f\n", measured.c_str(), m->second,
                  reference.c_str(), r->second, m->second / r->second);
    }
  }

 private:
  static double toNanos(benchmark::TimeUnit unit) {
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

// Runs the registered benchmarks, then calls `ratios(reporter)`.
template <class F>
int runWithRatios(int argc, char** argv, F ratios) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ratios(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench

#endif  // BENCH_RATIO_H_
