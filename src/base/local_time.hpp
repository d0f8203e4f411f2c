#pragma once
// Local wall-clock time stamps as the console shows them.

#include <chrono>
#include <string>

namespace quorvel {

// "HH:MM:SS", 24-hour clock: the daemon log's time stamp.
std::string local_time_hms(std::chrono::system_clock::time_point when);

// "HH:MM:SS.mmm": the MIDI monitor's and the latency test's time stamp.
std::string local_time_hms_millis(std::chrono::system_clock::time_point when);

// Appends the same "HH:MM:SS.mmm" to `out` without building a text of its own (the
// MIDI monitor stamps every message on a forwarding thread).
void append_local_time_hms_millis(std::string& out, std::chrono::system_clock::time_point when);

}  // namespace quorvel
