/*
 * Keeps a table of sounding notes and pressed pedals in step with a stream of MIDI bytes.
 * observe() joins data bytes to the current status and passes each complete message to apply(),
 * which splits it into kind and channel and updates the tables. note_count_ must equal the number
 * of bits set in notes_, so a change to one needs a change to the other. The status survives
 * between calls but collected data bytes do not, so a message must arrive whole.
 */
#include "midi_format/held_notes.hpp"

namespace quorvel::midi_format {
namespace {

constexpr std::uint8_t kNoteOff = 0x80;
constexpr std::uint8_t kNoteOn = 0x90;
constexpr std::uint8_t kControlChange = 0xB0;
constexpr std::uint8_t kAllSoundOff = 120;
constexpr std::uint8_t kResetAllControllers = 121;
constexpr std::uint8_t kAllNotesOff = 123;

bool is_data(std::uint8_t byte) { return byte < 0x80; }

// Program change and channel pressure carry one data byte, the other channel messages two.
std::size_t data_bytes_of(std::uint8_t status) {
  const std::uint8_t kind = status & 0xF0;
  return kind == 0xC0 || kind == 0xD0 ? 1 : 2;
}

}  // namespace

void HeldNotes::observe(std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 2> data{};
  std::size_t have = 0;
  for (const std::uint8_t byte : message) {
    if (byte >= 0xF8) {
      continue;  // real-time: may sit anywhere, changes nothing
    }
    if (byte >= 0xF0) {
      running_status_ = 0;  // system exclusive and common: their data is not ours
      have = 0;
      continue;
    }
    if (!is_data(byte)) {
      running_status_ = byte;
      have = 0;
      continue;
    }
    // Data with no status to belong to, such as the contents of a system exclusive message, is
    // dropped.
    if (running_status_ == 0) {
      continue;
    }
    data[have++] = byte;
    // The status stays in force afterwards: 90 3C 64 3E 64 in hex yields two note-ons on channel
    // 0, for notes 60 and 62.
    if (have == data_bytes_of(running_status_)) {
      // After a one-byte message data[1] may hold an older value, which is harmless because
      // apply() ignores those kinds.
      apply(running_status_, data[0], data[1]);
      have = 0;
    }
  }
}

void HeldNotes::apply(std::uint8_t status, std::uint8_t first, std::uint8_t second) {
  const std::size_t channel = status & 0x0F;
  switch (status & 0xF0) {
    case kNoteOn:
      set_note(channel, first, second != 0);
      break;
    case kNoteOff:
      set_note(channel, first, false);
      break;
    case kControlChange:
      if (first == kSustainPedal) {
        // A pedal value of 64 or more is down, 63 or less is up.
        pedals_.set(channel, second >= 64);
      } else if (first == kAllNotesOff || first == kAllSoundOff) {
        // Must come before the reset, which would leave nothing to count.
        note_count_ -= notes_[channel].count();
        notes_[channel].reset();
      } else if (first == kResetAllControllers) {
        pedals_.reset(channel);
      }
      break;
    default:
      break;
  }
}

void HeldNotes::set_note(std::size_t channel, std::size_t note, bool on) {
  // A repeated note-on counts once and a note-off for a silent note changes nothing; without this
  // check the unsigned count could wrap below zero. The note is below 128 because observe() passes
  // on only data bytes.
  if (notes_[channel].test(note) == on) {
    return;
  }
  notes_[channel].set(note, on);
  if (on) {
    ++note_count_;
  } else {
    --note_count_;
  }
}

}  // namespace quorvel::midi_format
