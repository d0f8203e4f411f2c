#pragma once
// StampedMidi: one MIDI message as it came out of a virtual port, with the moment it was
// played into it (microseconds on the system clock, see wall_clock.hpp), which the packet
// carries so that a receiver can keep the spacing of the messages. A plain value.

#include <cstdint>
#include <vector>

namespace quorvel {

struct StampedMidi {
  std::vector<std::uint8_t> bytes;
  std::uint64_t played_us = 0;  // 0: not known; the packet is stamped when it is built

  bool operator==(const StampedMidi&) const = default;
};

}  // namespace quorvel
