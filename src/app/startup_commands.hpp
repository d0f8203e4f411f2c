#pragma once
// The startup commands of the configuration file: a small interpreter that knows only
// the discovery, filter and MIDI-monitor commands and returns the one message each
// produces (never coloured) for the start-up sequence to log.
//
// Runs on the engine's main thread; the settings it changes are shared with the
// forwarding threads through their atomics and the filter set's lock.

#include <string>
#include <string_view>

#include "app/monitor_settings.hpp"

namespace quorvel {

// Words are compared lower-cased, each on its own; words beyond those a command needs
// are ignored.
std::string execute_startup_command(MonitorSettings& settings, std::string_view line);

}  // namespace quorvel
