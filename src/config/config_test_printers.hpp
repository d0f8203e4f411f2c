#pragma once
// GoogleTest printers for the configuration values, so a failed comparison shows text.

#include <ostream>

#include "config/midi_port_config.hpp"

namespace quorvel {

inline void PrintTo(const MidiPortConfig& port, std::ostream* out) {
  *out << "{mode \"" << port.mode << "\", loopback \"" << port.loopback << "\", network \""
       << port.network << "\", timing \"" << port.timing << "\"}";
}

}  // namespace quorvel
