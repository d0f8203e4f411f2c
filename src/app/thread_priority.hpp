#pragma once
// Lifts the calling thread into the class the MIDI data path runs at: on Linux the
// real-time priority of midi_virtual/realtime_priority.hpp, below any JACK client's
// callback; on macOS the user-interactive quality of service.

namespace quorvel {

void raise_to_interactive_priority();

}  // namespace quorvel
