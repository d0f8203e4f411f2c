#pragma once
// Runs the registered Google Benchmarks and prints each as a figure line
// "name: value": the benchmark's name is the figure's name (unit included, as in
// "packet_build_ns") and the value is its mean real time per iteration in that unit.
// User counters are printed as figures of their own under their names.

namespace quorvel::bench {

int run_benchmarks_as_figures(int argc, char** argv);

}  // namespace quorvel::bench

// A main() for benchmark programs that only hold Google Benchmarks.
#define QUORVEL_BENCHMARK_MAIN() \
  int main(int argc, char** argv) { return quorvel::bench::run_benchmarks_as_figures(argc, argv); }
