#pragma once
// EngineMachine: the whole engine on a simulated machine of its own, as a user runs it:
// the real quorvel binary as the background engine ("--daemon-internal", what "--daemon"
// and the user service start) inside an AvahiHost, from a "quorvel.ini" in a folder that
// is also its home (its console socket lies there, under ".quorvel"), with its log in
// "daemon.log" beside it. The engine reaches the JACK server this process chose
// (JACK_DEFAULT_SERVER).
//
// Every engine's JACK client is "Quorvel" (JACK renames the later ones), so an engine's
// JACK ports are the ones that appear while it starts: start one engine at a time.
//
// Destroying it asks the engine to end (SIGTERM: its ordered shutdown closes its JACK
// client) unless that was asked already, and waits a few seconds for it; the machine,
// when it goes, ends whatever is left. One thread drives an EngineMachine.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "harness/avahi_host.hpp"
#include "harness/network_lab.hpp"

namespace quorvel::testing_support {

// One port of an engine's configuration, with loopback off.
struct EnginePort {
  std::string name;
  std::string mode;  // "tx", "rx" or "bidir"
  std::string network = NetworkLab::kInterface;
  // Further "key = value" lines of the port's section, each ending in a newline.
  std::string more_keys;

  // A transmitting port is a JACK input (applications write into it), a receiving one a
  // JACK output (applications read from it); a bidirectional port is both.
  bool is_destination() const { return mode != "rx"; }
  bool is_source() const { return mode != "tx"; }
};

// The "quorvel.ini" of those ports.
std::string engine_config(std::span<const EnginePort> ports);

class EngineMachine {
 public:
  struct Start {
    std::string binary;          // the quorvel executable
    std::filesystem::path home;  // made when missing
    std::vector<EnginePort> ports;
    // The server's MIDI ports now, by full name: a fresh listing each call.
    std::function<std::vector<std::string>()> jack_ports;
    std::chrono::milliseconds patience{30'000};
    // Asked while waiting: true ends the wait with an error.
    std::function<bool()> give_up = [] { return false; };
  };

  // Starts the engine inside `host`, whose network namespace is `netns` (its `ip netns`
  // name), and waits until its JACK ports are there.
  static Result<std::unique_ptr<EngineMachine>> start(AvahiHost host, const std::string& netns,
                                                      Start start);

  EngineMachine(const EngineMachine&) = delete;
  EngineMachine& operator=(const EngineMachine&) = delete;
  ~EngineMachine();

  const std::string& name() const { return host_.hostname(); }
  // The engine's process id, as this machine numbers it.
  pid_t pid() const { return pid_; }
  // The full JACK name of port `port`: its destination, or a receiving port's source.
  const std::string& jack_port(std::string_view port) const;
  // The full JACK names of a port's two sides (a bidirectional port has both).
  const std::string& jack_destination(std::string_view port) const;
  const std::string& jack_source(std::string_view port) const;
  // Where its console listens.
  std::string console_socket() const;
  // The last lines of its daemon log, each on a line of its own after four spaces.
  std::string log_tail(std::size_t lines) const;
  // The first line of its daemon log that contains `text`, waiting for it up to `wait`;
  // nullopt when none came.
  std::optional<std::string> wait_for_log_line(std::string_view text,
                                               std::chrono::milliseconds wait) const;

  // Asks the engine to end, without waiting: several machines can end side by side.
  void request_stop();

 private:
  EngineMachine(AvahiHost host, std::filesystem::path home)
      : host_(std::move(host)), home_(std::move(home)) {}

  // True once every port has appeared among `now` since `before`.
  bool find_ports(const std::vector<std::string>& before, const std::vector<std::string>& now,
                  std::span<const EnginePort> ports);

  AvahiHost host_;
  std::filesystem::path home_;
  pid_t pid_ = -1;
  bool stop_requested_ = false;
  std::map<std::string, std::string, std::less<>> destinations_;
  std::map<std::string, std::string, std::less<>> sources_;
};

}  // namespace quorvel::testing_support
