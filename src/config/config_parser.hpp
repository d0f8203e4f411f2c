#pragma once
// The "quorvel.ini" grammar as a pure function: text in, the Config and the lines that
// report rejected port sections out. No I/O, no shared state; any bytes are accepted
// (the file reader has already refused text that is not UTF-8).

#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace quorvel {

struct ParsedConfig {
  Config config;
  // One standard-error line per rejected port section, line feed included:
  // "⚠️  Failed to parse port '<name>': <reason>\n".
  std::vector<std::string> rejected_sections;
};

ParsedConfig parse_config(std::string_view text);

}  // namespace quorvel
