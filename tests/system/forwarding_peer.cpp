// forwarding_peer: one machine's engine, reduced to its MIDI data path, for system tests
// and benchmarks. It opens the ports given on its command line with the engine's own
// start-up rules (QuorvelApp::open_port: virtual device, shared receive socket, one
// transport per network port, the port's threads) and starts the engine's receive
// dispatcher; no configuration file, console or discovery is involved. Run it
// inside a simulated machine: `ip netns exec NS forwarding_peer ...`.
//
// Arguments:
//   --backend jack|memory   the MIDI system: "jack" is the real backend (it must find a
//                           JACK server, chosen by JACK_DEFAULT_SERVER), "memory" the
//                           in-process one, driven through the "send" command below
//   --address IPV4          the interface address of every network port (needed when
//                           there is one)
//   --port NAME:MODE:LOOPBACK:NETWORK   one port; repeat for more, opened in that order.
//                           MODE tx, rx, bidir or off (any case); LOOPBACK on or off;
//                           NETWORK "local" (any case) for a same-machine port, anything
//                           else (say "net") for a port on --address. NAME may itself
//                           hold ':' (the last three fields are split off).
//   --monitor on|off        the MIDI monitor (default off)
//   --filter CLASS          hide monitor lines of pc, realtime, short or sysex; repeatable
// Example: --backend jack --address 10.77.0.1 --port midi_sync:tx:off:net --monitor on
//
// Standard output, one line each, written whole:
//   every console line of the engine as it is logged (monitor lines with their colours);
//   "ready" once every port is open and every thread runs;
//   with the memory backend, "emitted NAME: 90 3C 64" for each message a port's source
//   emits (what an application listening to the port would receive);
//   "error: ..." when start-up fails, then exit status 1 (bad arguments: usage, status 2).
// Standard input, one command a line:
//   quit              close the ports as a reload does (dispatcher stopped, devices
//                     gone), then wait for "UDP dispatcher stopped" and each forwarding
//                     thread's "MIDI forwarding stopped for ..." line, in any order;
//                     exit 0 (1 when a thread does not end); the end of input does the same
//   send NAME: HEX..  memory backend: an application sends these bytes into port NAME
//   anything else     the engine's startup-command interpreter ("midi monitor on",
//                     "filter realtime", "filter off", ...), which answers with one line
//
// Threads: the main thread sets up and then reads commands; one thread prints the log
// channel; the engine's threads are started detached, as the engine starts them.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/detached_thread.hpp"
#include "app/quorvel_app.hpp"
#include "base/channel.hpp"
#include "base/mutex.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "console_log/console_log.hpp"
#include "harness/hex_bytes.hpp"
#include "midi_format/message_class.hpp"
#include "midi_virtual/memory_backend.hpp"
#include "midi_virtual/rtmidi_backend.hpp"
#include "transport/transport_manager.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::hex_bytes;
using testing_support::parse_hex_bytes;

constexpr std::string_view kUsage =
    "usage: forwarding_peer --backend jack|memory [--address IPV4] [--monitor on|off]\n"
    "                       [--filter CLASS]... --port NAME:MODE:LOOPBACK:NETWORK...\n";
constexpr std::string_view kDispatcherStopped = "UDP dispatcher stopped";
constexpr std::string_view kForwardingStopped = "MIDI forwarding stopped for ";
// Generous: the dispatcher notices its flag within one receive time-out (50 ms), but a
// sanitizer build on a busy machine is slow.
constexpr auto kShutdownWait = 30s;

struct PortSpec {
  std::string name;
  std::string mode;  // as written; parsed by the engine's own parser
  bool loopback = false;
  bool local = false;
};

struct PeerOptions {
  std::string backend;
  std::string address;
  bool monitor = false;
  std::vector<std::string> filters;
  std::vector<PortSpec> ports;
};

