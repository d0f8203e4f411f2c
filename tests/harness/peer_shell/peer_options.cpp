/*
 * Turns the peer program's command line into a PeerOptions value, or into an Error that says which
 * argument is wrong. parse_peer_options() walks the arguments as flag and value pairs and hands
 * each pair to take_flag(), which checks the value and stores it. Rules that involve several flags
 * are checked only after the last pair, so the flags may come in any order.
 */
#include "harness/peer_shell/peer_options.hpp"

#include <utility>

#include "base/text.hpp"
#include "midi_format/message_class.hpp"

namespace quorvel::testing_support {
namespace {

Result<bool> parse_on_off(std::string_view text) {
  if (text == "on") {
    return true;
  }
  if (text == "off") {
    return false;
  }
  return Error{"expected on or off, not " + std::string(text)};
}

// NAME:MODE:LOOPBACK:NETWORK, split from the right so that NAME may hold ':'.
Result<PeerPortSpec> parse_port(std::string_view spec) {
  std::string_view fields[4];
  std::string_view rest = spec;
  // Fills fields 3, 2 and 1 from the end and leaves the rest as the name: "a:b:m:on:local" gives
  // "local", "on", "m" and then "a:b".
  for (int i = 3; i > 0; --i) {
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
      return Error{"port " + std::string(spec) + ": expected NAME:MODE:LOOPBACK:NETWORK"};
    }
    fields[i] = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
  }
  fields[0] = rest;
  auto loopback = parse_on_off(fields[2]);
  if (fields[0].empty() || !loopback) {
    return Error{"port " + std::string(spec) + ": expected NAME:MODE:on|off:NETWORK"};
  }
  // The mode is passed on unchecked. Any network field other than "local", in whatever letter
  // case, makes a network port, which parse_peer_options() lets through only with an address.
  return PeerPortSpec{.name = std::string(fields[0]),
                      .mode = std::string(fields[1]),
                      .loopback = *loopback,
                      .local = to_lower_ascii(fields[3]) == "local"};
}

// Takes one flag and its value into `options`.
Status take_flag(std::string_view flag, std::string_view value, PeerOptions& options) {
  if (flag == "--backend") {
    if (value != "jack" && value != "memory") {
      return Error{"--backend must be jack or memory"};
    }
    options.backend = value == "jack" ? PeerBackend::kJack : PeerBackend::kMemory;
  } else if (flag == "--address") {
    options.address = value;
  } else if (flag == "--config") {
    options.config_file = value;
  } else if (flag == "--log") {
    if (value != "all" && value != "quiet") {
      return Error{"--log must be all or quiet"};
    }
    options.log = value == "all" ? PeerLog::kAll : PeerLog::kQuiet;
  } else if (flag == "--timing") {
    if (value != "steady" && value != "immediate") {
      return Error{"--timing must be steady or immediate"};
    }
    options.timing = value;
  } else if (flag == "--monitor") {
    auto on = parse_on_off(value);
    if (!on) {
      return on.error();
    }
    options.monitor = *on;
  } else if (flag == "--filter") {
    if (!midi_format::is_message_class(value)) {
      return Error{"unknown filter class " + std::string(value)};
    }
    options.filters.emplace_back(value);
  } else if (flag == "--port") {
    auto port = parse_port(value);
    if (!port) {
      return port.error();
    }
    options.ports.push_back(std::move(*port));
  } else {
    return Error{"unknown argument " + std::string(flag)};
  }
  return {};
}

}  // namespace

Result<PeerOptions> parse_peer_options(std::span<const char* const> arguments) {
  PeerOptions options;
  // Tracked apart from `options`, whose backend field alone cannot tell a chosen value from an
  // initial one.
  bool backend_given = false;
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    const std::string_view flag = arguments[i];
    // With an odd count the last flag has no partner; this check keeps arguments[i + 1] within the
    // span.
    if (i + 1 == arguments.size()) {
      return Error{std::string(flag) + " needs a value"};
    }
    if (Status taken = take_flag(flag, arguments[i + 1], options); !taken) {
      return taken.error();
    }
    backend_given = backend_given || flag == "--backend";
  }
  if (!backend_given) {
    return Error{"--backend must be jack or memory"};
  }
  // Equal means both are missing or both are given, and either case is refused; exactly one source
  // of ports passes.
  if (options.ports.empty() == options.config_file.empty()) {
    return Error{"either --port or --config, not both"};
  }
  for (const PeerPortSpec& port : options.ports) {
    if (!port.local && options.address.empty()) {
      return Error{"network port " + port.name + " needs --address"};
    }
  }
  return options;
}

}  // namespace quorvel::testing_support
