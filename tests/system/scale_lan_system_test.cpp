// Many machines on one LAN, as a school's lab or a theatre has them: four simulated
// machines, each with its own Avahi daemon and the whole engine (the real quorvel binary
// as a background engine), all of them clients of one private JACK server, each with the
// same eight port names, sending on some and receiving on others (harness/engine_lan.hpp).
// The engines find one another: each one's port table lists every other machine on every
// port, as that machine uses it. And what three machines play into their "fan-in" arrives
// on the fourth machine's, whole and in each sender's order, however the three interleave.
// Outside JACK clients play and hear the music applications.
//
// Needs root (namespaces), jackd, avahi-daemon and dbus-daemon; skips with the reason
// otherwise. Waits only bound a wait: nothing here asserts on a time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/engine_lan.hpp"
#include "harness/interleaved_sequences.hpp"
#include "harness/jack_server.hpp"
#include "harness/sanitizer_options.hpp"
#include "harness/tree_paths.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::EngineLan;
using testing_support::InterleavedChecker;
using testing_support::JackMidiPeer;
using testing_support::JackServer;

const std::string kQuorvel = testing_support::built_path(QUORVEL_BINARY);
constexpr std::size_t kMachines = 4;
// mDNS announcing and resolving take seconds; sanitizer builds on a busy machine more.
constexpr auto kPatience = 60s;
constexpr auto kLookAgain = 500ms;
constexpr std::uint32_t kFanInRate = 300;   // messages per second from each sender
constexpr std::uint32_t kFanInCount = 600;  // from each sender: 2 s
// Once this long passes without a message, no more are on their way.
constexpr auto kArrivalStall = 5s;

class ScaleLanTest : public testing::Test {
 protected:
  void SetUp() override {
    // A realtime graph where the machine allows it, as musicians run one: the engines'
    // data paths take their priority from it.
    auto server = [] {
      auto realtime = JackServer::start(testing_support::JackScheduling::realtime);
      return realtime ? std::move(realtime)
                      : JackServer::start(testing_support::JackScheduling::normal);
    }();
    if (!server) {
      GTEST_SKIP() << "no private JACK server: " << server.error().text;
    }
    server_.emplace(std::move(*server));
#if defined(__SANITIZE_THREAD__)
    // libdbus's lock order, which libavahi-client brings into the engines.
    testing_support::pass_sanitizer_option(
        "TSAN_OPTIONS",
        "suppressions=" + testing_support::source_path(QUORVEL_DISCOVERY_TSAN_SUPPRESSIONS));
#endif
    auto lan = EngineLan::create({.machines = kMachines,
                                  .binary = kQuorvel,
                                  .jack_ports = [this] { return PortNames(); },
                                  .engine_patience = kPatience});
    if (!lan) {
      GTEST_SKIP() << "no simulated LAN with Avahi: " << lan.error().text;
    }
    lan_ = std::move(*lan);
    for (std::size_t machine = 0; machine < kMachines; ++machine) {
      Status started = lan_->start_engine(machine);
      ASSERT_TRUE(started) << started.error().text;
    }
  }

  std::vector<std::string> PortNames() const {
    auto ports = server_->ports();
    std::vector<std::string> names;
    for (const auto& port : ports ? *ports : std::vector<testing_support::JackPortInfo>{}) {
      names.push_back(port.name);
    }
    return names;
  }

  std::unique_ptr<JackMidiPeer> App(const std::string& name) const {
    auto app = JackMidiPeer::open(name);
    EXPECT_TRUE(app) << app.error().text;
    return app ? std::move(*app) : nullptr;
  }

  void Connect(const std::string& output, const std::string& input) const {
    Status connected = server_->connect(output, input);
    ASSERT_TRUE(connected) << connected.error().text;
  }

