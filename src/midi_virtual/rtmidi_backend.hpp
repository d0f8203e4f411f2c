#pragma once
// The real MIDI system behind MidiBackend: through RtMidi the ALSA sequencer when
// /dev/snd/seq can be opened, else JACK through JackBackend (on Linux); CoreMIDI on
// macOS. The system is chosen once, when the backend is made; nothing is opened until a
// client is created.
// Thread contract: as MidiBackend (every operation from any thread).

#include <memory>

#include "midi_virtual/midi_backend.hpp"
#include "midi_virtual/midi_system_name.hpp"

namespace quorvel {

std::shared_ptr<MidiBackend> make_rtmidi_backend();

// The system make_rtmidi_backend would choose now, and what it finds there: a JACK
// server is probed with a client that opens and closes at once.
MidiSystemFacts probe_midi_system();

// JACK, whatever else the machine has: for programs and tests that bring their own
// JACK server and must not land on the ALSA sequencer of a desktop.
std::shared_ptr<MidiBackend> make_jack_midi_backend();

}  // namespace quorvel
