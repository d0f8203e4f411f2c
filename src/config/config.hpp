#pragma once
// Config: the parsed "quorvel.ini", its ports in file order and its startup commands,
// with the per-port defaults and the consistency check. A plain value that may be
// copied whole; loading touches nothing shared except writing the rejected-section
// lines to standard error.

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "config/midi_port_config.hpp"
#include "config/port_map.hpp"

namespace quorvel {

// The keys of one section, lower-cased, with their values; a repeated key keeps the
// last value.
using KeyTable = std::unordered_map<std::string, std::string>;

// Why a configuration file could not be read. Only a file that does not exist may be
// replaced by the sample; one that exists but cannot be read (no permission, not UTF-8, a
// directory) must be left alone, so the two are told apart here, not by text.
struct ConfigReadError {
  std::string text;
  bool file_missing = false;  // the path names nothing (a dangling link included)
};

struct Config;
using ConfigLoadResult = Result<Config, ConfigReadError>;

struct Config {
  PortMap ports;
  std::vector<std::string> startup_commands;  // trimmed, case kept, in file order

  // Reads the file whole and parses it. Fails only when the file cannot be read as
  // UTF-8 text; the result tells a missing file apart from one that exists but cannot
  // be read. Each rejected port section is reported on standard error and skipped.
  static ConfigLoadResult load_from_file(const std::string& path);

  // One port from the key table of its section: "Missing network" or "Missing mode"
  // when a required key is absent.
  static Result<MidiPortConfig> create_midi_port_config(const KeyTable& keys);

  // The consistency messages in port order; empty when the configuration may be used.
  std::vector<std::string> validate() const;

  bool operator==(const Config&) const = default;
};

}  // namespace quorvel
