/*
 * Replaces Google Benchmark's own report with plain figure lines: run_benchmarks_as_figures hands
 * the library a FigureReporter, which it calls back with finished runs until all selected
 * benchmarks are done.
 */
#include "figure_reporter.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace quorvel::bench {
namespace {

class FigureReporter : public benchmark::BenchmarkReporter {
 public:
  // Returning false would make the library run no benchmarks at all.
  bool ReportContext(const Context&) override { return true; }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) {
        std::printf("%s: error (%s)\n", run.benchmark_name().c_str(), run.error_message.c_str());
        continue;
      }
      // The family name: the figure name without "/real_time" and argument suffixes.
      std::printf("%s: %.1f\n", run.run_name.function_name.c_str(), run.GetAdjustedRealTime());
      for (const auto& [name, counter] : run.counters) {
        std::printf("%s: %.1f\n", name.c_str(), counter.value);
      }
    }
    // Flushed per batch, so that a reader on a pipe gets figures as they come.
    std::fflush(stdout);
  }
};

}  // namespace

int run_benchmarks_as_figures(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace quorvel::bench
