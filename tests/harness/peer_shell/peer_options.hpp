#pragma once
// The command line of a peer process (peer_shell.hpp): which MIDI system it runs on and
// which ports it opens, either one by one or from a configuration file. Pure: text in,
// options or an error out.
//
//   --backend jack|memory   "jack" is the real backend (it must find a JACK server,
//                           chosen by JACK_DEFAULT_SERVER); "memory" the in-process one,
//                           which the peer plays itself ("send", "play")
//   --address IPV4          the interface address of every network port
//   --port NAME:MODE:LOOPBACK:NETWORK   one port; repeat for more, opened in that order.
//                           MODE tx, rx, bidir or off (any case); LOOPBACK on or off;
//                           NETWORK "local" (any case) for a same-machine port, anything
//                           else (say "net") for a port on --address. NAME may itself
//                           hold ':' (the last three fields are split off).
//   --config FILE           instead of --port: the engine's whole start-up sequence on
//                           this configuration file (ports, discovery, startup commands)
//   --timing steady|immediate   the timing of every network port given by --port
//                           (default immediate)
//   --monitor on|off        the MIDI monitor (default off)
//   --filter CLASS          hide monitor lines of pc, realtime, short or sysex; repeatable
//   --log all|quiet         all (default): every console line of the engine on standard
//                           output; quiet: the first few on standard error, then a count
//                           (for peers whose replies must stand alone on standard output)

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvel::testing_support {

struct PeerPortSpec {
  std::string name;
  std::string mode;  // as written; parsed by the engine's own parser
  bool loopback = false;
  bool local = false;

  bool operator==(const PeerPortSpec&) const = default;
};

enum class PeerBackend { kJack, kMemory };
enum class PeerLog { kAll, kQuiet };

struct PeerOptions {
  PeerBackend backend = PeerBackend::kMemory;
  std::string address;
  std::vector<PeerPortSpec> ports;
  std::string config_file;
  std::string timing;  // of every --port network port; empty: not set
  bool monitor = false;
  std::vector<std::string> filters;
  PeerLog log = PeerLog::kAll;
};

inline constexpr std::string_view kPeerUsage =
    "--backend jack|memory [--address IPV4] (--port NAME:MODE:LOOPBACK:NETWORK... | --config "
    "FILE) [--timing steady|immediate] [--monitor on|off] [--filter CLASS]... [--log all|quiet]";

Result<PeerOptions> parse_peer_options(std::span<const char* const> arguments);

}  // namespace quorvel::testing_support
