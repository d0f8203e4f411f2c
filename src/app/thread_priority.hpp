#pragma once
// Lifts the calling thread into the class the MIDI path runs at: on Linux a modest
// real-time priority (SCHED_FIFO) where the process may take one, otherwise the normal
// class, silently; on macOS the user-interactive quality of service.

namespace quorvel {

void raise_to_interactive_priority();

}  // namespace quorvel
