#pragma once
// PipeWireGraph: a private PipeWire graph on a simulated machine (an AvahiHost), for
// tests of JACK clients on PipeWire's JACK library, as current Linux desktops run them.
//
// What PipeWire needs here, learnt on Debian 12 (pipewire 0.3.65): no sound card, no
// session manager (WirePlumber) and no configuration of its own. "pipewire" runs with
// the packaged configuration, whose dummy driver ("Dummy-Driver") drives the graph when
// no device does. A JACK client's node is "node.always-process", so the graph runs it
// on that driver at once ("running" as soon as it is active, with no session manager
// to assign a driver and no link needed); MIDI flows once two ports are linked with
// pw-link. The daemon asks for a session bus, finds none, says so in its log and goes
// on. Its socket, "pipewire-0", is made in XDG_RUNTIME_DIR, which the graph has to
// itself (mode 700): clients of this graph find no other, and no other client finds it.
//
// JACK clients run on the graph through pw-jack, which puts PipeWire's libjack first
// in the library path of that one program; the machine's libjack stays jackd's.
// JACK_DEFAULT_SERVER is removed from their environment: it names a jackd server.
//
// The graph is stopped (SIGTERM, later SIGKILL) when it is destroyed; destroy it
// before its host. Its log (of every daemon it started) is "pipewire.log" in the runtime
// directory.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "harness/avahi_host.hpp"

namespace quorvel::testing_support {

class PipeWireGraph {
 public:
  // Empty when PipeWire and its JACK library are installed; else what is missing.
  static std::string missing_programs();

  // Starts "pipewire" inside `host` with `runtime_directory` (made here, mode 700) as
  // its XDG_RUNTIME_DIR, and waits for its socket.
  static Result<PipeWireGraph> start(AvahiHost& host, std::filesystem::path runtime_directory);

  PipeWireGraph(PipeWireGraph&& other) noexcept;
  PipeWireGraph& operator=(PipeWireGraph&&) = delete;
  PipeWireGraph(const PipeWireGraph&) = delete;
  PipeWireGraph& operator=(const PipeWireGraph&) = delete;
  ~PipeWireGraph();

  // The arguments of `env` that run `command` as a JACK client of this graph:
  // host.start_process("env", graph.jack_client(...)).
  std::vector<std::string> jack_client(const std::vector<std::string>& command) const;

  // The names ("client:port") of the graph's output ports (what clients read from) or
  // of its input ports (what clients write into), as pw-link lists them.
  Result<std::vector<std::string>> ports(bool outputs) const;
  // Links an output port to an input port, and waits until the link carries data.
  Status link(const std::string& output, const std::string& input) const;
  // The graph's links, as "pw-link -l" lists them.
  Result<std::string> links() const;

  // Ends the daemon (SIGTERM, as a user's service manager stops it), and with it the
  // graph: its clients lose their server.
  void stop();
  // Stops the daemon if it runs and starts a new one on the same runtime directory.
  Status restart();

  std::string log() const;

 private:
  PipeWireGraph(AvahiHost& host, std::filesystem::path runtime_directory)
      : host_(&host), runtime_directory_(std::move(runtime_directory)) {}

  // Starts the daemon and waits for its socket.
  Status launch();

  Result<CapturedRun> run_tool(const std::vector<std::string>& command) const;

  AvahiHost* host_;
  std::filesystem::path runtime_directory_;
  std::optional<HostProcess> daemon_;
};

}  // namespace quorvel::testing_support
