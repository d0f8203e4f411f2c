#pragma once
// The forwarding benchmark's bulk figures through JACK: what a librarian sends. Played
// and heard by two plain JACK clients of the benchmark (tests/harness JackMidiPeer),
// connected to machine A's destination and machine B's source of the bench port.
//   burst_lossless_msgs    the largest back-to-back burst of 256-byte SysEx messages,
//                          stepping 500, 1k, 2k, 5k, 10k (up to the first that fails),
//                          that arrives whole: every message intact and in order
//   large_sysex_max_bytes  the largest single SysEx message that arrives intact, found by
//                          halving between 980 bytes and the largest payload a packet
//                          carries (65,463)
// Progress and what limited a figure go to standard error.

#include <cstddef>
#include <string>

#include "base/result.hpp"
#include "harness/jack_server.hpp"

namespace quorvel::bench {

struct BulkFigures {
  std::size_t burst_lossless_msgs = 0;
  std::size_t large_sysex_max_bytes = 0;
};

// `a_destination` and `b_source` are the full JACK names of the machines' bench ports
// on `server`.
Result<BulkFigures> measure_bulk_transfer(const testing_support::JackServer& server,
                                          const std::string& a_destination,
                                          const std::string& b_source);

}  // namespace quorvel::bench
