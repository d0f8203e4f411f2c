// The latency test between simulated machines: each runs a console_peer (the engine's
// start-up sequence on a configuration file: transports on the shared receive socket, the
// receive dispatcher, discovery through the machine's own avahi-daemon), and the test
// types console commands into machine A. A third machine
// without an engine counts the pings that reach the group.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness/avahi_host.hpp"
#include "harness/network_lab.hpp"
#include "harness/sanitizer_options.hpp"
#include "harness/tree_paths.hpp"
#include "quorvel/version.hpp"
#include "transport/midi_packet.hpp"
#include "transport/transport_manager.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::AvahiHost;
using testing_support::HostProcess;
using testing_support::NetworkLab;

constexpr auto kPatience = 30s;  // mDNS announcing and resolving take seconds
constexpr std::uint32_t kPingHash = 0xFFFFFFFE;

// One machine's console, through console_peer's lines.
class Console {
 public:
  explicit Console(HostProcess process) : process_(std::move(process)) {}
  Console(Console&&) = default;
  ~Console() { process_.write_line("quit"); }

  bool WaitReady() {
    while (auto line = process_.read_line(kPatience)) {
      if (*line == "ready") {
        return true;
      }
      if (line->starts_with("error")) {
        ADD_FAILURE() << *line;
        return false;
      }
    }
    return false;
  }

  // Types a command; the lines logged until it returned.
  std::vector<std::string> Type(const std::string& command) {
    process_.write_line(command);
    std::vector<std::string> lines;
    while (auto line = process_.read_line(kPatience)) {
      if (*line == "end") {
        return lines;
      }
      lines.push_back(*line);
    }
    ADD_FAILURE() << "no end of " << command;
    return lines;
  }

  // The next line of whatever is logged (a running test loop's, for instance).
  std::optional<std::string> Next(std::chrono::milliseconds timeout = kPatience) {
    return process_.read_line(timeout);
  }

  // Waits until discovery knows a peer at `address`.
  bool WaitForPeer(const std::string& address) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      process_.write_line("peers");
      while (auto line = process_.read_line(kPatience)) {
        if (line->starts_with("peers")) {
          if (line->find(" " + address) != std::string::npos) {
            return true;
          }
          break;
        }
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

 private:
  HostProcess process_;
};

// Counts the pings that arrive at the group on one machine, from a socket made there.
class PingCounter {
 public:
  PingCounter(NetworkLab& lab, std::size_t host) {
    auto socket =
        lab.run_in(host, [&] { return TransportManager::create_recv_socket(lab.address(host)); });
    EXPECT_TRUE(socket) << socket.error().text;
    if (socket) {
      socket_ = *socket;
      thread_ = std::thread([this] { Count(); });
    }
  }
  ~PingCounter() {
    done_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  int pings() const { return pings_.load(); }

 private:
  void Count() {
    std::vector<std::uint8_t> buffer(kMaxDatagramSize);
    while (!done_) {
      const ssize_t got = ::recv(socket_->get(), buffer.data(), buffer.size(), 0);
      if (got <= 0) {
        continue;  // the socket's own 50 ms time-out
      }
      const auto parsed = parse_datagram(
          std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
      if (const auto* packet = std::get_if<MidiPacket>(&parsed);
          packet && packet->device_hash == kPingHash) {
        ++pings_;
      }
    }
  }

  RecvSocket socket_;
  std::atomic<bool> done_ = false;
  std::atomic<int> pings_ = 0;
  std::thread thread_;
};

class LatencyBetweenMachines : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peers' colour decision must see a pipe, whatever the caller forces.
    ::unsetenv("CLICOLOR_FORCE");  // NOLINT(concurrency-mt-unsafe): before any thread
    // For ThreadSanitizer builds of the peers; other builds ignore it.
    testing_support::pass_sanitizer_option(
        "TSAN_OPTIONS",
        "suppressions=" + testing_support::source_path(QUORVEL_DISCOVERY_TSAN_SUPPRESSIONS));
    auto lab = NetworkLab::create(3);
    if (!lab) {
      GTEST_SKIP() << "no network namespaces: " << lab.error().text;
    }
    lab_.emplace(std::move(*lab));
    for (const auto& [index, name] : {std::pair{0U, "alpha"}, std::pair{1U, "bravo"}}) {
      auto host = AvahiHost::start(*lab_, index, name);
      ASSERT_TRUE(host) << host.error().text;
      hosts_.push_back(std::move(*host));
    }
  }

  void TearDown() override {
    if (!directory_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(directory_, ignored);
    }
  }

  // An engine on machine `host` with this configuration.
  std::optional<Console> Start(std::size_t host, const std::string& configuration) {
    if (directory_.empty()) {
      std::string pattern = "/tmp/quorvel-latency-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return std::nullopt;
      }
      directory_ = pattern;
    }
    const std::filesystem::path file = directory_ / (std::to_string(host) + ".ini");
    std::ofstream(file) << configuration;
    auto process =
        hosts_.at(host).start_process(testing_support::built_path(QUORVEL_CONSOLE_PEER),
                                      {"--backend", "memory", "--config", file.string()});
    if (!process) {
      ADD_FAILURE() << process.error().text;
      return std::nullopt;
    }
    Console console(std::move(*process));
    if (!console.WaitReady()) {
      return std::nullopt;
    }
    return console;
  }

