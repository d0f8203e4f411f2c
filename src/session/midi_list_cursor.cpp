/*
 * Decodes a MIDI list lazily: next() reads a due delta time, lets take_command() find one
 * command's extent and leave it in pending_, then hands out the real-time octets inside it before
 * the command itself. Only when pending_ is empty does the walk go on from position_, and delta
 * times add up in offset_. The first fault is kept, so each later call to next() returns nothing.
 */
#include "session/midi_list_cursor.hpp"

#include "session/delta_time.hpp"
#include "session/midi_list_coding.hpp"

namespace quorvel {
namespace {

using Reason = RtpMidiRejection::Reason;
using Kind = RtpMidiCommand::Kind;

}  // namespace

MidiListCursor::MidiListCursor(std::span<const std::uint8_t> list, bool first_has_delta_time)
    : list_(list), delta_time_due_(first_has_delta_time) {}

std::optional<RtpMidiCommand> MidiListCursor::next() {
  while (!fault_) {
    // For 90 F8 3C 40 the first call returns F8 and the next one 90 3C 40, both with the same
    // offset. scan_ keeps the place between the calls.
    if (pending_) {
      while (scan_ < command_end_) {
        const std::uint8_t octet = list_[scan_++];
        if (midi_list::is_real_time(octet) && !midi_list::is_undefined_real_time(octet)) {
          return RtpMidiCommand{Kind::kMessage, list_.subspan(scan_ - 1, 1), offset_};
        }
      }
      position_ = command_end_;
      RtpMidiCommand command = *pending_;
      pending_.reset();
      if (command.bytes.empty()) {
        command.bytes = std::span(message_).first(message_size_);
      }
      return command;
    }
    if (position_ == list_.size()) {
      return std::nullopt;
    }
    if (delta_time_due_) {
      const auto delta = read_delta_time(list_.subspan(position_));
      if (!delta) {
        fail(Reason::kBadDeltaTime);
        return std::nullopt;
      }
      position_ += delta->size;
      offset_ += delta->value;
      if (position_ == list_.size()) {
        return std::nullopt;
      }
    }
    // Set before the command is taken, so only the first command can go without a delta time.
    delta_time_due_ = true;
    take_command();
  }
  return std::nullopt;
}

void MidiListCursor::take_command() {
  const std::uint8_t first = list_[position_];
  // Tested first and without touching running_status_, because real-time octets may come between
  // messages that share a running status.
  if (midi_list::is_real_time(first)) {
    command_end_ = position_ + 1;
    scan_ = command_end_;
    if (midi_list::is_undefined_real_time(first)) {
      position_ = command_end_;  // read past
    } else {
      pending_ = RtpMidiCommand{Kind::kMessage, list_.subspan(position_, 1), offset_};
    }
  } else if (first == midi_list::kSysexStart || first == midi_list::kSysexEnd) {
    running_status_ = 0;
    take_sysex();
  } else if (midi_list::is_undefined_common(first)) {
    fail(Reason::kUndefinedCommand);
  } else if (!midi_list::is_data(first)) {
    // A channel message starts running status; system common ends it.
    running_status_ = midi_list::is_channel_status(first) ? first : 0;
    take_message(first, position_ + 1);
  } else if (running_status_ != 0) {
    take_message(running_status_, position_);
  } else {
    fail(Reason::kNoRunningStatus);
  }
}

void MidiListCursor::take_sysex() {
  // Starts past the opening octet, since F0 and F7 can also close a segment. F0 43 90 stops at 90
  // and is a fault.
  std::size_t at = position_ + 1;
  for (; at < list_.size() && !midi_list::closes_sysex(list_[at]); ++at) {
    const std::uint8_t octet = list_[at];
    if (!midi_list::is_data(octet) && !midi_list::is_real_time(octet)) {
      break;
    }
  }
  if (at == list_.size() || !midi_list::closes_sysex(list_[at])) {
    fail(Reason::kUnterminatedSysex);
    return;
  }
  command_end_ = at + 1;
  scan_ = position_ + 1;
  pending_ =
      RtpMidiCommand{Kind::kSysex, list_.subspan(position_, command_end_ - position_), offset_};
}

void MidiListCursor::take_message(std::uint8_t status, std::size_t first_data) {
  const std::size_t wanted = midi_list::data_octets(status);
  message_[0] = status;
  std::size_t taken = 0;
  std::size_t at = first_data;
  // Stops at the last data octet wanted, so a status without data ends at once. wanted must not
  // exceed 2, the room message_ has after the status.
  for (; taken < wanted; ++at) {
    if (at == list_.size()) {
      fail(Reason::kTruncatedCommand);
      return;
    }
    const std::uint8_t octet = list_[at];
    if (midi_list::is_data(octet)) {
      message_[1 + taken++] = octet;
    } else if (!midi_list::is_real_time(octet)) {
      fail(Reason::kTruncatedCommand);
      return;
    }
  }
  scan_ = position_;
  command_end_ = at;
  message_size_ = 1 + wanted;
  pending_ = RtpMidiCommand{Kind::kMessage, {}, offset_};  // its bytes: message_
}

void MidiListCursor::fail(RtpMidiRejection::Reason reason) {
  fault_ = reason;
  pending_.reset();
}

}  // namespace quorvel
