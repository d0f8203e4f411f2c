#pragma once
// The console's status reports: the start-up banner, the configuration summary, the
// table of this machine's ports with their live state and peer flows, the list of every
// MIDI endpoint on the system and the two interface lists. Every line goes to the
// console through send_log as a Plain message; the reports read shared state and change
// nothing.
//
// Runs on the console's thread (the engine's main thread). The MIDI manager's read lock
// is taken only around each query of it, never while printing; the discovery queries
// return copies. The forms that take interface lines or machine facts print exactly what
// they are given, for tests; the others ask the machine (ifconfig, the host name).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

class QuorvelApp;

// What the banner shows about the machine it runs on.
struct HeaderFacts {
  std::string midi_system;                   // as midi_system_name() names it
  std::string host_name;                     // as other machines know it
  std::vector<std::string> interface_lines;  // "Interface: {} - IP: {}"
};

void print_header();
void print_header(const HeaderFacts& facts);

// Nothing at all while no configuration is loaded.
void show_config(const QuorvelApp& app);

// The configured ports in file order, then the ports only peers announce. Each port's
// interface is resolved as the application resolves it.
void show_quorvel_ports(const QuorvelApp& app);
// The same over the given interface lines.
void show_quorvel_ports(const QuorvelApp& app, const std::vector<std::string>& interface_lines);

// Every source and destination of the MIDI system; this program's own marked "APP".
void show_midi_ports(const QuorvelApp& app);

void show_network_ports();
void show_network_ports(const std::vector<std::string>& interface_lines);
// Only the interfaces that have an address.
void show_active_network_ports();
void show_active_network_ports(const std::vector<std::string>& interface_lines);

// `name` fitted to `width` characters: padded when it fits, else its first width - 5
// characters, "..", and its last 3.
std::string port_col(std::string_view name, std::size_t width);

// A peer's name for the flow column: unchanged up to 12 characters, else its first 9
// and "...".
std::string flow_peer_name(std::string_view name);

}  // namespace quorvel