  // A's two ports share its one interface; B has one.
  std::optional<Console> StartA() {
    return Start(0, "[keys]\nmode = tx\nnetwork = eth0\n[pads]\nmode = rx\nnetwork = eth0\n");
  }
  std::optional<Console> StartB() { return Start(1, "[keys]\nmode = rx\nnetwork = eth0\n"); }

  // "  HH:MM:SS.mmm  ok  bravo{pad 20}  {B's address, pad 18}  {n µs|ms}  v{version}  build
  // {build}"
  static std::string Literal(std::string_view text) {
    return std::regex_replace(std::string(text), std::regex("\\."), "\\.");
  }

  std::regex AnswerFromB() const {
    std::string address = lab_->address(1);
    address.resize(18, ' ');
    return std::regex("  \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d  ok  bravo {15}  " + Literal(address) +
                      "  \\d+ (\xC2\xB5s|ms)  v" + Literal(kVersion) + "  build " +
                      Literal(kBuildNumber));
  }

  std::optional<NetworkLab> lab_;
  std::vector<AvahiHost> hosts_;
  std::filesystem::path directory_;  // the machines' configuration files
};

bool IsNobodyLine(const std::string& line) {
  static const std::regex kNobody("  \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d  No peers responded\\.");
  return std::regex_match(line, kNobody);
}

// Milliseconds since midnight of an answer line's time stamp.
long StampMillis(const std::string& line) {
  const int h = std::stoi(line.substr(2, 2));
  const int m = std::stoi(line.substr(5, 2));
  const int s = std::stoi(line.substr(8, 2));
  const int ms = std::stoi(line.substr(11, 3));
  return ((h * 60L + m) * 60L + s) * 1000L + ms;
}

TEST_F(LatencyBetweenMachines, TestListsThePeerOnceAndPingsTheGroupOncePerAddress) {
  auto b = StartB();
  ASSERT_TRUE(b);
  auto a = StartA();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->WaitForPeer(lab_->address(1))) << "discovery never found bravo";

  PingCounter counter(*lab_, 2);
  const std::vector<std::string> lines = a->Type("test");
  ASSERT_EQ(lines.size(), 5U) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "Pinging peers... (2s)");
  EXPECT_EQ(lines[1], "");
  // Bravo answers the multicast ping and the unicast one: listed once.
  EXPECT_TRUE(std::regex_match(lines[2], AnswerFromB())) << lines[2];
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "1 peer(s) responded.");
  std::this_thread::sleep_for(200ms);  // the counter's last receive
  EXPECT_EQ(counter.pings(), 1) << "two ports on one address: one multicast ping";
}

TEST_F(LatencyBetweenMachines, NobodyAnswers) {
  auto a = StartA();
  ASSERT_TRUE(a);
  const std::vector<std::string> lines = a->Type("test");
  ASSERT_EQ(lines.size(), 3U) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "Pinging peers... (2s)");
  EXPECT_EQ(lines[1], "");
  EXPECT_TRUE(IsNobodyLine(lines[2])) << lines[2];
}

TEST_F(LatencyBetweenMachines, LoopPrintsACycleEveryWindowUntilStopped) {
  auto b = StartB();
  ASSERT_TRUE(b);
  auto a = StartA();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->WaitForPeer(lab_->address(1)));

  EXPECT_EQ(a->Type("test loop"),
            (std::vector<std::string>{"Starting continuous test. Type 'test stop' to stop.", ""}));
  // Each cycle: bravo's line, then an empty line.
  std::vector<std::string> answers;
  while (answers.size() < 3) {
    const auto line = a->Next();
    ASSERT_TRUE(line) << "the loop went quiet";
    ASSERT_TRUE(std::regex_match(*line, AnswerFromB())) << *line;
    answers.push_back(*line);
    ASSERT_EQ(a->Next(), "");
  }
  for (std::size_t i = 1; i < answers.size(); ++i) {
    EXPECT_GE(StampMillis(answers[i]) - StampMillis(answers[i - 1]), 1900)
        << "a cycle waits its 2-second window";
  }
  EXPECT_EQ(a->Type("test"),
            (std::vector<std::string>{"Test loop is running. Type 'test stop' first."}));

  // The stop is seen when bravo's next answer arrives; that window is not printed.
  std::vector<std::string> after_stop = a->Type("test stop");
  const auto stopping = std::find(after_stop.begin(), after_stop.end(), "Test loop stopping...");
  ASSERT_NE(stopping, after_stop.end()) << testing::PrintToString(after_stop);
  after_stop.erase(after_stop.begin(), stopping + 1);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    const std::vector<std::string> lines = a->Type("test stop");
    if (lines == std::vector<std::string>{"No test loop running."}) {
      break;
    }
    after_stop.insert(after_stop.end(), lines.begin(), lines.end());
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the loop never ended";
    std::this_thread::sleep_for(100ms);
  }
  for (const std::string& line : after_stop) {
    EXPECT_FALSE(std::regex_match(line, AnswerFromB())) << "printed after the stop: " << line;
  }
}

}  // namespace
}  // namespace quorvel
