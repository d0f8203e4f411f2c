#pragma once
// Where the MIDI data path's threads sit among the real-time threads of an audio graph:
// prompt for MIDI without ever delaying the graph.
//   - JACK clients with real-time process callbacks at priority P (what libjack reports
//     for this process's client): SCHED_FIFO P - 1, just below every client's callback,
//     a DAW's included; the normal class when P - 1 would not be a real-time priority;
//   - JACK clients at normal priority (a server without real-time scheduling): the normal
//     class, since any real-time thread would preempt the whole graph;
//   - no JACK client (the ALSA sequencer, or none yet): SCHED_FIFO 1, the lowest real-time
//     priority: above normal threads, below any real-time audio thread of the machine.
// The threads that follow this rule: the JACK backend's delivery thread and the engine's
// forwarding, echo and receive threads.

#include <optional>

namespace quorvel {

// The SCHED_FIFO priority for the data path given the JACK callbacks' priority (nullopt:
// no JACK client); nullopt means the normal class.
std::optional<int> data_path_realtime_priority(std::optional<int> jack_callback_priority);

// Moves the calling thread to SCHED_FIFO `priority`, or leaves it in its class for
// nullopt. Without the right to (no CAP_SYS_NICE, no rtprio limit) the thread silently
// stays where it is.
void run_this_thread_at(std::optional<int> realtime_priority);

}  // namespace quorvel
