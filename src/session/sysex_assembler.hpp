#pragma once
// SysexAssembler: puts a System Exclusive message back together from the segments that
// one sender's RTP MIDI lists carry it in, across packets, up to a bound.
//
// Segments, as MidiListCursor hands them out (RFC 6295):
//   F0 ... F7   a whole message
//   F0 ... F0   the first segment       F7 ... F0   a middle one
//   F7 ... F7   the last segment        .. ... F4   cancelled by its sender (F7 F4)
// Octets of 0x80 and above between the ends are left out: real-time octets, which the
// cursor hands out on their own.
//
// A message that is given up is reported once, with its reason, and its later segments
// are read past quietly: one cancelled by its sender, one that grows past the bound,
// one cut short by the start of another, or the rest of one whose start was never seen
// (a lost packet, or a sender joined midway). abandon() gives up the one in progress when
// the receiver knows that a packet went missing.
//
// One assembler per sender, used by one thread at a time. Its buffer is taken whole when
// it is made, so assembling allocates nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvel {

class SysexAssembler {
 public:
  static constexpr std::size_t kDefaultLimit = 65'536;  // 64 KiB

  enum class Drop : std::uint8_t {
    kCancelled,    // its sender cancelled it
    kTooLong,      // it grew past the bound
    kInterrupted,  // another began before it ended
    kUnstarted,    // its first segment never came
  };

  // What one segment made of the message being assembled.
  struct Step {
    // A whole message, F0 ... F7, valid until the next call; empty when none.
    std::span<const std::uint8_t> message;
    // A message given up at this segment, and why.
    std::optional<Drop> dropped;
  };

  // `limit`: the largest message taken, F0 and F7 included.
  explicit SysexAssembler(std::size_t limit = kDefaultLimit);

  Step add(std::span<const std::uint8_t> segment);

  // Gives up the message in progress, reading past the rest of it; true when there was one.
  bool abandon();

  bool assembling() const { return state_ == State::kAssembling; }
  std::size_t limit() const { return limit_; }

 private:
  enum class State : std::uint8_t {
    kIdle,
    kAssembling,
    kSkipping,  // until the end of a message given up
  };

  std::size_t limit_;
  State state_ = State::kIdle;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace quorvel
