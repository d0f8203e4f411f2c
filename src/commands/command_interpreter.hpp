#pragma once
// The console's command interpreter: one typed line becomes an action on the running
// application and a few console lines. Every command, its help line and its handler
// are one row of one table, so "help" always lists what runs.
//
// Runs on the engine's main thread, one line at a time. It changes only the
// application's shared settings (atomics, the locked filter set) and never fails: every
// problem is a console message. "test" blocks the caller for the 2-second window.

#include <string_view>

#include "commands/latency_test.hpp"

namespace quorvel {

class QuorvelApp;

// The line is trimmed (Unicode white space), lower-cased in full and split at runs of
// white space; the words select a command, their number included. A line that matches
// nothing gets the unknown-command message with the trimmed line as typed.
void process_command(QuorvelApp& app, std::string_view line);

// The same, with the latency test's clock given (tests shorten its window).
void process_command(QuorvelApp& app, std::string_view line, const LatencyClock& latency_clock);

}  // namespace quorvel
