/*
 * Formats ports and session settings for GoogleTest, which finds these PrintTo overloads by
 * argument-dependent lookup; they must therefore stay in the namespace of the types they print.
 * The printer for whole settings calls the other overloads for its list elements.
 */
#pragma once
// GoogleTest printers for the configuration values, so a failed comparison shows text.

#include <ostream>

#include "config/midi_port_config.hpp"
#include "config/session_settings.hpp"

namespace quorvel {

// Quotes each value, so that an empty string or a trailing space can be seen.
inline void PrintTo(const MidiPortConfig& port, std::ostream* out) {
  *out << "{mode \"" << port.mode << "\", loopback \"" << port.loopback << "\", network \""
       << port.network << "\", timing \"" << port.timing << "\", session \"" << port.session
       << "\", session_port \"" << port.session_port << "\", session_connect \""
       << port.session_connect << "\", session_allow \"" << port.session_allow << "\"}";
}

inline void PrintTo(const SessionInvitee& invitee, std::ostream* out) {
  *out << invitee.host << ":" << invitee.port;
}

// The prefix is converted to int because an 8-bit integer would stream as a character.
inline void PrintTo(const Ipv4Network& network, std::ostream* out) {
  *out << (network.address >> 24U) << "." << ((network.address >> 16U) & 0xFFU) << "."
       << ((network.address >> 8U) & 0xFFU) << "." << (network.address & 0xFFU) << "/"
       << int{network.prefix_length};
}

inline void PrintTo(const SessionSettings& settings, std::ostream* out) {
  *out << "{control port ";
  if (settings.control_port) {
    *out << *settings.control_port;
  } else {
    *out << "(search)";
  }
  *out << ", invitees";
  for (const SessionInvitee& invitee : settings.invitees) {
    *out << " ";
    PrintTo(invitee, out);
  }
  *out << ", allowed";
  for (const Ipv4Network& network : settings.allowed) {
    *out << " ";
    PrintTo(network, out);
  }
  *out << "}";
}

}  // namespace quorvel
