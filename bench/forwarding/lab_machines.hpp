#pragma once
// What both parts of the forwarding benchmark share: its rates and counts, and the two
// simulated machines of the lab, each this program again in the machine role, driven through its
// pipes. A machine is the peer shell (harness/peer_shell/peer_shell.hpp) with one port,
// "bench", opened by the engine's own start-up rules: TX on machine A (a forwarding
// thread sends what is played into it), RX on machine B (the dispatcher emits what
// arrives from its source). With the in-memory MIDI system the machines play and time
// the applications themselves; with JACK the parent's own JACK clients do.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "bench_common.hpp"
#include "harness/network_lab.hpp"
#include "machine_process.hpp"

namespace quorvel::bench {

inline constexpr std::string_view kMachineRole = "machine";
inline constexpr std::string_view kBenchPort = "bench";

// True when the command line asks for the machine role ("--role machine ...").
bool is_machine_role(std::span<char* const> arguments);
// The machine's main (the peer shell on the arguments after the role); its exit status.
int run_machine(std::span<char* const> arguments);
using MachinePtr = std::unique_ptr<MachineProcess>;

inline constexpr std::uint32_t kRates[] = {1'000, 2'000, 5'000, 10'000, 20'000, 50'000, 100'000};
inline constexpr std::uint32_t kLatencyRate = 1'000;
inline constexpr std::uint64_t kLatencyCount = 10'000;  // 10 s
inline constexpr std::uint64_t kWarmUpCount = 100;
inline constexpr std::uint64_t kStepSeconds = 5;
inline constexpr std::chrono::seconds kIdleTime{10};

// The words of a machine's reply, which must have at least `count`.
Result<std::vector<std::string>> reply_words(Result<std::string> line, std::size_t count);

// NAME, NAME_a and NAME_b: each machine's CPU over kIdleTime with no MIDI, as a share of
// one core (NAME is the larger); where it went, thread by thread, as a note. This parent's
// own share is noted too: in the JACK run it is mostly its two idle JACK clients, the
// cost of being a JACK client at all, to compare the machines with.
Status print_idle_cpu(MachineProcess& a, MachineProcess& b, const std::string& name);

// Where datagrams were dropped: each machine's UDP counters, as the end of a note.
std::string udp_drops(MachineProcess& a, MachineProcess& b);

// Starts the machines: host 0 of the lab is machine A, host 1 machine B.
class LabMachines {
 public:
  LabMachines(testing_support::NetworkLab& lab, std::string self)
      : lab_(lab), self_(std::move(self)) {}

  testing_support::NetworkLab& lab() const { return lab_; }
  // This program's path, which the machines and the floor probe run again.
  const std::string& self() const { return self_; }

  // A machine on `host` with the MIDI system `backend` ("memory" or "jack"), once ready;
  // `more` goes on its command line ("--timing", "steady").
  Result<MachinePtr> start(std::size_t host, const std::string& backend,
                           const std::vector<std::string>& more = {}) const;

 private:
  testing_support::NetworkLab& lab_;
  const std::string self_;
};

}  // namespace quorvel::bench
