/*
 * Launches the real engine inside a simulated machine, learns which process and JACK ports are its
 * own, and ends it again. start() lists the ports before the launch, then polls until the process
 * is found and find_ports() has filled destinations_ and sources_, which the port lookups read.
 * The home folder holds the configuration and the log, and the console socket's path is derived
 * from it. Until the process is found pid_ stays -1, and stopping does nothing.
 */
#include "harness/engine_machine.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#include "harness/namespace_processes.hpp"
#include "harness/network_lab.hpp"
#include "ipc/socket_path.hpp"
#include "midi_virtual/jack_backend.hpp"

namespace quorvel::testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long an engine's ordered shutdown may take before its machine ends it.
constexpr auto kShutdownWait = 5s;
constexpr auto kLookAgain = 100ms;

// The engine's process, as this machine numbers it; -1 while there is none.
pid_t find_engine(const std::string& executable, const std::string& netns) {
  // The executable alone would not do, as several machines can run the same binary; the namespace
  // tells them apart.
  for (const pid_t pid : processes_in_namespace(netns)) {
    if (runs_program(pid, executable)) {
      return pid;
    }
  }
  return -1;
}

}  // namespace

std::string engine_config(std::span<const EnginePort> ports) {
  std::string text;
  for (const EnginePort& port : ports) {
    text += "[" + port.name + "]\nmode = " + port.mode +
            "\nloopback = off\nnetwork = " + port.network + "\n" + port.more_keys + "\n";
  }
  return text;
}

Result<std::unique_ptr<EngineMachine>> EngineMachine::start(AvahiHost host,
                                                            const std::string& netns, Start start) {
  std::error_code error;
  fs::create_directories(start.home, error);
  if (error) {
    return Error{"cannot make " + start.home.string() + ": " + error.message()};
  }
  // The temporary stream closes at the end of this statement, so the file is written out before
  // the engine is launched.
  std::ofstream(start.home / "quorvel.ini") << engine_config(start.ports);
  std::unique_ptr<EngineMachine> machine(new EngineMachine(std::move(host), start.home));
  // Must precede the launch: a port is taken as this engine's only if it is absent from this list.
  const std::vector<std::string> before = start.jack_ports();
  // Detached as the background launch does: the machine's process 1 adopts it.
  auto launched = machine->host_.run(
      "sh",
      {"-c", R"(cd "$1" && HOME="$1" exec "$2" --daemon-internal </dev/null >daemon.log 2>&1 &)",
       "sh", start.home.string(), start.binary});
  // The status is that of the shell, which leaves the engine in the background; an engine that
  // fails to run shows only in the loop below.
  if (!launched || launched->exit_status != 0) {
    return Error{machine->name() + ": cannot start the engine"};
  }
  const auto deadline = Clock::now() + start.patience;
  for (;;) {
    // Looked for until found, then kept: the destructor needs it to stop the engine, also when the
    // wait ends in an error.
    if (machine->pid_ < 0) {
      machine->pid_ = find_engine(start.binary, netns);
    }
    if (machine->pid_ > 0 && machine->find_ports(before, start.jack_ports(), start.ports)) {
      return machine;
    }
    if (start.give_up()) {
      return Error{"stopped"};
    }
    if (Clock::now() > deadline) {
      return Error{machine->name() +
                   ": the engine did not open its JACK ports; its log:" + machine->log_tail(20)};
    }
    std::this_thread::sleep_for(kLookAgain);
  }
}

EngineMachine::~EngineMachine() {
  if (pid_ <= 0) {
    return;
  }
  request_stop();
  // Its parent, the machine's process 1, reaps it.
  const fs::path process = "/proc/" + std::to_string(pid_);
  // An ended process keeps its /proc entry until it is reaped, so this waits for both. The host is
  // still up here, as members go after the destructor's body.
  const auto deadline = Clock::now() + kShutdownWait;
  std::error_code ignored;
  while (fs::exists(process, ignored) && Clock::now() < deadline) {
    std::this_thread::sleep_for(kLookAgain);
  }
  if (fs::exists(process, ignored)) {
    std::fprintf(stderr, "%s: the engine did not end within %lld s of SIGTERM\n", name().c_str(),
                 static_cast<long long>(std::chrono::seconds(kShutdownWait).count()));
  }
}

void EngineMachine::request_stop() {
  // A pid of -1 would make kill() signal every process it may. The flag limits this to one signal,
  // since the number could pass to another process once the engine has ended.
  if (pid_ > 0 && !stop_requested_) {
    ::kill(pid_, SIGTERM);
    stop_requested_ = true;
  }
}

const std::string& EngineMachine::jack_port(std::string_view port) const {
  const auto destination = destinations_.find(port);
  return destination != destinations_.end() ? destination->second : jack_source(port);
}

const std::string& EngineMachine::jack_destination(std::string_view port) const {
  // The port must be one that start() was given, with a mode other than "rx"; jack_source()
  // likewise needs one other than "tx".
  return destinations_.find(port)->second;
}

const std::string& EngineMachine::jack_source(std::string_view port) const {
  return sources_.find(port)->second;
}

std::string EngineMachine::console_socket() const { return socket_path_for(home_.string()); }

std::string EngineMachine::log_tail(std::size_t lines) const {
  std::ifstream in(home_ / "daemon.log");
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) {
    all.push_back(std::move(line));
  }
  std::string text;
  // Of 25 lines with 20 wanted it starts at index 5; a shorter log is taken whole, as stepping
  // back past its beginning is undefined.
  const auto first =
      all.size() > lines ? all.end() - static_cast<std::ptrdiff_t>(lines) : all.begin();
  for (auto line = first; line != all.end(); ++line) {
    text += "\n    " + *line;
  }
  return text.empty() ? " (empty)" : text;
}

std::optional<std::string> EngineMachine::wait_for_log_line(std::string_view text,
                                                            std::chrono::milliseconds wait) const {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    // Opened anew and read from the top each round, so a line logged before the call counts too.
    std::ifstream in(home_ / "daemon.log");
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) {
        return line;
      }
    }
    if (Clock::now() > deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(kLookAgain);
  }
}

bool EngineMachine::find_ports(const std::vector<std::string>& before,
                               const std::vector<std::string>& now,
                               std::span<const EnginePort> ports) {
  // The name of the port new since `before` that is `port`'s side; empty while there is none.
  const auto appeared = [&](const EnginePort& port, bool destination) -> std::string {
    // Only the end is compared, since the client name in front differs between engines; the colon
    // keeps a longer port name with the same tail from matching.
    const std::string ending = ":" + jack_port_short_name(port.name, destination);
    const auto found = std::find_if(now.begin(), now.end(), [&](const std::string& name) {
      return name.ends_with(ending) &&
             std::find(before.begin(), before.end(), name) == before.end();
    });
    return found == now.end() ? std::string() : *found;
  };
  for (const EnginePort& port : ports) {
    for (const bool destination : {true, false}) {
      if (destination ? !port.is_destination() : !port.is_source()) {
        continue;
      }
      std::string name = appeared(port, destination);
      if (name.empty()) {
        // Names found so far stay in the maps and are written again on the next look.
        return false;
      }
      (destination ? destinations_ : sources_)[port.name] = std::move(name);
    }
  }
  return true;
}

}  // namespace quorvel::testing_support
