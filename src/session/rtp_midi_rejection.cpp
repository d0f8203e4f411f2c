/*
 * Maps each rejection reason to a fixed English text.
 */
#include "session/rtp_midi_rejection.hpp"

namespace quorvel {

// The views returned point at string literals, so they stay valid after the rejection itself is
// gone.
std::string_view RtpMidiRejection::text() const {
  switch (reason) {
    case Reason::kTooShort:
      return "packet too short";
    case Reason::kUnsupportedVersion:
      return "not RTP version 2";
    case Reason::kHeaderOverrun:
      return "RTP header longer than the packet";
    case Reason::kBadPadding:
      return "bad RTP padding";
    case Reason::kListOverrun:
      return "MIDI list longer than the packet";
    case Reason::kBadDeltaTime:
      return "bad delta time";
    case Reason::kTruncatedCommand:
      return "MIDI command cut short";
    case Reason::kNoRunningStatus:
      return "data bytes without running status";
    case Reason::kUndefinedCommand:
      return "undefined MIDI command";
    case Reason::kUnterminatedSysex:
      return "unterminated System Exclusive segment";
    case Reason::kJournalOverrun:
      return "recovery journal longer than the packet";
  }
  // Reached only if reason holds a value outside the enumeration. With no default label, compilers
  // that check enum switches can warn when a new reason lacks a text.
  return "unknown fault";
}

}  // namespace quorvel
