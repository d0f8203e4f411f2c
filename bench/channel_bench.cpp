// The channel every MIDI message and console line passes through.

#include <benchmark/benchmark.h>

#include <thread>

#include "base/channel.hpp"
#include "figure_reporter.hpp"

namespace {

using namespace quorvel;

// One send and one receive on the same thread: the channel's own cost.
void channel_send_recv_ns(benchmark::State& state) {
  auto [tx, rx] = make_unbounded_channel<int>();
  for (auto _ : state) {
    tx.send(1);
    benchmark::DoNotOptimize(rx.try_recv());
  }
}
BENCHMARK(channel_send_recv_ns)->Unit(benchmark::kNanosecond);

// A value handed from one thread to a receiver blocked in recv(), and back: half of it
// is the wake-up cost a forwarding thread pays per message.
void channel_round_trip_us(benchmark::State& state) {
  auto [to_echo, echo_rx] = make_unbounded_channel<int>();
  auto [to_main, main_rx] = make_unbounded_channel<int>();
  std::thread echo([rx = std::move(echo_rx), tx = std::move(to_main)]() mutable {
    while (auto value = rx.recv()) {
      tx.send(*value);
    }
  });
  for (auto _ : state) {
    to_echo.send(1);
    benchmark::DoNotOptimize(main_rx.recv());
  }
  { auto closing = std::move(to_echo); }
  echo.join();
}
BENCHMARK(channel_round_trip_us)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

QUORVEL_BENCHMARK_MAIN();
