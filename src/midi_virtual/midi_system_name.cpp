#include "midi_virtual/midi_system_name.hpp"

namespace quorvel {

std::string midi_system_name(const MidiSystemFacts& facts) {
  using Kind = MidiSystemFacts::Kind;
  switch (facts.kind) {
    case Kind::kAlsaSequencer:
      return "the ALSA sequencer";
    case Kind::kJack:
      // In JACK's own words when no server answers, so the port errors that follow read
      // the same.
      return facts.answering ? "JACK (server \"" + facts.jack_server + "\")"
                             : "JACK (no server \"" + facts.jack_server + "\" is running)";
    case Kind::kPipeWireJack:
      return facts.answering ? "PipeWire's JACK" : "PipeWire's JACK (not answering)";
    case Kind::kCoreMidi:
      return "CoreMIDI";
  }
  return "MIDI";
}

}  // namespace quorvel
