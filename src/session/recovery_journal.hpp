#pragma once
// The recovery journal that may follow an RTP MIDI list (J set), measured so that a
// receiver can read past it: it is neither used nor sent here. It has no total length of
// its own; each of its parts says how long it is (RFC 6295):
//
//   journal header, 3 octets:  |S|Y|A|H|TOTCHAN|  checkpoint sequence number (16)  |
//   when Y, the system journal: |S|D|V|Q|F|X| LENGTH (10 bits) | ... LENGTH octets in all
//   when A, TOTCHAN + 1 channel journals, each:
//                               |S| CHAN  |H| LENGTH (10 bits) | chapters (8) | ...
//                               LENGTH octets in all, its 3-octet header included
//
// A pure function; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quorvel {

// The octets of the journal at the start of `bytes`; nothing when a length runs past them.
std::optional<std::size_t> recovery_journal_size(std::span<const std::uint8_t> bytes);

}  // namespace quorvel
