#pragma once
// EngineLan: many simulated machines on one LAN (a NetworkLab), each with its own Avahi
// daemon and the whole engine (engine_machine.hpp), every engine a client of the one
// JACK server this process started, which must outlive the LAN. Machine i is named
// machine_name(i) and runs on host i. Every engine has the same eight port names, four
// transmitting and four receiving (ports_of), so that a port has several senders, several
// receivers, or both:
//   "fan-out"            transmits on machine 0 and receives on every other machine;
//   "fan-in"             receives on machine 0 and transmits on every other machine;
//   "mesh-1".."mesh-6"   machine i transmits on mesh-j when i + j is even, else receives:
//                        half the machines send on each, the other half receive.
//
// create() brings up the LAN and every machine's Avahi, side by side; the engines start
// one at a time (start_engine), so that each one's JACK ports can be told apart.
// Destruction asks every engine to end at once, waits for them, then takes the machines
// and the LAN down. One thread drives an EngineLan.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "harness/avahi_host.hpp"
#include "harness/engine_machine.hpp"
#include "harness/network_lab.hpp"
#include "harness/port_flows.hpp"
#include "harness/temporary_folder.hpp"

namespace quorvel::testing_support {

class EngineLan {
 public:
  struct Options {
    std::size_t machines = 2;
    std::string binary;  // the quorvel executable
    // The JACK server's MIDI ports now, by full name (see EngineMachine::Start).
    std::function<std::vector<std::string>()> jack_ports;
    std::chrono::milliseconds engine_patience{30'000};
    // Asked while waiting: true ends the wait with an error.
    std::function<bool()> give_up = [] { return false; };
  };

  static constexpr std::size_t kPortsPerEngine = 8;
  static constexpr const char* kFanOut = "fan-out";
  static constexpr const char* kFanIn = "fan-in";

  static Result<std::unique_ptr<EngineLan>> create(Options options);

  EngineLan(const EngineLan&) = delete;
  EngineLan& operator=(const EngineLan&) = delete;
  ~EngineLan();

  // "lan-00", "lan-01"...: short enough for the port table to show whole.
  static std::string machine_name(std::size_t machine);
  // The ports of machine `machine`, as above.
  static std::vector<EnginePort> ports_of(std::size_t machine);

  std::size_t machine_count() const { return options_.machines; }
  const NetworkLab& lab() const { return lab_; }

  // Starts the engine of `machine` and waits until its JACK ports are there.
  Status start_engine(std::size_t machine);
  // The machine's engine; null while it has not started, and once it has ended.
  EngineMachine* engine(std::size_t machine) const { return engines_.at(machine).get(); }
  // The folder its engine runs in, with "quorvel.ini" and "daemon.log"; it stays until the
  // LAN goes, so that what an engine logged can be read after it has ended.
  std::filesystem::path home(std::size_t machine) const {
    return folder_.path() / machine_name(machine);
  }

  // What a port table of `machine` lacks of the other machines: one text per peer missing
  // ("mesh-3: lan-07 sending"), empty when it lists every other machine on every port as
  // that machine uses the port.
  std::vector<std::string> missing_peers(std::size_t machine,
                                         const std::map<std::string, PortFlow>& flows) const;
  // Reads the port tables of the engines of `machines` side by side, each within
  // `patience`, and returns what each one lacks (or why it could not be read), in order.
  std::vector<Result<std::vector<std::string>>> read_missing_peers(
      std::span<const std::size_t> machines, std::chrono::milliseconds patience) const;

  // Asks every engine to end and waits for them (as destruction does).
  void stop_engines();

 private:
  EngineLan(Options options, NetworkLab lab, TemporaryFolder folder)
      : options_(std::move(options)), lab_(std::move(lab)), folder_(std::move(folder)) {}

  Options options_;
  NetworkLab lab_;
  TemporaryFolder folder_;
  std::vector<std::optional<AvahiHost>> waiting_hosts_;  // until their engine starts
  std::vector<std::unique_ptr<EngineMachine>> engines_;
};

}  // namespace quorvel::testing_support
