/*
 * Builds a simulated LAN and carries each machine from a waiting Avahi host to a running engine.
 * create() fills waiting_hosts_, and start_engine() moves a host out of it into the engine kept
 * under the same index in engines_; a failed start leaves both slots empty. ports_of() both
 * configures the engines and tells missing_peers() what a complete port table lists, so the two
 * stay in step.
 */
#include "harness/engine_lan.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "harness/port_table_reading.hpp"

namespace quorvel::testing_support {
namespace {

// Avahi daemons brought up at once: each probes its host name for a second or so, mostly
// waiting.
constexpr std::size_t kHostsAtOnce = 8;
constexpr std::size_t kMeshPorts = 6;

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Result<std::unique_ptr<EngineLan>> EngineLan::create(Options options) {
  auto lab = NetworkLab::create(options.machines);
  if (!lab) {
    return lab.error();
  }
  auto folder = TemporaryFolder::make("quorvel-lan");
  if (!folder) {
    return folder.error();
  }
  // The lab reaches its final place before any host starts, as the threads below work on
  // made->lab_.
  std::unique_ptr<EngineLan> made(
      new EngineLan(std::move(options), std::move(*lab), std::move(*folder)));
  const std::size_t machines = made->machine_count();
  // Sized before the threads start: each writes its own element only, so they need no lock and
  // nothing moves under them.
  std::vector<std::optional<Result<AvahiHost>>> hosts(machines);
  for (std::size_t first = 0; first < machines; first += kHostsAtOnce) {
    std::vector<std::thread> starting;
    // With 20 machines the batches are 0 to 7, 8 to 15 and 16 to 19; the minimum cuts the last one
    // short.
    for (std::size_t machine = first; machine < std::min(first + kHostsAtOnce, machines);
         ++machine) {
      starting.emplace_back([&hosts, &made, machine] {
        hosts[machine].emplace(AvahiHost::start(made->lab_, machine, machine_name(machine)));
      });
    }
    for (std::thread& thread : starting) {
      thread.join();
    }
  }
  // Looked at after every join, so an early return leaves no thread running; the lowest failing
  // machine is the one reported.
  for (std::size_t machine = 0; machine < machines; ++machine) {
    Result<AvahiHost>& host = *hosts[machine];
    if (!host) {
      return Error{machine_name(machine) + ": " + host.error().text};
    }
    made->waiting_hosts_.emplace_back(std::move(*host));
  }
  made->engines_.resize(machines);
  return made;
}

EngineLan::~EngineLan() { stop_engines(); }

std::string EngineLan::machine_name(std::size_t machine) {
  const std::string number = std::to_string(machine);
  return "lan-" + std::string(number.size() < 2 ? 1 : 0, '0') + number;
}

std::vector<EnginePort> EngineLan::ports_of(std::size_t machine) {
  const bool first = machine == 0;
  std::vector<EnginePort> ports = {{kFanOut, first ? "tx" : "rx"}, {kFanIn, first ? "rx" : "tx"}};
  for (std::size_t mesh = 1; mesh <= kMeshPorts; ++mesh) {
    ports.push_back({"mesh-" + std::to_string(mesh), (machine + mesh) % 2 == 0 ? "tx" : "rx"});
  }
  return ports;
}

Status EngineLan::start_engine(std::size_t machine) {
  std::optional<AvahiHost>& host = waiting_hosts_.at(machine);
  if (!host) {
    return Error{machine_name(machine) + ": its engine has started already"};
  }
  auto engine = EngineMachine::start(std::move(*host), lab_.namespace_name(machine),
                                     {.binary = options_.binary,
                                      .home = home(machine),
                                      .ports = ports_of(machine),
                                      .jack_ports = options_.jack_ports,
                                      .patience = options_.engine_patience,
                                      .give_up = options_.give_up});
  // Moving from the optional's value leaves it engaged; the reset is what makes the check above
  // refuse a second start.
  host.reset();
  if (!engine) {
    return engine.error();
  }
  engines_[machine] = std::move(*engine);
  return {};
}

std::vector<std::string> EngineLan::missing_peers(
    std::size_t machine, const std::map<std::string, PortFlow>& flows) const {
  std::vector<std::string> missing;
  for (const EnginePort& port : ports_of(machine)) {
    const auto shown = flows.find(port.name);
    for (std::size_t other = 0; other < machine_count(); ++other) {
      if (other == machine) {
        continue;
      }
      const std::vector<EnginePort> theirs = ports_of(other);
      // Always found, since ports_of() gives every machine the same names.
      const auto same = std::find_if(theirs.begin(), theirs.end(),
                                     [&](const EnginePort& p) { return p.name == port.name; });
      // The peer's own mode decides which list to search: 7 + 3 is even, so lan-07 must be among
      // the senders of mesh-3. A port absent from the table counts each peer as missing.
      const bool sends = same->mode == "tx";
      const std::string name = machine_name(other);
      const bool listed = shown != flows.end() &&
                          contains(sends ? shown->second.senders : shown->second.receivers, name);
      if (!listed) {
        missing.push_back(port.name + ": " + name + (sends ? " sending" : " receiving"));
      }
    }
  }
  return missing;
}

std::vector<Result<std::vector<std::string>>> EngineLan::read_missing_peers(
    std::span<const std::size_t> machines, std::chrono::milliseconds patience) const {
  // One deadline is shared, so the patience does not add up over the engines.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // Every question first, so that the engines draw their tables side by side.
  std::vector<Result<PortTableReading>> readings;
  for (const std::size_t machine : machines) {
    const EngineMachine* running = engine(machine);
    // A machine without an engine still gets an entry, which keeps readings[i] matched to
    // machines[i].
    readings.push_back(running != nullptr
                           ? PortTableReading::ask(running->console_socket())
                           : Result<PortTableReading>(Error{"its engine has not started"}));
  }
  std::vector<Result<std::vector<std::string>>> answers;
  for (std::size_t i = 0; i < machines.size(); ++i) {
    auto lines = readings[i] ? readings[i]->lines(deadline)
                             : Result<std::vector<std::string>>(readings[i].error());
    if (!lines) {
      answers.emplace_back(Error{machine_name(machines[i]) + ": " + lines.error().text});
      continue;
    }
    answers.emplace_back(missing_peers(machines[i], parse_port_flows(*lines)));
  }
  return answers;
}

void EngineLan::stop_engines() {
  // Two passes let the engines shut down side by side, while the second waits for each in turn.
  // The emptied slots stay, so a later call finds nothing to do.
  for (const auto& engine : engines_) {
    if (engine) {
      engine->request_stop();
    }
  }
  for (auto& engine : engines_) {
    engine.reset();
  }
}

}  // namespace quorvel::testing_support
