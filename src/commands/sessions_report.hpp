#pragma once
// "show sessions": each Network MIDI session this engine offers, with its address and
// its control and data ports; under it one row per participant (its name, address and
// ports, the latency its clock synchronisation measured, the packets received from it and
// the ones lost on the way) and the invitations the session makes, with their state.
//
// Runs on the console's thread (the engine's main thread, which alone reads the list of
// open sessions). Each session's state is the latest snapshot its report holds, read once.

#include <span>
#include <string>
#include <vector>

#include "app/open_ports.hpp"

namespace quorvel {

class QuorvelApp;

// The report's lines, the sessions in the order their ports opened.
std::vector<std::string> sessions_report_lines(std::span<const OpenSession> sessions);

void show_sessions(const QuorvelApp& app);

}  // namespace quorvel
