#pragma once
// Submitting one entered line, by the same rules in the foreground and the daemon loop:
// a blank line is ignored; anything else is echoed as a Command line; "quit" and "exit"
// end the loop and "clear" is the loop's own business; every other line goes to the
// command handler, whose error becomes an "Error: …" line, and an empty line follows.

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel {

// Runs one console command (the line as received, untrimmed).
using LineHandler = std::function<Status(const std::string& line)>;

enum class Submitted {
  kIgnored,  // blank
  kHandled,  // echoed and run (or its error shown)
  kClear,    // echoed; the loop clears its own view, if it has one
  kQuit,     // echoed; the loop ends and the engine shuts down
};

// Whether the echo shows the line as typed (foreground) or trimmed (daemon).
enum class Echo { kAsTyped, kTrimmed };

Submitted submit_line(const std::string& line, Echo echo, const LineHandler& handle);

}  // namespace quorvel
