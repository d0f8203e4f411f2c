// The packet path of every MIDI message: building a packet into a reused buffer, checking
// and decoding it on the other side, and hashing a port name.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "figure_reporter.hpp"
#include "transport/device_hash.hpp"
#include "transport/midi_packet.hpp"

namespace {

using namespace quorvel;

const std::vector<std::uint8_t> kNoteOn = {0x90, 0x3C, 0x64};

// Header, payload and CRC-32 of a 3-byte message, as send_midi_buffered writes them.
void packet_build_ns(benchmark::State& state) {
  const Uuid sender = new_uuid_v4();
  std::vector<std::uint8_t> buffer;
  std::uint32_t sequence = 0;
  for (auto _ : state) {
    write_packet(buffer, sender, 0xEC700469, sequence++, 1712345678901234, kNoteOn);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(packet_build_ns)->Unit(benchmark::kNanosecond);

// Validation (magic, CRC-32, version, length) and decoding of the same datagram.
void packet_parse_ns(benchmark::State& state) {
  MidiPacket packet{kNoteOn, new_uuid_v4(), 1712345678901234, 0xEC700469, 7};
  const std::vector<std::uint8_t> datagram = packet.serialize();
  for (auto _ : state) {
    auto parsed = parse_datagram(datagram);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(packet_parse_ns)->Unit(benchmark::kNanosecond);

// A 16-character port name.
void device_hash_ns(benchmark::State& state) {
  const std::string name = "Studio-Clock-Out";
  for (auto _ : state) {
    benchmark::DoNotOptimize(device_hash(name));
  }
}
BENCHMARK(device_hash_ns)->Unit(benchmark::kNanosecond);

}  // namespace

QUORVEL_BENCHMARK_MAIN();
