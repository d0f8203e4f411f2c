/*
 * Turns a list of timed MIDI messages into RTP packets, one for each write_next() that finds
 * something left to send. begin() keeps a view of the list and stops at the first message that can
 * be written; write_next() then copies whole messages, or one SysEx segment, and moves on through
 * advance() and skip_unwritable(). The position in the list, its RTP time and the SysEx progress
 * stay in the object between calls, so whatever did not fit opens the next packet. The sequence
 * number runs on from list to list.
 */
#include "session/rtp_midi_writer.hpp"

#include <algorithm>

#include "session/delta_time.hpp"
#include "session/midi_list_coding.hpp"
#include "session/rtp_header.hpp"
#include "session/rtp_midi_packet.hpp"

namespace quorvel {
namespace {

using midi_list::kSysexEnd;
using midi_list::kSysexStart;

constexpr std::size_t kSectionHeaderSize = 2;  // the long form, until the list is known
constexpr std::uint8_t kLongHeaderBit = 0x80;
// The octets around a segment's data: its first and its closing one.
constexpr std::size_t kSegmentFrame = 2;

// Whether a list can carry `message` as it is (see the header).
bool is_writable(std::span<const std::uint8_t> message) {
  if (message.empty()) {
    return false;
  }
  const std::uint8_t status = message.front();
  const auto inside = message.subspan(1);
  if (status == kSysexStart) {
    // The size check keeps out a lone F0, which would leave `inside` empty and `inside.end() - 1`
    // before its start. The closing F7 is left out of the scan, as it is not data.
    return message.size() >= 2 && message.back() == kSysexEnd &&
           std::all_of(inside.begin(), inside.end() - 1, [](std::uint8_t octet) {
             return midi_list::is_data(octet) || midi_list::is_real_time(octet);
           });
  }
  if (midi_list::is_real_time(status)) {
    return message.size() == 1 && !midi_list::is_undefined_real_time(status);
  }
  const bool defined = midi_list::is_channel_status(status) || status == 0xF1 || status == 0xF2 ||
                       status == 0xF3 || status == 0xF6;
  return defined && inside.size() == midi_list::data_octets(status) &&
         std::all_of(inside.begin(), inside.end(), midi_list::is_data);
}

}  // namespace

RtpMidiWriter::RtpMidiWriter(std::uint32_t ssrc, std::uint16_t first_sequence,
                             std::size_t max_packet_size)
    : ssrc_(ssrc),
      max_packet_size_(std::max(max_packet_size, kMinPacketSize)),
      sequence_(first_sequence) {}

void RtpMidiWriter::set_max_packet_size(std::size_t max_packet_size) {
  max_packet_size_ = std::max(max_packet_size, kMinPacketSize);
}

void RtpMidiWriter::begin(std::uint32_t timestamp, std::span<const TimedMidi> messages) {
  messages_ = messages;
  next_ = 0;
  sysex_written_ = 0;
  // RTP time is modulo 2^32, so this sum and those in advance() may wrap.
  next_time_ = timestamp + (messages.empty() ? 0 : messages.front().delta_time);
  skip_unwritable();
}

void RtpMidiWriter::advance() {
  ++next_;
  sysex_written_ = 0;
  if (next_ < messages_.size()) {
    next_time_ += messages_[next_].delta_time;
  }
}

void RtpMidiWriter::skip_unwritable() {
  // Skipping goes through advance() so that the skipped delta still counts: deltas 5 (left out)
  // and 7 put the next message 12 later.
  while (!finished() && !is_writable(messages_[next_].bytes)) {
    advance();
  }
}

void RtpMidiWriter::write_next(std::vector<std::uint8_t>& out) {
  out.clear();
  if (finished()) {
    return;
  }
  out.reserve(max_packet_size_);
  written_time_ = next_time_;
  append_rtp_header(out, RtpHeader{.payload_type = kPayloadType,
                                   .marker = true,
                                   .sequence = sequence_++,
                                   .timestamp = written_time_,
                                   .ssrc = ssrc_});
  const std::size_t section_at = out.size();
  out.resize(out.size() + kSectionHeaderSize);
  const std::size_t list_at = out.size();
  const std::size_t list_room = std::min(max_packet_size_ - list_at, kMaxListSize);

  bool first = true;
  while (!finished()) {
    // Unsigned subtraction stays right across a wrap: 0x00000010 - 0xFFFFFFF0 is 0x20.
    const std::uint32_t delta = next_time_ - written_time_;
    if (delta > kMaxDeltaTime) {
      break;  // later than a delta time reaches: the next packet's timestamp says when
    }
    const std::size_t delta_size = first ? 0 : delta_time_size(delta);
    const std::size_t used = out.size() - list_at;
    // Equality stops too, as no octet would be left for the message; the check also keeps the
    // subtraction for `room` from wrapping.
    if (list_room - used <= delta_size) {
      break;
    }
    const std::size_t room = list_room - used - delta_size;
    const std::span<const std::uint8_t> message = messages_[next_].bytes;
    // Once part of a SysEx has gone out, the message must not be copied again from its start.
    const bool whole_fits = sysex_written_ == 0 && message.size() <= room;
    // A System Exclusive message is cut only where it starts a packet, so that it takes
    // as few segments as it can.
    if (!whole_fits && !(first && message.front() == kSysexStart)) {
      break;
    }
    if (!first) {
      append_delta_time(out, delta);
    }
    written_time_ = next_time_;
    first = false;
    if (whole_fits) {
      out.insert(out.end(), message.begin(), message.end());
    } else if (!write_sysex_segment(out, room)) {
      break;  // the packet is full
    }
    advance();
    skip_unwritable();
  }

  const std::size_t list_size = out.size() - list_at;
  if (list_size <= kMaxShortListSize) {
    // The list was laid out behind two header octets; the short form needs one, so the second is
    // removed and the list moves down.
    out[section_at] = static_cast<std::uint8_t>(list_size);
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(section_at) + 1);
  } else {
    // A list of 300 octets (0x12C) gives 0x81 0x2C.
    out[section_at] = static_cast<std::uint8_t>(kLongHeaderBit | (list_size >> 8));
    out[section_at + 1] = static_cast<std::uint8_t>(list_size & 0xFF);
  }
}

bool RtpMidiWriter::write_sysex_segment(std::vector<std::uint8_t>& out, std::size_t room) {
  const std::span<const std::uint8_t> message = messages_[next_].bytes;
  // The data still to send, without F0 and F7. The size cannot wrap: a segment that is not the
  // last leaves at least one data octet. With 40 data octets and room for 18, the segments take
  // 16, 16 and 8.
  const auto rest = message.subspan(1 + sysex_written_, message.size() - 2 - sysex_written_);
  out.push_back(sysex_written_ == 0 ? kSysexStart : kSysexEnd);
  if (rest.size() + kSegmentFrame <= room) {
    out.insert(out.end(), rest.begin(), rest.end());
    out.push_back(kSysexEnd);
    return true;
  }
  const std::size_t taken = room - kSegmentFrame;
  out.insert(out.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(taken));
  out.push_back(kSysexStart);
  sysex_written_ += taken;
  return false;
}

}  // namespace quorvel
