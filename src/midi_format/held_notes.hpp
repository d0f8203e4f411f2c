#pragma once
// HeldNotes: which notes one stream of MIDI has switched on and not yet off, and on
// which channels it holds the sustain pedal down; and the messages that let all of it go.
//
// Follows channel voice messages as they arrive, running status included (data bytes
// without a status byte continue the last channel status; real-time bytes leave it
// alone, system messages end it). A note-on with velocity 0 is a note-off. "All notes
// off" and "all sound off" end every note of their channel, "reset all controllers"
// lifts its pedal.
//
// Fixed tables (16 channels x 128 notes, 16 pedals): nothing is allocated, ever. One
// owner, no lock.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::midi_format {

class HeldNotes {
 public:
  static constexpr std::size_t kChannels = 16;
  static constexpr std::size_t kNotes = 128;
  static constexpr std::uint8_t kSustainPedal = 64;
  // The velocity of the note-offs that release(): the usual one for "no velocity".
  static constexpr std::uint8_t kReleaseVelocity = 64;

  // What release() let go.
  struct Released {
    std::size_t notes = 0;
    std::size_t pedals = 0;
    bool operator==(const Released&) const = default;
  };

  // One MIDI message, as a port's source emits it (or several that share a status).
  void observe(std::span<const std::uint8_t> message);

  bool empty() const { return note_count_ == 0 && pedals_.none(); }
  std::size_t note_count() const { return note_count_; }

  // Calls emit(std::span<const std::uint8_t>) with a note-off for every note held, in
  // channel and note order, then a pedal-up for every pedal down; afterwards nothing is
  // held. Each message is three bytes on the stack.
  template <typename Emit>
  Released release(Emit&& emit) {
    Released released;
    for (std::size_t channel = 0; channel < kChannels; ++channel) {
      for (std::size_t note = 0; notes_[channel].any() && note < kNotes; ++note) {
        if (notes_[channel].test(note)) {
          notes_[channel].reset(note);
          const std::array<std::uint8_t, 3> off{static_cast<std::uint8_t>(0x80 | channel),
                                                static_cast<std::uint8_t>(note), kReleaseVelocity};
          emit(std::span<const std::uint8_t>(off));
          ++released.notes;
        }
      }
    }
    for (std::size_t channel = 0; channel < kChannels; ++channel) {
      if (pedals_.test(channel)) {
        const std::array<std::uint8_t, 3> up{static_cast<std::uint8_t>(0xB0 | channel),
                                             kSustainPedal, 0};
        emit(std::span<const std::uint8_t>(up));
        ++released.pedals;
      }
    }
    pedals_.reset();
    note_count_ = 0;
    return released;
  }

 private:
  void apply(std::uint8_t status, std::uint8_t first, std::uint8_t second);
  void set_note(std::size_t channel, std::size_t note, bool on);

  std::array<std::bitset<kNotes>, kChannels> notes_{};
  std::bitset<kChannels> pedals_;
  std::size_t note_count_ = 0;
  // The channel status that data bytes without a status byte continue; 0: none.
  std::uint8_t running_status_ = 0;
};

}  // namespace quorvel::midi_format
