// The MIDI monitor's cost on a forwarding thread: one line per message while the
// monitor is on, and one tempo update per clock pulse.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>

#include "figure_reporter.hpp"
#include "midi_format/clock_bpm_tracker.hpp"
#include "midi_format/midi_format.hpp"

namespace {

using namespace quorvel;

// A 3-byte note-on on a 12-character port, the full line with its time stamp.
void monitor_line_ns(benchmark::State& state) {
  constexpr std::array<std::uint8_t, 3> kNoteOn{0x90, 0x3C, 0x64};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        midi_format::format_midi_log("in", "midi_sync_12", kNoteOn, std::nullopt));
  }
}
BENCHMARK(monitor_line_ns)->Unit(benchmark::kNanosecond);

// One pulse with a full window to average. The clock is read for real, then moved on by
// one 120 bpm period per pulse, so every gap is accepted as an interval.
void bpm_record_pulse_ns(benchmark::State& state) {
  using Clock = midi_format::ClockBpmTracker::Clock;
  Clock::duration offset{};
  midi_format::ClockBpmTracker tracker([&offset] {
    offset += std::chrono::microseconds(20'833);
    return Clock::now() + offset;
  });
  for (auto _ : state) {
    benchmark::DoNotOptimize(tracker.record_pulse());
  }
}
BENCHMARK(bpm_record_pulse_ns)->Unit(benchmark::kNanosecond);

}  // namespace

QUORVEL_BENCHMARK_MAIN();