// One whole line on standard output. Several threads print, and a line must reach a
// reading test in one piece and at once, so it goes out in one write, unbuffered.
void print_line(std::string_view text) {
  static Mutex mutex;  // nothing to tear down at exit, where detached threads may still print
  std::string line(text);
  line.push_back('\n');
  MutexLock lock(mutex);
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;  // the reader is gone
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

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
Result<PortSpec> parse_port(std::string_view spec) {
  std::string_view fields[4];
  std::string_view rest = spec;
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
  return PortSpec{.name = std::string(fields[0]),
                  .mode = std::string(fields[1]),
                  .loopback = *loopback,
                  .local = to_lower_ascii(fields[3]) == "local"};
}

Result<PeerOptions> parse_options(std::span<char*> arguments) {
  PeerOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view flag = arguments[i];
    if (i + 1 == arguments.size()) {
      return Error{std::string(flag) + " needs a value"};
    }
    const std::string_view value = arguments[++i];
    if (flag == "--backend") {
      options.backend = value;
    } else if (flag == "--address") {
      options.address = value;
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
  }
  if (options.backend != "jack" && options.backend != "memory") {
    return Error{"--backend must be jack or memory"};
  }
  if (options.ports.empty()) {
    return Error{"no --port given"};
  }
  for (const PortSpec& port : options.ports) {
    if (!port.local && options.address.empty()) {
      return Error{"network port " + port.name + " needs --address"};
    }
  }
  return options;
}

// The last lines of the threads' lives, which the shutdown waits for.
bool is_farewell(std::string_view line) {
  return line == kDispatcherStopped || line.starts_with(kForwardingStopped);
}

// Prints the log channel until the process ends, and passes the threads' farewells on.
void print_console(LogReceiver log, Sender<std::string> farewells) {
  while (auto message = log.recv()) {
    print_line(message->text);
    if (is_farewell(message->text)) {
      (void)farewells.send(message->text);
    }
  }
}

// Stands in for an application listening to a port's source on the in-memory system.
void print_emissions(Receiver<MidiBytes> emitted, const std::string& port_name) {
  while (auto message = emitted.recv()) {
    print_line("emitted " + port_name + ": " + hex_bytes(*message));
  }
}

class ForwardingPeer {
 public:
  ForwardingPeer(PeerOptions options, std::shared_ptr<MidiBackend> backend,
                 std::shared_ptr<MemoryBackend> memory)
      : options_(std::move(options)), memory_(std::move(memory)), app_(std::move(backend)) {
    app_.monitor.monitor_enabled->store(options_.monitor);
    for (const std::string& filter : options_.filters) {
      app_.monitor.active_filters->insert(filter);
    }
  }

  // Opens every port in order and starts the threads; any failure ends the set-up.
  Status open() {
    for (const PortSpec& port : options_.ports) {
      if (memory_) {
        // Listening before the port exists: nothing it emits is missed.
        if (auto started = start_detached_thread(
                [emitted = memory_->listen(port.name), name = port.name]() mutable {
                  print_emissions(std::move(emitted), name);
                });
            !started) {
          return started;
        }
      }
      if (Status opened = open_port(port); !opened) {
        return Error{"port " + port.name + ": " + opened.error().text};
      }
    }
    // One dispatcher for the whole configuration, when there is a transport to receive
    // with.
    dispatcher_running_ = !app_.transports().empty();
    return app_.start_dispatcher(std::move(dispatcher_));
  }

  // Reads commands until "quit" or the end of input.
  void serve_commands() {
    for (std::string line; std::getline(std::cin, line);) {
      const std::string_view command = trim(line);
      if (command == "quit") {
        return;
      }
      if (command.starts_with("send ")) {
        send_as_application(command.substr(5));
      } else if (!command.empty()) {
        print_line(app_.execute_startup_command(command));
      }
    }
  }

  // The engine's shutdown of its data path: the dispatcher is told to stop and the MIDI
  // manager is let go of, which closes the device channels and so ends the forwarding
  // and echo threads. Returns the exit status.
  int quit(Receiver<std::string>& farewells) {
    app_.close_ports();
    // The threads say farewell in whatever order they end.
    std::set<std::string> expected;
    if (dispatcher_running_) {
      expected.emplace(kDispatcherStopped);
    }
    for (const std::string& port : forwarded_ports_) {
      expected.insert(std::string(kForwardingStopped) + port +
                      " \u2014 port may no longer transmit");
    }
    const auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
    while (!expected.empty() && std::chrono::steady_clock::now() < deadline) {
      if (auto line = farewells.recv_for(deadline - std::chrono::steady_clock::now())) {
        expected.erase(*line);
      }
    }
    for (const std::string& missing : expected) {
      print_line("error: no farewell line \"" + missing + "\"");
    }
    return expected.empty() ? 0 : 1;
  }

 private:
  // Opens the port by the engine's rules; an error when it did not come up as asked.
  Status open_port(const PortSpec& port) {
    const MidiPortConfig config{.mode = port.local ? "" : port.mode,
                                .loopback = port.local ? "" : (port.loopback ? "on" : "off"),
                                .network = port.local ? "local" : options_.address};
    auto opened = app_.open_port(port.name, config, dispatcher_);
    if (!opened) {
      return opened.error();
    }
    const auto mode = DeviceMode::from_str(port.mode);
    switch (opened->kind) {
      case PortOutcome::Kind::kLocal:
        return expect_device(port.name);
      case PortOutcome::Kind::kOpened:
        if (mode && *mode != DeviceMode::RX) {
          forwarded_ports_.push_back(port.name);
        }
        return expect_device(port.name);
      case PortOutcome::Kind::kSkipped:
        // A disabled port gets nothing, as asked; any other skip is not what was asked.
        return mode && *mode == DeviceMode::OFF ? Status{} : Status{Error{opened->reason}};
      case PortOutcome::Kind::kDegraded:
        return Error{"no network: the port runs loopback-only"};
      case PortOutcome::Kind::kFailed:
        return Error{opened->reason};
    }
    return {};
  }

  Status expect_device(const std::string& name) const {
    if (app_.midi_manager()->read()->get_device_status(name) != kDeviceActive) {
      return Error{"no device (see the lines above)"};
    }
    return {};
  }

  void send_as_application(std::string_view request) {
    const std::size_t colon = request.rfind(':');
    if (!memory_ || colon == std::string_view::npos) {
      print_line("error: send NAME: HEX... needs the memory backend");
      return;
    }
    const std::string name(request.substr(0, colon));
    auto bytes = parse_hex_bytes(request.substr(colon + 1));
    if (!bytes) {
      print_line("error: " + bytes.error().text);
    } else if (!memory_->deliver(name, *bytes)) {
      print_line("error: no destination " + name);
    }
  }

  const PeerOptions options_;
  const std::shared_ptr<MemoryBackend> memory_;  // null with the real backend
  QuorvelApp app_;
  DispatcherSetup dispatcher_;                // handed to the dispatcher when it starts
  std::vector<std::string> forwarded_ports_;  // one forwarding thread each
  bool dispatcher_running_ = false;
};

int run(std::span<char*> arguments) {
  auto options = parse_options(arguments);
  if (!options) {
    std::cerr << "forwarding_peer: " << options.error().text << "\n" << kUsage;
    return 2;
  }
  // A test that stops reading must not kill the peer halfway through its shutdown.
  ::signal(SIGPIPE, SIG_IGN);

  std::shared_ptr<MemoryBackend> memory;
  std::shared_ptr<MidiBackend> backend;
  if (options->backend == "memory") {
    memory = std::make_shared<MemoryBackend>("Memory");
    backend = memory;
  } else {
    backend = make_jack_midi_backend();
  }

  auto log = make_bounded_channel<LogMessage>(kLogChannelCapacity);
  set_log_tx(std::move(log.sender));
  auto farewells = make_unbounded_channel<std::string>();
  if (!start_detached_thread(
          [log = std::move(log.receiver), farewells = std::move(farewells.sender)]() mutable {
            print_console(std::move(log), std::move(farewells));
          })) {
    print_line("error: cannot start the console printer");
    return 1;
  }

  ForwardingPeer peer(std::move(*options), std::move(backend), std::move(memory));
  if (Status opened = peer.open(); !opened) {
    print_line("error: " + opened.error().text);
    return 1;
  }
  print_line("ready");
  peer.serve_commands();
  return peer.quit(farewells.receiver);
}

}  // namespace
}  // namespace quorvel

// A test peer that throws (memory exhausted) ends with the uncaught exception's report.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  return quorvel::run(std::span<char*>(argv + 1, static_cast<std::size_t>(argc - 1)));
}
