// Latency test cycles with the dispatcher's side played by the test: answers are put
// into the application's pong slot while a cycle waits. The pings themselves are seen
// going out in the system test between simulated machines.

#include "commands/latency_test.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/local_time.hpp"
#include "commands/report_fixture.hpp"
#include "harness/network_lab.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::AppFixture;
using testing_support::ConsoleCapture;
using testing_support::Cyan;
using testing_support::Green;
using testing_support::Grey;
using testing_support::NetworkLab;
using testing_support::Shown;
using testing_support::Texts;
using testing_support::Yellow;

// One fixed moment for all cycles. Its hour depends on the machine's time zone, so the tests
// derive the expected stamp with local_time_hms_millis and do not write it out.
const auto kWhen = std::chrono::system_clock::time_point(std::chrono::milliseconds(1781791407512));

// The window is really waited for, while the wall clock stands still. That makes the printed
// stamps predictable whatever the timing.
LatencyClock ShortWindow(std::chrono::milliseconds window) {
  return {.window = window, .wall_now = [] { return kWhen; }};
}

// Takes the round trip third so that version and build can have defaults, whereas PeerResponse is
// filled with it last. Empty strings stand for a peer that sent neither.
PeerResponse Answer(std::string host, std::string ip, std::uint64_t rtt_us,
                    std::string version = "1.6.2", std::string build = "27514") {
  return {std::move(host), std::move(ip), std::move(version), std::move(build), rtt_us};
}

// Plays the dispatcher: waits for a cycle's receiver to be installed, then hands it the
// answers (as pongs arriving one after another would be).
std::thread AnswerWhenAsked(std::shared_ptr<PongSlot> slot, std::vector<PeerResponse> answers,
                            SharedFlag raise_first = nullptr) {
  // The thread owns its answers and shares the slot and flag, so it may outlive this call. The
  // caller must join it, since destroying a joinable std::thread ends the program.
  return std::thread(
      [slot = std::move(slot), answers = std::move(answers), raise_first = std::move(raise_first)] {
        std::optional<Sender<PeerResponse>> waiting;
        // A limit, so that a cycle that never starts fails the test and does not hang it.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!waiting && std::chrono::steady_clock::now() < deadline) {
          // Copies the sender out. The lock is a temporary and is released at the end of this
          // statement, before the sleep, which lets the cycle take the slot and install its
          // receiver.
          waiting = *slot->lock();
          std::this_thread::sleep_for(1ms);
        }
        // On failure this leaves the lambda, not the test: the thread ends without sending and the
        // test's own checks run on.
        ASSERT_TRUE(waiting) << "no cycle asked for answers";
        // Raised ahead of the answers, so a loop woken by the first one already finds the stop
        // request.
        if (raise_first) {
          raise_first->store(true);
        }
        for (const PeerResponse& answer : answers) {
          waiting->send(answer);
        }
      });
}

