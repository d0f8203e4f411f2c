// Loading "quorvel.ini": a generated file of 10,000 port sections (network ports with
// and without quoting, local ports, comments), read from disk and parsed per iteration.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.hpp"
#include "figure_reporter.hpp"

namespace {

using namespace quorvel;

constexpr int kSections = 10000;

// Section names carry i and so are unique, which lets the loaded port count be compared with
// kSections exactly. The four layouts take turns, 2,500 sections each.
std::string GeneratedConfig() {
  std::string text = "# generated: " + std::to_string(kSections) + " port sections\n";
  for (int i = 0; i < kSections; ++i) {
    const std::string name = "port_" + std::to_string(i);
    switch (i % 4) {
      case 0:
        text += "[" + name + "]\nmode = tx\nloopback = off\nnetwork = auto\n\n";
        break;
      case 1:
        text += "[" + name + "]\r\nMode = \"RX\"\r\nnetwork = en0\r\n\r\n";
        break;
      case 2:
        text += "; local\n[" + name + "]\nnetwork = local\n\n";
        break;
      default:
        // No blank line follows this layout, so the next section's header comes directly after the
        // network value.
        text += "[ " + name + " ]\n  mode = bidir\n  loopback = on\n  network = 10.0.0.1\n";
        break;
    }
  }
  // The closing section must not count as a port: the check after loading expects exactly
  // kSections.
  return text + "[startup commands]\nmidi monitor on\ndiscovery 3\n";
}

void config_load_10k_ms(benchmark::State& state) {
  char pattern[] = "/tmp/quorvel_config_bench_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    state.SkipWithError("cannot make a temporary directory");
    return;
  }
  const std::filesystem::path directory = pattern;
  const std::string path = (directory / "quorvel.ini").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the first load reads it.
  std::ofstream(path, std::ios::binary) << GeneratedConfig();

  for (auto _ : state) {
    auto loaded = Config::load_from_file(path);
    if (!loaded || loaded->ports.size() != kSections) {
      // Leaves the loop rather than the function, so that the directory is still removed below.
      state.SkipWithError("the generated file did not load whole");
      break;
    }
    benchmark::DoNotOptimize(loaded);
  }
  std::filesystem::remove_all(directory);
}
BENCHMARK(config_load_10k_ms)->Unit(benchmark::kMillisecond);

}  // namespace

QUORVEL_BENCHMARK_MAIN();
