// The MIDI input path of a port: cutting what the MIDI system delivers into messages,
// and handing each message from the destination's read procedure to the forwarding
// thread. Prints its own figures (no Google Benchmark loop):
//   split_ns_per_msg           the cut alone, 256-byte mixed buffer, per message
//   split_alloc_ns_per_msg     the same with one vector per message, as the read procedure does
//   device_channel_handoff_us_p50/_p99/_max   read procedure -> receiving thread, in-memory
//                              MIDI system, 10,000 messages at 1,000 per second

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "app/thread_priority.hpp"
#include "midi_virtual/memory_backend.hpp"
#include "midi_virtual/midi_manager.hpp"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

// A buffer an application might send in one go: channel messages, real time, a short
// System Exclusive and a stray data byte, cut off mid-message at exactly 256 bytes.
MidiBytes mixed_buffer() {
  const std::vector<MidiBytes> pattern = {{0x90, 0x3C, 0x64},
                                          {0xF8},
                                          {0xB0, 0x07, 0x70},
                                          {0xC1, 0x05},
                                          {0xE0, 0x00, 0x40},
                                          {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0x00, 0x00, 0xF7},
                                          {0xFE},
                                          {0x40},
                                          {0x80, 0x3C, 0x00}};
  MidiBytes buffer;
  while (buffer.size() < 256) {
    for (const auto& message : pattern) {
      buffer.insert(buffer.end(), message.begin(), message.end());
    }
  }
  buffer.resize(256);
  return buffer;
}

template <typename Split>
double ns_per_message(const MidiBytes& buffer, Split&& split) {
  const std::size_t messages = split_midi_messages(buffer).size();
  constexpr int kRounds = 200'000;
  double best = 1e300;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      split(buffer);
    }
    const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
    best = std::min(
        best, elapsed.count() / (static_cast<double>(kRounds) * static_cast<double>(messages)));
  }
  return best;
}

void report_split() {
  const MidiBytes buffer = mixed_buffer();
  const double cut = ns_per_message(buffer, [](const MidiBytes& data) {
    std::size_t bytes = 0;
    for_each_midi_message(std::span<const std::uint8_t>(data),
                          [&](std::span<const std::uint8_t> message) { bytes += message.size(); });
    benchmark::DoNotOptimize(bytes);
  });
  const double with_vectors = ns_per_message(buffer, [](const MidiBytes& data) {
    auto messages = split_midi_messages(data);
    benchmark::DoNotOptimize(messages.data());
  });
  std::printf("split_ns_per_msg: %.1f\n", cut);
  std::printf("split_alloc_ns_per_msg: %.1f\n", with_vectors);
}

void report_handoff() {
  constexpr int kMessages = 10'000;
  constexpr auto kInterval = std::chrono::milliseconds(1);
  auto backend = std::make_shared<MemoryBackend>();
  MidiManager manager(backend);
  auto created = manager.create_virtual_device("bench", DeviceMode::BIDIR, false);
  if (!created) {
    std::printf("device_channel_handoff_us_p99: error (%s)\n", created.error().text.c_str());
    return;
  }
  // Written before each delivery; the channel orders it before the receiver's read.
  std::vector<Clock::time_point> sent(kMessages);
  std::vector<double> latencies;
  latencies.reserve(kMessages);

  // The receiving side runs as a forwarding thread does: at the MIDI path's priority.
  std::thread receiver([&, rx = std::move(*created->receiver)]() mutable {
    raise_to_interactive_priority();
    while (static_cast<int>(latencies.size()) < kMessages) {
      auto message = rx.recv();
      if (!message) {
        return;
      }
      const auto now = Clock::now();
      const int index = (message->bytes[1] << 7) | message->bytes[2];
      const auto waited = now - sent[static_cast<std::size_t>(index)];
      latencies.push_back(std::chrono::duration<double, std::micro>(waited).count());
    }
  });

  const auto start = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    std::this_thread::sleep_until(start + i * kInterval);
    const MidiBytes note{0x90, static_cast<std::uint8_t>(i >> 7),
                         static_cast<std::uint8_t>(i & 0x7F)};
    sent[static_cast<std::size_t>(i)] = Clock::now();
    backend->deliver("bench", note);
  }
  receiver.join();

  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double share) {
    return latencies[std::min(
        latencies.size() - 1,
        static_cast<std::size_t>(share * static_cast<double>(latencies.size())))];
  };
  std::printf("device_channel_handoff_us_p50: %.1f\n", at(0.50));
  std::printf("device_channel_handoff_us_p99: %.1f\n", at(0.99));
  std::printf("device_channel_handoff_us_max: %.1f\n", latencies.back());
}

}  // namespace

int main() {
  report_split();
  report_handoff();
  return 0;
}
