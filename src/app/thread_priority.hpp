#pragma once
// Lifts the calling thread into the class the MIDI data path runs at. On Linux that is
// chosen so that MIDI stays prompt without ever delaying an audio graph:
//   - JACK clients with real-time process callbacks at priority P (what libjack reports
//     for this process's client): SCHED_FIFO P - 1, just below every client's callback,
//     a DAW's included; the normal class when P - 1 would not be a real-time priority;
//   - JACK clients at normal priority (a server without real-time scheduling): the normal
//     class, since any real-time thread would preempt the whole graph;
//   - no JACK client (the ALSA sequencer, or none yet): SCHED_FIFO 1, the lowest real-time
//     priority: above normal threads, below any real-time audio thread of the machine.
// Without the right to real-time scheduling the thread silently stays normal. On macOS:
// the user-interactive quality of service.

#include <optional>

namespace quorvel {

// The SCHED_FIFO priority for the data path given the JACK callbacks' priority (nullopt:
// no JACK client); nullopt means the normal class.
std::optional<int> data_path_realtime_priority(std::optional<int> jack_callback_priority);

void raise_to_interactive_priority();

}  // namespace quorvel
