#include "jack_bulk_transfer.hpp"

#include <chrono>
#include <memory>
#include <vector>

#include "harness/jack_server.hpp"
#include "lab_machines.hpp"
#include "stop_request.hpp"
#include "transport/midi_packet.hpp"

namespace quorvel::bench {
namespace {

using namespace std::chrono_literals;
using testing_support::JackMidiPeer;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBurstSteps[] = {500, 1'000, 2'000, 5'000, 10'000};
constexpr std::size_t kBurstMessageSize = 256;
constexpr std::size_t kKnownIntact = 980;  // what even engines of the old limit carry
// A message of a burst that has not arrived this long after the previous one never will.
constexpr auto kBurstArrivalStall = 2s;
constexpr auto kLeftoverWait = 300ms;

// A SysEx message of `size` bytes that carries `number` (14 bits) in its first data bytes.
Bytes numbered_sysex(std::size_t number, std::size_t size) {
  Bytes message(size);
  for (std::size_t i = 0; i < size; ++i) {
    message[i] = static_cast<std::uint8_t>(i % 0x80);
  }
  message[0] = 0xF0;
  message[1] = 0x7D;  // non-commercial manufacturer id
  message[2] = static_cast<std::uint8_t>((number >> 7) & 0x7F);
  message[3] = static_cast<std::uint8_t>(number & 0x7F);
  message[size - 1] = 0xF7;
  return message;
}

class BulkTransfer {
 public:
  BulkTransfer(std::unique_ptr<JackMidiPeer> play, std::unique_ptr<JackMidiPeer> hear)
      : play_(std::move(play)), hear_(std::move(hear)) {}

  // Plays `messages` back to back; how many arrived intact and in order before the
  // first that did not.
  std::size_t transfer(const std::vector<Bytes>& messages) {
    for (const Bytes& message : messages) {
      play_->send(message);
    }
    std::size_t intact = 0;
    bool in_order = true;
    for (const Bytes& expected : messages) {
      auto arrived = hear_->receive(kBurstArrivalStall);
      if (!arrived || stop_requested()) {
        break;
      }
      in_order = in_order && *arrived == expected;
      intact += in_order ? 1 : 0;
    }
    while (hear_->receive(kLeftoverWait)) {
      // late or surplus arrivals of a failed step must not count for the next
    }
    return intact;
  }

  std::size_t burst_lossless_msgs() {
    std::size_t best = 0;
    for (const std::size_t count : kBurstSteps) {
      std::vector<Bytes> burst;
      for (std::size_t i = 0; i < count; ++i) {
        burst.push_back(numbered_sysex(i, kBurstMessageSize));
      }
      const std::size_t intact = transfer(burst);
      note("JACK burst of " + std::to_string(count) + " SysEx messages of " +
           std::to_string(kBurstMessageSize) + " bytes: " + std::to_string(intact) +
           " arrived intact and in order");
      if (intact != count) {
        break;
      }
      best = count;
    }
    return best;
  }

  std::size_t large_sysex_max_bytes() {
    const auto arrives = [&](std::size_t size) {
      const bool intact = transfer({numbered_sysex(size, size)}) == 1;
      note("JACK SysEx of " + std::to_string(size) + " bytes: " + (intact ? "intact" : "lost"));
      return intact;
    };
    if (arrives(kMaxPayloadSize)) {
      return kMaxPayloadSize;
    }
    std::size_t good = kKnownIntact;
    std::size_t bad = kMaxPayloadSize;
    if (!arrives(good)) {
      return 0;
    }
    while (bad - good > 1 && !stop_requested()) {
      const std::size_t middle = good + (bad - good) / 2;
      (arrives(middle) ? good : bad) = middle;
    }
    return good;
  }

 private:
  std::unique_ptr<JackMidiPeer> play_;
  std::unique_ptr<JackMidiPeer> hear_;
};

}  // namespace

Result<BulkFigures> measure_bulk_transfer(const testing_support::JackServer& server,
                                          const std::string& a_destination,
                                          const std::string& b_source) {
  auto play = JackMidiPeer::open("fwdbench-librarian");
  if (!play) {
    return play.error();
  }
  auto hear = JackMidiPeer::open("fwdbench-synth");
  if (!hear) {
    return hear.error();
  }
  if (Status connected = server.connect((*play)->output_port(), a_destination); !connected) {
    return connected.error();
  }
  if (Status connected = server.connect(b_source, (*hear)->input_port()); !connected) {
    return connected.error();
  }
  // What earlier runs left on the way drains first.
  while ((*hear)->receive(kBurstArrivalStall)) {
  }
  BulkTransfer bulk(std::move(*play), std::move(*hear));
  BulkFigures figures;
  figures.burst_lossless_msgs = bulk.burst_lossless_msgs();
  figures.large_sysex_max_bytes = bulk.large_sysex_max_bytes();
  return figures;
}

}  // namespace quorvel::bench