  // The engines end, and none of them may have met a sanitizer's finding on its way.
  void TearDown() override {
    if (!lan_) {
      return;
    }
    lan_->stop_engines();
    for (std::size_t machine = 0; machine < kMachines; ++machine) {
      const std::string log = Log(machine);
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos)
          << EngineLan::machine_name(machine) << "'s log:\n"
          << log;
    }
  }

  std::string Log(std::size_t machine) const {
    std::ifstream file(lan_->home(machine) / "daemon.log");
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  // The end of every machine's daemon log, for a failure's message.
  std::string Logs() const {
    std::string text;
    for (std::size_t machine = 0; machine < kMachines; ++machine) {
      if (const auto* engine = lan_->engine(machine)) {
        text += "\n" + engine->name() + "'s log:" + engine->log_tail(10);
      }
    }
    return text;
  }

  // In this order on destruction (the applications are the tests' own, and go first):
  // the machines, the server.
  std::optional<JackServer> server_;
  std::unique_ptr<EngineLan> lan_;
};

TEST_F(ScaleLanTest, EveryEngineListsEveryOtherMachineOnEveryPort) {
  std::vector<std::size_t> machines(kMachines);
  std::iota(machines.begin(), machines.end(), 0);
  std::vector<std::string> lacking;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  do {
    lacking.clear();
    const auto answers = lan_->read_missing_peers(machines, kPatience);
    for (std::size_t machine = 0; machine < kMachines; ++machine) {
      if (!answers[machine]) {
        lacking.push_back(answers[machine].error().text);
        continue;
      }
      for (const std::string& peer : *answers[machine]) {
        lacking.push_back(EngineLan::machine_name(machine) + "'s " + peer);
      }
    }
    if (lacking.empty()) {
      break;
    }
    std::this_thread::sleep_for(kLookAgain);
  } while (std::chrono::steady_clock::now() < deadline);

  std::string missing;
  for (const std::string& peer : lacking) {
    missing += "\n  " + peer;
  }
  EXPECT_TRUE(lacking.empty()) << "port tables still lacking" << missing << Logs();
}

TEST_F(ScaleLanTest, WhatThreeMachinesPlayIntoOnePortArrivesWholeAndInEachSendersOrder) {
  constexpr std::size_t kSenders = kMachines - 1;
  auto listener = App("listener on lan-00");
  ASSERT_TRUE(listener);
  ASSERT_NO_FATAL_FAILURE(
      Connect(lan_->engine(0)->jack_port(EngineLan::kFanIn), listener->input_port()));
  std::vector<std::unique_ptr<JackMidiPeer>> players;
  for (std::size_t sender = 0; sender < kSenders; ++sender) {
    const testing_support::EngineMachine& machine = *lan_->engine(sender + 1);
    players.push_back(App("player on " + machine.name()));
    ASSERT_TRUE(players.back());
    ASSERT_NO_FATAL_FAILURE(
        Connect(players.back()->output_port(), machine.jack_port(EngineLan::kFanIn)));
  }

  // Each sender's messages a period apart, the three a third of a period from each other.
  const auto period = std::chrono::nanoseconds(std::chrono::seconds(1)) / kFanInRate;
  const auto start = std::chrono::steady_clock::now();
  for (std::uint32_t position = 0; position < kFanInCount; ++position) {
    for (std::size_t sender = 0; sender < kSenders; ++sender) {
      std::this_thread::sleep_until(start + position * period +
                                    period * static_cast<std::int64_t>(sender) / kSenders);
      const auto message = testing_support::interleaved_message(sender, position, kSenders);
      players[sender]->send({message.begin(), message.end()});
    }
  }

  InterleavedChecker checker(kSenders);
  while (checker.received() < kSenders * kFanInCount) {
    const auto arrival =
        listener->receive(std::chrono::duration_cast<std::chrono::milliseconds>(kArrivalStall));
    if (!arrival) {
      break;
    }
    (void)checker.take(*arrival);
  }
  std::string per_sender;
  for (std::size_t sender = 0; sender < kSenders; ++sender) {
    per_sender += "\n  " + EngineLan::machine_name(sender + 1) + ": " +
                  std::to_string(checker.received(sender)) + " heard, " +
                  std::to_string(checker.faults(sender)) + " out of order";
  }
  EXPECT_TRUE(checker.complete(kFanInCount))
      << "each sender played " << kFanInCount << "; on lan-00:" << per_sender << "\n  "
      << checker.strangers() << " that were no sender's" << Logs();
}

}  // namespace
}  // namespace quorvel
