#pragma once
// The MIDI system the engine runs on, as the console's banner names it: the ALSA
// sequencer, JACK with the name of its server, PipeWire's JACK, or CoreMIDI. Plain data
// and a pure function; probe_midi_system (rtmidi_backend.hpp) finds the facts.

#include <string>

namespace quorvel {

struct MidiSystemFacts {
  enum class Kind { kAlsaSequencer, kJack, kPipeWireJack, kCoreMidi };
  Kind kind = Kind::kJack;
  std::string jack_server;  // the server JACK clients open ("default" unless named)
  bool answering = true;    // whether a server answered the probe (JACK kinds only)
};

// "the ALSA sequencer", "JACK (server "studio")", "JACK (no server "default" is
// running)", "PipeWire's JACK", "PipeWire's JACK (not answering)", "CoreMIDI".
std::string midi_system_name(const MidiSystemFacts& facts);

}  // namespace quorvel
