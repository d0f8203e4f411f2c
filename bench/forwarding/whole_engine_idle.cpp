#include "whole_engine_idle.hpp"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "bare_jack_client.hpp"
#include "harness/avahi_host.hpp"
#include "harness/tree_paths.hpp"
#include "midi_virtual/jack_backend.hpp"
#include "process_usage.hpp"

namespace quorvel::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::AvahiHost;
using testing_support::NetworkLab;

const std::string kQuorvel = testing_support::built_path(QUORVEL_BINARY);
// The throughput run, after a short warm-up: a rate that whole engines on a shared
// machine keep up with.
constexpr std::uint32_t kThroughputRate = 5'000;
constexpr auto kEngineStartWait = 30s;
// After the run, before the window: what the run left queued drains away.
constexpr std::chrono::seconds kSettle{3};
// Long enough that the kernel's 10 ms ticks of CPU are a small part of the figures.
constexpr std::chrono::seconds kWholeEngineIdleTime{30};
// How long an engine's ordered shutdown may take before its machine ends it.
constexpr auto kShutdownWait = 5s;
constexpr auto kLookAgain = 100ms;

// One port of an engine's configuration; `mode` "tx" or "rx".
struct PortSetting {
  std::string_view name;
  std::string_view mode;
};
constexpr PortSetting kSenderPorts[] = {{"keys", "tx"}, {"pads", "rx"}};
constexpr PortSetting kMeasuredPorts[] = {{"keys", "rx"}, {"clock", "rx"}, {"pads", "tx"}};

// A transmitting port is a JACK input (applications write into it), a receiving one a
// JACK output (applications read from it).
bool is_destination(const PortSetting& port) { return port.mode == "tx"; }

std::string config_text(std::span<const PortSetting> ports) {
  std::string text;
  for (const PortSetting& port : ports) {
    text += "[" + std::string(port.name) + "]\nmode = " + std::string(port.mode) +
            "\nloopback = off\nnetwork = " + NetworkLab::kInterface + "\n\n";
  }
  return text;
}

