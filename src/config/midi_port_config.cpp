#include "config/midi_port_config.hpp"

#include "base/text.hpp"

namespace quorvel {

bool is_local_network(std::string_view network) {
  // ASCII only: a look-alike letter must not turn a network port into a local one.
  return network.size() == 5 && to_lower_ascii(network) == "local";
}

bool MidiPortConfig::is_local() const { return is_local_network(network); }

bool MidiPortConfig::is_steady() const { return to_lower_ascii(timing) == kTimingSteady; }

}  // namespace quorvel