// Polls on the calling thread and tests the condition before the deadline, so a condition that
// already holds succeeds without sleeping.
bool Eventually(const std::function<bool()>& condition, std::chrono::seconds patience = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(LatencyLines, RoundTripUnitsVersionAndPadding) {
  const std::string stamp = "14:03:27.512";
  struct Case {
    PeerResponse answer;
    std::string line;
  } cases[] = {
      {Answer("bravo", "10.77.0.2", 999), "  " + Grey(stamp) + "  " + Green("ok") + "  " +
                                              Cyan("bravo" + std::string(15, ' ')) + "  " +
                                              Grey("10.77.0.2" + std::string(9, ' ')) +
                                              "  999 \u00B5s" + Grey("  v1.6.2  build 27514")},
      {Answer("bravo", "10.77.0.2", 1000, "", ""),
       "  " + Grey(stamp) + "  " + Green("ok") + "  " + Cyan("bravo" + std::string(15, ' ')) +
           "  " + Grey("10.77.0.2" + std::string(9, ' ')) + "  1 ms"},
      {Answer("B\u00fchne-links", "10.77.0.3", 2999, "1.6.2", ""),
       "  " + Grey(stamp) + "  " + Green("ok") + "  " +
           Cyan("B\u00fchne-links" + std::string(9, ' ')) + "  " +
           Grey("10.77.0.3" + std::string(9, ' ')) + "  2 ms" + Grey("  v1.6.2  build ")},
      // Longer than its column: shown whole.
      {Answer("a-very-long-machine-name-01", "10.77.0.4", 0, "", ""),
       "  " + Grey(stamp) + "  " + Green("ok") + "  " + Cyan("a-very-long-machine-name-01") + "  " +
           Grey("10.77.0.4" + std::string(9, ' ')) + "  0 \u00B5s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.hostname);
    EXPECT_EQ(answer_line(stamp, c.answer), Shown(c.line));
  }
  EXPECT_EQ(no_answer_line(stamp),
            Shown("  " + Grey(stamp) + "  " + Yellow("No peers responded.")));
}

class LatencyCycleTest : public AppFixture {};

TEST_F(LatencyCycleTest, SingleTestListsEachAddressOnceFirstAnswerWins) {
  ConsoleCapture console;
  // Started before the test call because that call blocks this thread until its window is over.
  std::thread dispatcher =
      AnswerWhenAsked(app_.pong_sender, {
                                            Answer("bravo", "10.77.0.2", 999),
                                            Answer("charlie", "10.77.0.3", 2999, "", ""),
                                            Answer("bravo-again", "10.77.0.2", 5),
                                        });
  run_single_latency_test(app_, ShortWindow(300ms));
  dispatcher.join();
  const std::string stamp = local_time_hms_millis(kWhen);
  // The heading reads "(2s)" even with a 300 ms window: it is fixed text, not the clock's value.
  EXPECT_EQ(Texts(console), (std::vector<std::string>{
                                "Pinging peers... (2s)",
                                "",
                                answer_line(stamp, Answer("bravo", "10.77.0.2", 999)),
                                answer_line(stamp, Answer("charlie", "10.77.0.3", 2999, "", "")),
                                "",
                                "2 peer(s) responded.",
                            }));
  EXPECT_FALSE(app_.pong_sender->lock()->has_value()) << "late pongs are dropped";
}

TEST_F(LatencyCycleTest, SingleTestWithoutAnswers) {
  ConsoleCapture console;
  run_single_latency_test(app_, ShortWindow(100ms));
  // With no answers the cycle ends at the "no peers" line, without a count.
  EXPECT_EQ(Texts(console),
            (std::vector<std::string>{"Pinging peers... (2s)", "",
                                      no_answer_line(local_time_hms_millis(kWhen))}));
  EXPECT_FALSE(app_.pong_sender->lock()->has_value());
}

// Prepares the flags a loop expects at its start. Running must be true beforehand, or a test
// waiting for it to fall would succeed at once. With no targets nothing is sent, and the shared
// slot and flags let the test steer the loop through the application.
LatencyLoopInputs LoopOf(const QuorvelApp& app, LatencyClock clock) {
  app.test_loop_stop->store(false);
  app.test_loop_running->store(true);
  return {.targets = {},
          .pong_sender = app.pong_sender,
          .stop = app.test_loop_stop,
          .running = app.test_loop_running,
          .instance_id = app.instance_id,
          .clock = std::move(clock)};
}

TEST_F(LatencyCycleTest, LoopPrintsEveryWindowUntilStopped) {
  ConsoleCapture console;
  ASSERT_TRUE(start_latency_loop(LoopOf(app_, ShortWindow(100ms))));
  const std::string nobody = no_answer_line(local_time_hms_millis(kWhen));
  // Three printed windows show that the loop repeats and does not stop after an unanswered one.
  ASSERT_TRUE(Eventually([&] {
    return console.count([&](const LogMessage& line) { return line.text == nobody; }) >= 3;
  }));
  app_.test_loop_stop->store(true);
  // Wait for the loop to finish before reading its lines, so that none can arrive between the
  // checks.
  ASSERT_TRUE(Eventually([&] { return !app_.test_loop_running->load(); }));
  EXPECT_TRUE(app_.test_loop_stop->load()) << "the next \"test loop\" clears it, not the loop";
  const std::vector<std::string> lines = Texts(console);
  // Three answers seen, each followed by an empty line, make at least six.
  ASSERT_GE(lines.size(), 6U);
  ASSERT_EQ(lines.size() % 2, 0U) << "each cycle: its line, then an empty one";
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_EQ(lines[i], nobody);
    EXPECT_EQ(lines[i + 1], "");
  }
}

TEST_F(LatencyCycleTest, StopDuringAWindowEndsTheLoopWithoutPrintingIt) {
  ConsoleCapture console;
  // A window far longer than the patience below: only the answer can end it in time.
  ASSERT_TRUE(start_latency_loop(LoopOf(app_, ShortWindow(60s))));
  // Raises the stop flag, then sends one answer. The answer ends the wait, the loop finds the flag
  // and discards what it has collected, so "late" must not appear.
  std::thread dispatcher =
      AnswerWhenAsked(app_.pong_sender, {Answer("late", "10.77.0.9", 10)}, app_.test_loop_stop);
  dispatcher.join();
  // 20 seconds is well under the 60-second window, so passing proves that the loop did not sit it
  // out.
  ASSERT_TRUE(Eventually([&] { return !app_.test_loop_running->load(); }, 20s));
  EXPECT_TRUE(Texts(console).empty());
  EXPECT_FALSE(app_.pong_sender->lock()->has_value());
}

// Real transports, made inside a simulated machine so that nothing reaches a real network.
TEST_F(LatencyCycleTest, OneTransportPerInterfaceAddressAndPeersFromDiscovery) {
  auto lab = NetworkLab::create(1);
  if (!lab) {
    GTEST_SKIP() << "no network namespaces: " << lab.error().text;
  }
  const std::string address = lab->address(0);
  // The sockets are created inside the simulated machine and stay bound to its network after
  // run_in returns.
  lab->run_in(0, [&] {
    auto recv_socket = TransportManager::create_recv_socket(address);
    ASSERT_TRUE(recv_socket) << recv_socket.error().text;
    // Three ports over two addresses: "keys" and "pads" share one, so two transports are expected.
    // A ping per port would reach the same network twice.
    for (const auto& [port, ip] : {std::pair{"keys", address}, std::pair{"pads", address},
                                   std::pair{"clock", std::string("127.0.0.1")}}) {
      auto transport = TransportManager::create(ip, *recv_socket);
      ASSERT_TRUE(transport) << transport.error().text;
      app_.ports().add_transport(port, std::move(*transport));
    }
  });
  PingTargets targets = ping_targets(app_);
  std::vector<std::string> ips;
  for (const auto& transport : targets.transports) {
    ips.push_back(transport->interface_ip());
  }
  // Sorted because the order in which ports are visited is not part of what is promised.
  std::sort(ips.begin(), ips.end());
  EXPECT_EQ(ips, (std::vector<std::string>{address, "127.0.0.1"}));
  EXPECT_TRUE(targets.peer_ips.empty()) << "no discovery, no unicast";

  // Three announcements from two machines: bravo appears with two ports but must be listed once.
  StartDiscovery("alpha", {testing_support::Announced("keys", "rx", "bravo", "10.77.0.2"),
                           testing_support::Announced("pads", "tx", "bravo", "10.77.0.2"),
                           testing_support::Announced("keys", "tx", "charlie", "10.77.0.3")});
  // Asked again because the earlier result was taken before discovery started and holds no peers.
  targets = ping_targets(app_);
  std::sort(targets.peer_ips.begin(), targets.peer_ips.end());
  EXPECT_EQ(targets.peer_ips, (std::vector<std::string>{"10.77.0.2", "10.77.0.3"}));
}

}  // namespace
}  // namespace quorvel
