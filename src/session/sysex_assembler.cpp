/*
 * Rebuilds System Exclusive messages with a three-state machine. F0 starts a message from any
 * state, segments opening with F7 extend it only while assembling, and giving one up with more to
 * come leads to skipping, which ends at a closing F7 or F4. While assembling, the buffer holds F0
 * and the data so far, with room left for the final F7.
 */
#include "session/sysex_assembler.hpp"

#include <algorithm>
#include <iterator>

#include "session/midi_list_coding.hpp"

namespace quorvel {
namespace {

using midi_list::kSysexCancel;
using midi_list::kSysexEnd;
using midi_list::kSysexStart;

}  // namespace

SysexAssembler::SysexAssembler(std::size_t limit) : limit_(std::max<std::size_t>(limit, 2)) {
  buffer_.reserve(limit_);
}

SysexAssembler::Step SysexAssembler::add(std::span<const std::uint8_t> segment) {
  Step step;
  if (segment.size() < 2 || (segment.front() != kSysexStart && segment.front() != kSysexEnd) ||
      !midi_list::closes_sysex(segment.back())) {
    return step;  // not a segment
  }
  const std::uint8_t close = segment.back();
  const bool more_follows = close == kSysexStart;

  if (segment.front() == kSysexStart) {
    if (state_ == State::kAssembling) {
      step.dropped = Drop::kInterrupted;
    }
    buffer_.clear();
    buffer_.push_back(kSysexStart);
    state_ = State::kAssembling;
  } else if (state_ != State::kAssembling) {
    // While skipping, the loss was already reported; when idle, a bare cancel has nothing to give
    // up.
    if (state_ == State::kIdle && close != kSysexCancel) {
      step.dropped = Drop::kUnstarted;
    }
    state_ = more_follows ? State::kSkipping : State::kIdle;
    return step;
  }

  if (close == kSysexCancel) {
    // Keeps kInterrupted if this same segment also cut off an earlier message, as one step reports
    // one drop.
    step.dropped = step.dropped.value_or(Drop::kCancelled);
    state_ = State::kIdle;
    buffer_.clear();
    return step;
  }
  const auto inside = segment.subspan(1, segment.size() - 2);
  const auto data = static_cast<std::size_t>(std::count_if(
      inside.begin(), inside.end(), [](std::uint8_t octet) { return midi_list::is_data(octet); }));
  // Room for the data and the closing F7.
  if (data + 1 > limit_ - buffer_.size()) {
    // With a limit of 4, F0 01 02 F7 fits, but a third data byte ends up here.
    step.dropped = step.dropped.value_or(Drop::kTooLong);
    state_ = more_follows ? State::kSkipping : State::kIdle;
    buffer_.clear();
    return step;
  }
  std::copy_if(inside.begin(), inside.end(), std::back_inserter(buffer_),
               [](std::uint8_t octet) { return midi_list::is_data(octet); });
  if (!more_follows) {
    buffer_.push_back(kSysexEnd);
    state_ = State::kIdle;
    step.message = buffer_;
  }
  return step;
}

bool SysexAssembler::abandon() {
  const bool was_assembling = state_ == State::kAssembling;
  if (was_assembling) {
    // Skipping, not idle, so that the remaining segments are not reported as kUnstarted.
    state_ = State::kSkipping;
    buffer_.clear();
  }
  return was_assembling;
}

}  // namespace quorvel
