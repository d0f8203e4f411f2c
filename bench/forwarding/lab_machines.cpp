/*
 * Starts the lab's machines as child processes and turns their replies into figures and notes.
 * LabMachines::start builds a command that ends in this same program with the machine role; the
 * child recognises that role through is_machine_role and passes the remaining words to the peer
 * shell in run_machine. The parent gets a machine only after its "ready" line, then queries it
 * over its pipes.
 */
#include "lab_machines.hpp"

#include <algorithm>

#include "harness/peer_shell/peer_shell.hpp"
#include "machine_cpu.hpp"
#include "reply_text.hpp"

namespace quorvel::bench {
namespace {

using namespace std::chrono_literals;

constexpr auto kReadyWait = 20s;

}  // namespace

// Takes the whole Result, so an ask can be passed straight in and its error comes out unchanged.
// Extra words are kept.
Result<std::vector<std::string>> reply_words(Result<std::string> line, std::size_t count) {
  if (!line) {
    return line.error();
  }
  auto all = words(*line);
  if (all.size() < count) {
    return Error{"short reply: " + *line};
  }
  return all;
}

Status print_idle_cpu(MachineProcess& a, MachineProcess& b, const std::string& name) {
  note("idle CPU over " + std::to_string(kIdleTime.count()) + " s");
  const double parent_before = process_cpu_seconds();
  const auto idle_start = Clock::now();
  auto before = machines_cpu(a, b);
  if (!before || !pause_for(kIdleTime)) {
    return Error{"idle CPU: no answer from a machine"};
  }
  auto after = machines_cpu(a, b);
  if (!after) {
    return Error{"idle CPU: no answer from a machine"};
  }
  const double parent_share = 100.0 * (process_cpu_seconds() - parent_before) /
                              std::chrono::duration<double>(Clock::now() - idle_start).count();
  // Each machine is divided by its own clock readings, so B being read after A does not skew its
  // share: 0.05 s of CPU over 10 s is 0.5 %.
  const auto share = [](const MachineCpu& earlier, const MachineCpu& later) {
    return 100.0 * (later.process_seconds - earlier.process_seconds) /
           (later.wall_seconds - earlier.wall_seconds);
  };
  const double on_a = share(before->a, after->a);
  const double on_b = share(before->b, after->b);
  note("machine a's threads while idle: " + thread_shares(before->a, after->a));
  note("machine b's threads while idle: " + thread_shares(before->b, after->b));
  figure(name.c_str(), std::max(on_a, on_b), 3);
  figure((name + "_a").c_str(), on_a, 3);
  figure((name + "_b").c_str(), on_b, 3);
  note("meanwhile this parent process used " + std::to_string(parent_share) + " % of a core");
  return {};
}

std::string udp_drops(MachineProcess& a, MachineProcess& b) {
  auto on_a = a.ask("udp", "udp", kReplyWait);
  auto on_b = b.ask("udp", "udp", kReplyWait);
  if (!on_a || !on_b) {
    // The text only ends a note, so a missing answer leaves it out instead of failing the run.
    return "";
  }
  return "; UDP on a:" + on_a->substr(3) + ", on b:" + on_b->substr(3);
}

bool is_machine_role(std::span<char* const> arguments) {
  return arguments.size() >= 2 && std::string_view(arguments[0]) == "--role" &&
         std::string_view(arguments[1]) == kMachineRole;
}

int run_machine(std::span<char* const> arguments) {
  // Drops "--role machine"; call this only after is_machine_role has returned true, which ensures
  // both words exist.
  const std::span<char* const> shell_arguments = arguments.subspan(2);
  return testing_support::run_peer_shell(
      "forwarding_bench --role machine",
      std::span<const char* const>(shell_arguments.data(), shell_arguments.size()));
}

Result<MachinePtr> LabMachines::start(std::size_t host, const std::string& backend,
                                      const std::vector<std::string>& more) const {
  const std::string side = host == 0 ? "a" : "b";
  // The death signal survives exec but not fork, so it reaches the program only while each wrapper
  // execs the next.
  std::vector<std::string> command = {"setpriv", "--pdeathsig", "KILL"};
  for (const std::string& word : lab_.exec_prefix(host)) {
    command.push_back(word);
  }
  // Gives "bench:tx:off:net" on host 0 and "bench:rx:off:net" on any other.
  const std::string port = std::string(kBenchPort) + (host == 0 ? ":tx" : ":rx") + ":off:net";
  for (const std::string& word :
       {self_, std::string("--role"), std::string(kMachineRole), std::string("--backend"), backend,
        std::string("--address"), lab_.address(host), std::string("--port"), port,
        std::string("--log"), std::string("quiet")}) {
    command.push_back(word);
  }
  command.insert(command.end(), more.begin(), more.end());
  auto machine = MachineProcess::start(command, "machine " + side + " (" + backend + ")");
  if (!machine) {
    return machine.error();
  }
  // If this fails, returning destroys the MachineProcess, which ends and reaps the child.
  if (auto ready = (*machine)->await("ready", kReadyWait); !ready) {
    return ready.error();
  }
  return machine;
}

}  // namespace quorvel::bench
