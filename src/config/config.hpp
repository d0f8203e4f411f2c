#pragma once
// Config: the parsed "quorvel.ini", its ports in file order and its startup commands,
// with the per-port defaults and the consistency check. A plain value that may be
// copied whole; loading touches nothing shared except writing the rejected-section
// lines to standard error.

#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "config/midi_port_config.hpp"
#include "config/port_map.hpp"

namespace quorvel {

// The keys of one section, lower-cased, with their values; a repeated key keeps the
// last value.
using KeyTable = std::unordered_map<std::string, std::string>;

class ConfigLoadResult;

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

// Why a configuration file could not be read.
struct ConfigReadError {
  bool file_missing = false;  // the path names nothing (a dangling link included)
  Error error;
};

// A loaded Config, or why the file could not be read. Only a file that does not exist
// may be replaced by the sample; one that exists but cannot be read (no permission, not
// UTF-8, a directory) must be left alone, so the two are told apart here, not by text.
class [[nodiscard]] ConfigLoadResult {
 public:
  ConfigLoadResult(Config config) : state_(std::move(config)) {}  // NOLINT: implicit by design
  ConfigLoadResult(ConfigReadError error) : state_(std::move(error)) {}  // NOLINT

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  Config& value() & { return std::get<0>(state_); }
  const Config& value() const& { return std::get<0>(state_); }
  Config&& value() && { return std::get<0>(std::move(state_)); }
  Config& operator*() & { return value(); }
  const Config& operator*() const& { return value(); }
  Config* operator->() { return &value(); }
  const Config* operator->() const { return &value(); }

  // Only when !has_value().
  const Error& error() const { return std::get<1>(state_).error; }
  bool file_missing() const { return !has_value() && std::get<1>(state_).file_missing; }

 private:
  std::variant<Config, ConfigReadError> state_;
};

}  // namespace quorvel