// A folder of this run under /var/tmp, removed with everything in it.
class RunFolder {
 public:
  static Result<RunFolder> make() {
    std::string pattern = "/var/tmp/quorvel-idle-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return Error{"cannot make a folder under /var/tmp"};
    }
    return RunFolder(pattern);
  }
  RunFolder(RunFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  RunFolder& operator=(RunFolder&&) = delete;
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  ~RunFolder() {
    if (!path_.empty()) {
      std::error_code ignored;
      fs::remove_all(path_, ignored);
    }
  }

  const fs::path& path() const { return path_; }

 private:
  explicit RunFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

bool same_file(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The process that runs `executable` in the network namespace `netns` (its `ip netns`
// name), as seen from here (a simulated machine numbers its processes its own way);
// -1 while there is none.
pid_t find_process(const std::string& executable, const std::string& netns) {
  struct stat program {};
  struct stat network {};
  if (::stat(executable.c_str(), &program) != 0 ||
      ::stat(("/run/netns/" + netns).c_str(), &network) != 0) {
    return -1;
  }
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) {
    return -1;
  }
  pid_t found = -1;
  while (const dirent* entry = ::readdir(processes)) {
    const std::string id = entry->d_name;
    if (id.empty() ||
        !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    struct stat runs {};
    struct stat in {};
    if (::stat(("/proc/" + id + "/exe").c_str(), &runs) == 0 &&
        ::stat(("/proc/" + id + "/ns/net").c_str(), &in) == 0 && same_file(runs, program) &&
        same_file(in, network)) {
      found = static_cast<pid_t>(std::stol(id));
      break;
    }
  }
  ::closedir(processes);
  return found;
}

std::string tail_of(const fs::path& file, std::size_t lines) {
  std::ifstream in(file);
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) {
    all.push_back(std::move(line));
  }
  std::string text;
  for (auto line = all.size() > lines ? all.end() - static_cast<std::ptrdiff_t>(lines)
                                      : all.begin();
       line != all.end(); ++line) {
    text += "\n    " + *line;
  }
  return text.empty() ? " (empty)" : text;
}

// One engine on a simulated machine of its own: started as a background engine in a
// folder that holds its "quorvel.ini" and serves as its home (its console socket is
// there), with its log in "daemon.log" beside it. Destroying it asks the engine to end
// (SIGTERM: its ordered shutdown closes its JACK client), and then the machine ends with
// whatever is left.
class EngineMachine {
 public:
  static Result<std::unique_ptr<EngineMachine>> start(AvahiHost host, const std::string& netns,
                                                      std::span<const PortSetting> ports,
                                                      const fs::path& folder,
                                                      const JackTimedPeer& jack) {
    const fs::path home = folder / host.hostname();
    std::error_code error;
    fs::create_directory(home, error);
    if (error) {
      return Error{"cannot make " + home.string() + ": " + error.message()};
    }
    std::ofstream(home / "quorvel.ini") << config_text(ports);
    std::unique_ptr<EngineMachine> machine(new EngineMachine(std::move(host)));
    const std::vector<std::string> before = jack.midi_ports(0);
    // Detached as the background launch does: the machine's process 1 adopts it.
    auto launched = machine->host_.run(
        "sh",
        {"-c", R"(cd "$1" && HOME="$1" exec "$2" --daemon-internal </dev/null >daemon.log 2>&1 &)",
         "sh", home.string(), kQuorvel});
    if (!launched || launched->exit_status != 0) {
      return Error{machine->name() + ": cannot start the engine"};
    }
    const auto deadline = Clock::now() + kEngineStartWait;
    for (;;) {
      if (machine->pid_ < 0) {
        machine->pid_ = find_process(kQuorvel, netns);
      }
      if (machine->pid_ > 0 && machine->find_ports(before, jack.midi_ports(0), ports)) {
        return machine;
      }
      if (stop_requested()) {
        return Error{"stopped"};
      }
      if (Clock::now() > deadline) {
        return Error{machine->name() + ": the engine did not open its JACK ports; its log:" +
                     tail_of(home / "daemon.log", 20)};
      }
      std::this_thread::sleep_for(kLookAgain);
    }
  }

  EngineMachine(const EngineMachine&) = delete;
  EngineMachine& operator=(const EngineMachine&) = delete;
  ~EngineMachine() {
    if (pid_ <= 0 || ::kill(pid_, SIGTERM) != 0) {
      return;
    }
    // Its parent, the machine's process 1, reaps it.
    const std::string process = "/proc/" + std::to_string(pid_);
    const auto deadline = Clock::now() + kShutdownWait;
    while (fs::exists(process) && Clock::now() < deadline) {
      std::this_thread::sleep_for(kLookAgain);
    }
    if (fs::exists(process)) {
      note(name() + ": the engine did not end within " +
           std::to_string(std::chrono::seconds(kShutdownWait).count()) + " s of SIGTERM");
    }
  }

  const std::string& name() const { return host_.hostname(); }
  pid_t pid() const { return pid_; }
  // The full JACK name of port `name` (its destination or its source, by its mode).
  const std::string& jack_port(std::string_view port) const {
    return jack_ports_.find(port)->second;
  }

 private:
  explicit EngineMachine(AvahiHost host) : host_(std::move(host)) {}

  // True once every port has appeared among the server's ports since `before`. Every
  // engine's JACK client is "Quorvel" (JACK renames the later ones), so the engine's
  // ports are the new ones.
  bool find_ports(const std::vector<std::string>& before, const std::vector<std::string>& now,
                  std::span<const PortSetting> ports) {
    for (const PortSetting& port : ports) {
      const std::string ending = ":" + jack_port_short_name(port.name, is_destination(port));
      const auto found = std::find_if(now.begin(), now.end(), [&](const std::string& name) {
        return name.ends_with(ending) &&
               std::find(before.begin(), before.end(), name) == before.end();
      });
      if (found == now.end()) {
        return false;
      }
      jack_ports_[std::string(port.name)] = *found;
    }
    return true;
  }

  AvahiHost host_;
  pid_t pid_ = -1;
  std::map<std::string, std::string, std::less<>> jack_ports_;
};

Status connect_engines(JackTimedPeer& play, JackTimedPeer& hear, const EngineMachine& sender,
                       const EngineMachine& measured) {
  for (const auto& [source, destination] :
       {std::pair{play.output_port(), sender.jack_port("keys")},
        std::pair{play.output_port(), measured.jack_port("pads")},
        std::pair{measured.jack_port("keys"), hear.input_port()},
        std::pair{measured.jack_port("clock"), hear.input_port()}}) {
    if (Status connected = play.connect(source, destination); !connected) {
      return connected;
    }
  }
  return {};
}

// The throughput run that goes before the rest: what arrived is a note, not a figure.
Status run_throughput(JackTimedPeer& play, JackTimedPeer& hear) {
  for (const std::uint64_t count : {kWarmUpCount, kThroughputRate * kStepSeconds}) {
    auto progress = jack_run(play, hear, kThroughputRate, count);
    if (!progress) {
      return progress.error();
    }
    if (count != kWarmUpCount) {
      note("whole engines, throughput run: " + describe(kThroughputRate, *progress, count));
    }
  }
  return {};
}

// The measured engine and the two bare clients over one window at rest.
Status measure_idle(JackTimedPeer& play, const EngineMachine& engine, MachineProcess& bare,
                    MachineProcess& alike) {
  if (!pause_for(kSettle)) {
    return Error{"stopped"};
  }
  note("whole engine at rest beside two bare JACK clients over " +
       std::to_string(kWholeEngineIdleTime.count()) + " s; load average " +
       std::to_string(load_average()));
  const std::uint64_t xruns_before = play.xruns();
  const std::array<pid_t, 3> watched = {engine.pid(), bare.pid(), alike.pid()};
  std::array<ProcessUsage, 3> before;
  for (std::size_t i = 0; i < watched.size(); ++i) {
    auto usage = read_process_usage(watched[i]);
    if (!usage) {
      return Error{"idle engine: a process is gone"};
    }
    before[i] = std::move(*usage);
  }
  if (!pause_for(kWholeEngineIdleTime)) {
    return Error{"stopped"};
  }
  std::array<WindowUsage, 3> used;
  for (std::size_t i = 0; i < watched.size(); ++i) {
    auto after = read_process_usage(watched[i]);
    if (!after) {
      return Error{"idle engine: a process is gone"};
    }
    used[i] = usage_between(before[i], *after);
  }
  const WindowUsage& on_engine = used[0];
  const WindowUsage& on_floor = used[1];
  const WindowUsage& on_alike = used[2];
  note("the window ended at load average " + std::to_string(load_average()) + ", with " +
       std::to_string(play.xruns() - xruns_before) + " xruns of the server");
  note("the idle engine's threads (CPU, voluntary switches): " + on_engine.by_thread);
  note("the bare client's threads (CPU, voluntary switches): " + on_floor.by_thread);
  note("the bare client with the engine's ports, its threads (CPU, voluntary switches): " +
       on_alike.by_thread);
  const auto ratio = [&on_engine](const WindowUsage& floor) {
    return floor.cpu_percent > 0 ? on_engine.cpu_percent / floor.cpu_percent : 0.0;
  };
  figure("engine_idle_cpu_percent", on_engine.cpu_percent, 3);
  figure("bare_jack_client_cpu_percent", on_floor.cpu_percent, 3);
  figure("engine_idle_ratio", ratio(on_floor), 2);
  figure("bare_jack_client_engine_ports_cpu_percent", on_alike.cpu_percent, 3);
  figure("engine_idle_ratio_engine_ports", ratio(on_alike), 2);
  figure("engine_idle_voluntary_switches_per_s", on_engine.voluntary_switches_per_second, 1);
  figure("bare_jack_client_voluntary_switches_per_s", on_floor.voluntary_switches_per_second, 1);
  return {};
}

}  // namespace

Status print_whole_engine_idle(const LabMachines& machines, JackTimedPeer& play,
                               JackTimedPeer& hear) {
  note("whole engines: the quorvel binary on two machines with Avahi of their own");
  const NetworkLab& lab = machines.lab();
  auto sender_host = AvahiHost::start(lab, 0, "bench-a");
  auto measured_host =
      sender_host ? AvahiHost::start(lab, 1, "bench-b") : Result<AvahiHost>(sender_host.error());
  if (!measured_host) {
    note("whole-engine figures skipped: " + measured_host.error().text);
    return {};
  }
  auto folder = RunFolder::make();
  if (!folder) {
    return folder.error();
  }
  auto sender = EngineMachine::start(std::move(*sender_host), lab.namespace_name(0), kSenderPorts,
                                     folder->path(), play);
  if (!sender) {
    return sender.error();
  }
  auto measured = EngineMachine::start(std::move(*measured_host), lab.namespace_name(1),
                                       kMeasuredPorts, folder->path(), play);
  if (!measured) {
    return measured.error();
  }
  const SilenceOnExit silence_on_exit(play);
  if (Status connected = connect_engines(play, hear, **sender, **measured); !connected) {
    return connected;
  }
  if (Status ran = run_throughput(play, hear); !ran) {
    return ran;
  }
  // The two floors: one connected input; and the measured engine's own ports, connected
  // as its are (its "pads" input fed, its "keys" and "clock" outputs heard).
  constexpr BarePort kOneInput[] = {BarePort::input};
  constexpr BarePort kEnginesPorts[] = {BarePort::input, BarePort::output, BarePort::output};
  auto bare = start_bare_client(machines.self(), kOneInput);
  if (!bare) {
    return bare.error();
  }
  auto alike = start_bare_client(machines.self(), kEnginesPorts);
  if (!alike) {
    return alike.error();
  }
  for (const auto& [source, destination] : {std::pair{play.output_port(), bare->ports[0]},
                                            std::pair{play.output_port(), alike->ports[0]},
                                            std::pair{alike->ports[1], hear.input_port()},
                                            std::pair{alike->ports[2], hear.input_port()}}) {
    if (Status connected = play.connect(source, destination); !connected) {
      return connected;
    }
  }
  Status measured_idle = measure_idle(play, **measured, *bare->process, *alike->process);
  bare->process->quit(kReplyWait);
  alike->process->quit(kReplyWait);
  return measured_idle;
}

}  // namespace quorvel::bench
