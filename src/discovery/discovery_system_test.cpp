// Discovery between two simulated machines, each with its own avahi-daemon, and with
// Avahi's own tools as the other side. One discovery_probe process runs per machine.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/avahi_host.hpp"
#include "harness/network_lab.hpp"
#include "harness/sanitizer_options.hpp"
#include "harness/tree_paths.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::AvahiHost;
using testing_support::HostProcess;
using testing_support::NetworkLab;

// An upper bound rather than a delay: the waits below return as soon as their line arrives. Poll
// can overrun it, because it checks its deadline only between commands, and Command grants this
// time afresh for each answer line.
constexpr auto kPatience = 20s;  // mDNS probing, announcing and resolving take seconds
constexpr const char* kStopped =
    "mDNS browse stopped — peer discovery inactive. Use 'console restart' to recover.";

// A DiscoveryManager inside one machine, through discovery_probe's line protocol.
class Probe {
 public:
  explicit Probe(HostProcess process) : process_(std::move(process)) {}

  // The READY line's host name, or nullopt when the manager could not start.
  std::optional<std::string> WaitReady() {
    // Next puts log lines that arrive before READY into logs_, so none is lost while the manager
    // starts. An ERR line is recorded as a test failure here, but silence gives only nullopt, so
    // the caller must check the result.
    while (auto line = Next(kPatience)) {
      if (line->starts_with("READY\t")) {
        // "READY\t" is six characters long, so "READY\talpha" gives "alpha".
        return line->substr(6);
      }
      if (line->starts_with("ERR\t")) {
        ADD_FAILURE() << *line;
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // Runs a command; its answer lines, then "OK" or "ERR\t…" as the last element.
  std::vector<std::string> Command(const std::string& command) {
    // An answer does not say which command it belongs to, so this reads up to the closing line
    // before the caller can send another command. Log lines that arrive in between go to logs_
    // through Next and do not appear in the answer.
    std::vector<std::string> answer;
    if (!process_.write_line(command)) {
      return {"ERR\tprobe gone"};
    }
    while (auto line = Next(kPatience)) {
      answer.push_back(*line);
      // Answer lines of the queries begin with IP, PEER, DEVICE or NAME, so a line that begins
      // with "ERR" can only be the closing one.
      if (*line == "OK" || line->starts_with("ERR")) {
        return answer;
      }
    }
    // With this line each way out returns at least one element, so tests may call back() and
    // front() without checking for an empty vector.
    answer.push_back("ERR\tno answer");
    return answer;
  }

  // Repeats a query until `done` holds for its answer (or patience runs out).
  template <typename Done>
  std::vector<std::string> Poll(const std::string& query, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::vector<std::string> answer;
    // The query runs at least once. If `done` never holds, the last answer is returned without a
    // failure, so callers compare the result again and a mismatch then shows what the probe really
    // said.
    do {
      answer = Command(query);
      if (done(answer)) {
        return answer;
      }
      std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return answer;
  }

  // Waits until `line` ("LOG\t{kind}\t{text}") has been logged.
  bool WaitForLog(const std::string& line, std::chrono::milliseconds timeout = kPatience) {
    // Lines already in logs_ are searched first, so one that arrived during an earlier Command is
    // found at once. Nothing is removed: waiting twice for the same text matches the same old
    // line. Call this only between commands, because an answer line read here is dropped.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::find(logs_.begin(), logs_.end(), line) == logs_.end()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadOne(left)) {
        return false;
      }
    }
    return true;
  }

  // Ends the probe (its manager shuts down) and returns every line logged.
  const std::vector<std::string>& Quit() {
    // The probe prints BYE after its manager is destroyed and its log pump has been joined, so
    // reading up to BYE also collects what the shutdown logged. The returned reference points into
    // this Probe and lasts no longer than it does.
    process_.write_line("quit");
    while (auto line = Next(kPatience)) {
      if (*line == "BYE") {
        break;
      }
    }
    return logs_;
  }

  const std::vector<std::string>& logs() const { return logs_; }

 private:
  // The next line that is not a log line; log lines are collected on the way.
  std::optional<std::string> Next(std::chrono::milliseconds timeout) {
    // One deadline covers the whole search, so a steady flow of log lines cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto line = ReadOne(std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now()))) {
      if (!line->starts_with("LOG\t")) {
        return line;
      }
    }
    return std::nullopt;
  }

  // The next line of any sort; a log line is also collected.
  std::optional<std::string> ReadOne(std::chrono::milliseconds timeout) {
    // All reading from the process goes through here, which is what keeps logs_ complete and in
    // order of arrival whichever method was waiting.
    auto line = process_.read_line(timeout);
    if (line && line->starts_with("LOG\t")) {
      logs_.push_back(*line);
    }
    return line;
  }

  HostProcess process_;
  // Only ever grows, so CountPrefix over it counts for the probe's whole life, not since the last
  // command.
  std::vector<std::string> logs_;
};

std::size_t CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

class TwoMachines : public ::testing::Test {
 protected:
  void SetUp() override {
    // For ThreadSanitizer builds of the probe; other builds ignore it.
    testing_support::pass_sanitizer_option(
        "TSAN_OPTIONS",
        "suppressions=" + testing_support::source_path(QUORVEL_DISCOVERY_TSAN_SUPPRESSIONS));
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so the body can rely on
    // lab_ being set and on hosts_ holding both machines.
    auto lab = NetworkLab::create(2);
    if (!lab) {
      GTEST_SKIP() << "no network namespaces: " << lab.error().text;
    }
    lab_.emplace(std::move(*lab));
    // Virtual, and called from SetUp rather than from a constructor, so a derived fixture's names
    // take effect.
    const auto names = HostNames();
    for (std::size_t index = 0; index < names.size(); ++index) {
      auto host = AvahiHost::start(*lab_, index, names[index]);
      ASSERT_TRUE(host) << host.error().text;
      hosts_.push_back(std::move(*host));
    }
  }

  virtual std::array<std::string, 2> HostNames() const { return {"alpha", "bravo"}; }

  AvahiHost& A() { return hosts_.at(0); }
  AvahiHost& B() { return hosts_.at(1); }
  std::string AddressOfA() const { return lab_->address(0); }
  std::string AddressOfB() const { return lab_->address(1); }

  // Returns a probe that has already said READY, so the caller can send commands at once. On
  // nullopt there is nothing to talk to, which is why the tests stop with ASSERT_TRUE.
  std::optional<Probe> StartProbe(AvahiHost& host) {
    auto process = host.start_process(testing_support::built_path(QUORVEL_DISCOVERY_PROBE), {});
    if (!process) {
      ADD_FAILURE() << process.error().text;
      return std::nullopt;
    }
    Probe probe(std::move(*process));
    const auto name = probe.WaitReady();
    if (!name) {
      return std::nullopt;
    }
    EXPECT_EQ(*name, host.hostname()) << "the manager takes the machine's name";
    return probe;
  }

  enum class Listing { kResolved, kSeen };

  // avahi-browse on B until it reports a service whose line holds `needle`: a resolved
  // one ("=;" lines), or one merely seen in B's cache ("+;" lines, nothing resolved).
  std::string BrowseOnB(const std::string& needle, Listing listing = Listing::kResolved) {
    const bool resolved = listing == Listing::kResolved;
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      // Bounded: a browse whose resolve never ends would otherwise hold the test for
      // ever; the next round starts a fresh one.
      auto run = B().run(
          "timeout", {"10", "avahi-browse", resolved ? "-r" : "-c", "-p", "-t", "_quorvel._udp"});
      if (run) {
        output = run->standard_output;
        std::size_t start = 0;
        while (start < output.size()) {
          const std::size_t end = output.find('\n', start);
          std::string line = output.substr(start, end - start);
          if (line.starts_with(resolved ? "=;" : "+;") && line.find(needle) != std::string::npos) {
            return line;
          }
          start = end == std::string::npos ? output.size() : end + 1;
        }
      }
      std::this_thread::sleep_for(300ms);
    }
    ADD_FAILURE() << "avahi-browse never showed " << needle << ":\n" << output;
    return {};
  }

  // Declared before hosts_ because members are destroyed in reverse order: the daemons go before
  // the lab they run in.
  std::optional<NetworkLab> lab_;
  std::vector<AvahiHost> hosts_;
};

TEST_F(TwoMachines, PeersAreListedQuietlyUntilAnnouncingAndReportedWhenTheyLeave) {
  auto b = StartProbe(B());
  ASSERT_TRUE(b);
  ASSERT_EQ(b->Command("browse").back(), "OK");
  auto a = StartProbe(A());
  ASSERT_TRUE(a);
  ASSERT_EQ(a->Command("browse").back(), "OK");
  ASSERT_EQ(a->Command("register\tmidi_sync\ttx\t" + AddressOfA() + "\t47910").back(), "OK");
  ASSERT_EQ(a->Command("register\tdrums\tbidir\t" + AddressOfA() + "\t47910").back(), "OK");
  EXPECT_EQ(a->Command("register\tbroken\ttx\tnot found\t47910").back(),
            "ERR\tnot an address: not found");

  // Three lines are two DEVICE lines and the closing OK.
  const auto listed = b->Poll("remote", [](const auto& answer) { return answer.size() == 3; });
  // drums comes first although it was registered second, because the table sorts devices by name.
  EXPECT_EQ(listed, (std::vector<std::string>{"DEVICE\tdrums\talpha\tbidir",
                                              "DEVICE\tmidi_sync\talpha\ttx", "OK"}));
  EXPECT_EQ(b->Command("peers\tmidi_sync"), (std::vector<std::string>{"PEER\talpha\ttx", "OK"}));
  // Both ports share one address, and the query lists each address once.
  EXPECT_EQ(b->Command("ips"), (std::vector<std::string>{"IP\t" + AddressOfA(), "OK"}));
  EXPECT_EQ(CountPrefix(b->logs(), "LOG\t0\tNew peer found"), 0U) << "start-up stays quiet";
  EXPECT_EQ(a->Command("remote"), std::vector<std::string>{"OK"}) << "its own ports are no peers";

  ASSERT_EQ(b->Command("announce").back(), "OK");
  ASSERT_EQ(a->Command("register\tkeys\trx\t" + AddressOfA() + "\t47910").back(), "OK");
  // Only a key that is new while announcing is on gives this line. midi_sync and drums were
  // already in the table, so they stay unreported and the count at the end of the test is 1.
  EXPECT_TRUE(
      b->WaitForLog("LOG\t0\tNew peer found: keys (rx) on alpha [" + AddressOfA() + ":47910]"));

  a->Quit();  // shuts its manager down: the services are withdrawn
  for (const std::string device : {"midi_sync (tx)", "drums (bidir)", "keys (rx)"}) {
    EXPECT_TRUE(b->WaitForLog("LOG\t2\tPeer disconnected: " + device + " on alpha [" +
                              AddressOfA() + ":47910]"))
        << device;
  }
  EXPECT_EQ(b->Command("remote"), std::vector<std::string>{"OK"});
  EXPECT_EQ(CountPrefix(b->Quit(), "LOG\t0\tNew peer found"), 1U);
}

// avahi-browse's parsable line: "=;eth0;IPv4;{instance};_quorvel._udp;local;{host};
// {address};{port};{TXT, each quoted}".
TEST_F(TwoMachines, AvahiBrowseSeesTheRegistrationAsAnnounced) {
  for (const char* machine : {"alpha", "alpha-studio"}) {
    SCOPED_TRACE(machine);
    // The second time the machine's name is not the one Avahi answers for.
    ASSERT_TRUE(A().rename(machine));
    auto a = StartProbe(A());
    ASSERT_TRUE(a);
    ASSERT_EQ(a->Command("register\tmidi_sync\ttx\t" + AddressOfA() + "\t47910").back(), "OK");
    ASSERT_EQ(a->Command("register\tdrums\trx\t" + AddressOfA() + "\t47910").back(), "OK")
        << "a second port of the same host name";
    // The escape is a backslash and the character's code in three decimal digits, and 64 is '@'.
    const std::string instance = std::string("midi_sync\\064") + machine;  // '@' escaped
    EXPECT_NE(BrowseOnB(std::string(";IPv4;drums\\064") + machine + ";"), "");
    const std::string line = BrowseOnB(";IPv4;" + instance + ";");
    EXPECT_NE(line.find(";IPv4;" + instance + ";_quorvel._udp;local;" + machine + ".local;" +
                        AddressOfA() + ";47910;"),
              std::string::npos)
        << line;
    // Each property is searched for separately, so their order within the line does not matter.
    for (const std::string& property : std::vector<std::string>{
             "\"device=midi_sync\"", "\"mode=tx\"", std::string("\"hostname=") + machine + "\""}) {
      EXPECT_NE(line.find(property), std::string::npos) << property << " in " << line;
    }
    // Ends this manager before the next round renames the machine and starts another.
    a->Quit();
  }
}

TEST_F(TwoMachines, HandWrittenAnnouncementsAreSeenAsReceived) {
  auto b = StartProbe(B());
  ASSERT_TRUE(b);
  ASSERT_EQ(b->Command("browse").back(), "OK");
  // The order matters: front() must be the "hand@made" publisher, the one withdrawn below.
  std::list<HostProcess> publishers;
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"-s", "hand@made", "_quorvel._udp", "47910", "device=hand", "mode=rx",
            "hostname=handhost"},
           {"-s", "bare", "_quorvel._udp", "5004"},
           {"-s", "we.ird@na.me", "_quorvel._udp", "47910", "device=B\xc3\xbchne.main@x",
            "mode=\xff", "hostname=na.me"}}) {
    auto publisher = A().start_process("avahi-publish", arguments);
    ASSERT_TRUE(publisher) << publisher.error().text;
    publishers.push_back(std::move(*publisher));
  }
  const auto listed = b->Poll("remote", [](const auto& answer) { return answer.size() == 4; });
  // Sorting is by bytes, so "B" (0x42) precedes "h" and "u". The lone byte 0xFF is not valid UTF-8
  // and is shown as U+FFFD, whose bytes are EF BF BD. The "bare" service has no TXT data, so all
  // three of its fields read "unknown".
  EXPECT_EQ(listed, (std::vector<std::string>{"DEVICE\tB\xc3\xbchne.main@x\tna.me\t\xef\xbf\xbd",
                                              "DEVICE\thand\thandhost\trx",
                                              "DEVICE\tunknown\tunknown\tunknown", "OK"}));
  EXPECT_EQ(b->Command("ips"), (std::vector<std::string>{"IP\t" + AddressOfA(), "OK"}));

  ASSERT_EQ(b->Command("announce").back(), "OK");
  publishers.front().terminate();  // avahi-publish ends: "hand@made" is withdrawn
  EXPECT_TRUE(b->WaitForLog("LOG\t2\tPeer disconnected: hand (rx) on handhost [" + AddressOfA() +
                            ":47910]"));
  for (HostProcess& publisher : publishers) {
    publisher.terminate();
  }
}

// The service is announced once, pointing at a host name that nobody answers for yet:
// Avahi gives up resolving it after about 5 s. The address comes later, and the peer is
// then found although the service itself is never announced again.
TEST_F(TwoMachines, AServiceWhoseHostAnswersOnlyLaterIsFoundWithoutBeingAnnouncedAgain) {
  auto b = StartProbe(B());
  ASSERT_TRUE(b);
  ASSERT_EQ(b->Command("browse").back(), "OK");
  ASSERT_EQ(b->Command("announce").back(), "OK");
  auto service =
      A().start_process("avahi-publish", {"-s", "-H", "late.local", "keys@late", "_quorvel._udp",
                                          "47910", "device=keys", "mode=tx", "hostname=late"});
  ASSERT_TRUE(service) << service.error().text;

  // Once B has the service in its cache the engine there has begun resolving it; a resolve
  // begun after that one, and failing, shows that the engine's has failed too.
  ASSERT_NE(BrowseOnB(";keys\\064late;", Listing::kSeen), "");
  auto witness = B().run("timeout", {"20", "avahi-browse", "-r", "-p", "-t", "_quorvel._udp"});
  ASSERT_TRUE(witness) << witness.error().text;
  ASSERT_NE(witness->standard_error.find("Failed to resolve service 'keys@late'"),
            std::string::npos)
      << witness->standard_output << witness->standard_error;
  EXPECT_EQ(b->Command("peers\tkeys"), std::vector<std::string>{"OK"});

  auto address = A().start_process("avahi-publish", {"-a", "-R", "late.local", AddressOfA()});
  ASSERT_TRUE(address) << address.error().text;
  const std::vector<std::string> listed = {"PEER\tlate\ttx", "OK"};
  EXPECT_EQ(b->Poll("peers\tkeys", [&](const auto& answer) { return answer == listed; }), listed);
  EXPECT_EQ(b->Command("ips"), (std::vector<std::string>{"IP\t" + AddressOfA(), "OK"}));
  EXPECT_TRUE(
      b->WaitForLog("LOG\t0\tNew peer found: keys (tx) on late [" + AddressOfA() + ":47910]"));
  address->terminate();
  service->terminate();
}

// A machine whose address changes reloads its engine, which withdraws its ports and
// announces them again, perhaps with another mode: the other engine follows it to the new
// address and mode. The new address takes another prefix, so that removing the old one
// (the interface's primary address) leaves it in place.
TEST_F(TwoMachines, APeerAnnouncedAnewIsListedWithItsNewAddressAndMode) {
  auto b = StartProbe(B());
  ASSERT_TRUE(b);
  ASSERT_EQ(b->Command("browse").back(), "OK");
  ASSERT_EQ(b->Command("announce").back(), "OK");
  auto a = StartProbe(A());
  ASSERT_TRUE(a);
  ASSERT_EQ(a->Command("register\tkeys\ttx\t" + AddressOfA() + "\t47910").back(), "OK");
  ASSERT_TRUE(
      b->WaitForLog("LOG\t0\tNew peer found: keys (tx) on alpha [" + AddressOfA() + ":47910]"));

  const std::string moved = lab_->address(99);
  ASSERT_TRUE(lab_->ip_in(0, {"address", "add", moved + "/25", "dev", NetworkLab::kInterface}));
  ASSERT_TRUE(
      lab_->ip_in(0, {"address", "del", AddressOfA() + "/24", "dev", NetworkLab::kInterface}));
  a->Quit();
  EXPECT_TRUE(
      b->WaitForLog("LOG\t2\tPeer disconnected: keys (tx) on alpha [" + AddressOfA() + ":47910]"));
  auto reloaded = StartProbe(A());
  ASSERT_TRUE(reloaded);
  ASSERT_EQ(reloaded->Command("register\tkeys\trx\t" + moved + "\t47910").back(), "OK");

  EXPECT_TRUE(b->WaitForLog("LOG\t0\tNew peer found: keys (rx) on alpha [" + moved + ":47910]"));
  EXPECT_EQ(b->Command("peers\tkeys"), (std::vector<std::string>{"PEER\talpha\trx", "OK"}));
  EXPECT_EQ(b->Command("ips"), (std::vector<std::string>{"IP\t" + moved, "OK"}));
}

// A host name with no IPv4 address: the peer is listed with the IPv6 one.
TEST_F(TwoMachines, AServiceWhoseHostHasOnlyAnIPv6AddressIsListedWithIt) {
  auto b = StartProbe(B());
  ASSERT_TRUE(b);
  ASSERT_EQ(b->Command("browse").back(), "OK");
  auto address = A().start_process("avahi-publish", {"-a", "-R", "six.local", "fd00::77"});
  ASSERT_TRUE(address) << address.error().text;
  auto service =
      A().start_process("avahi-publish", {"-s", "-H", "six.local", "pads@six", "_quorvel._udp",
                                          "47910", "device=pads", "mode=rx", "hostname=six"});
  ASSERT_TRUE(service) << service.error().text;

  const std::vector<std::string> listed = {"IP\tfd00::77", "OK"};
  EXPECT_EQ(b->Poll("ips", [&](const auto& answer) { return answer == listed; }), listed);
  EXPECT_EQ(b->Command("peers\tpads"), (std::vector<std::string>{"PEER\tsix\trx", "OK"}));
  service->terminate();
  address->terminate();
}

TEST_F(TwoMachines, StoppingAvahiEndsTheBrowseWithOneWarning) {
  auto b = StartProbe(B());
  ASSERT_TRUE(b);
  ASSERT_EQ(b->Command("browse").back(), "OK");
  ASSERT_TRUE(B().stop_avahi());
  EXPECT_TRUE(b->WaitForLog(std::string("LOG\t3\t") + kStopped));
  EXPECT_EQ(b->Command("ips"), std::vector<std::string>{"OK"}) << "the manager still answers";
  const auto& logs = b->Quit();
  // Counted after Quit, so a second warning logged during the manager's own shutdown would show up
  // here.
  EXPECT_EQ(CountPrefix(logs, std::string("LOG\t3\t") + kStopped), 1U);
}

TEST_F(TwoMachines, AServiceNameTakenOnTheNetworkIsAnnouncedUnderAvahisAlternative) {
  // Another program on B already announces "keys@alpha", with other content.
  auto squatter = B().start_process("avahi-publish", {"-s", "keys@alpha", "_quorvel._udp", "5004",
                                                      "device=keys", "mode=rx", "hostname=alpha"});
  ASSERT_TRUE(squatter) << squatter.error().text;
  // The other announcement must be visible on the network before A registers; otherwise the two
  // could race for the name and the collision might fall on the other program.
  ASSERT_NE(BrowseOnB(";IPv4;keys\\064alpha;_quorvel._udp;local;bravo.local;"), "");

  auto a = StartProbe(A());
  ASSERT_TRUE(a);
  ASSERT_EQ(a->Command("register\tkeys\ttx\t" + AddressOfA() + "\t47910").back(), "OK");
  const std::string collision =
      "LOG\t3\tmDNS name collision: the service name 'keys@alpha' is taken on the network, "
      "announcing as 'keys@alpha #2'";
  EXPECT_TRUE(a->WaitForLog(collision));
  // Looks for A's host, address and port rather than the service name, so the line is found
  // whatever name Avahi chose; the check below then tests that name.
  const std::string line = BrowseOnB(";alpha.local;" + AddressOfA() + ";47910;");
  // In decimal escapes \032 is a space and \035 is '#', so "\0352" reads as "#2" and the whole
  // name as "keys@alpha #2".
  EXPECT_NE(line.find(";IPv4;keys\\064alpha\\032\\0352;_quorvel._udp;local;alpha.local;"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("\"mode=tx\""), std::string::npos) << "its own content: " << line;
  std::this_thread::sleep_for(2s);  // time for a second collision line, were there one
  EXPECT_EQ(CountPrefix(a->Quit(), "LOG\t3\tmDNS name collision"), 1U);
  squatter->terminate();
}

TEST_F(TwoMachines, AnnouncementsComeBackAfterAvahiChangesItsOwnHostName) {
  auto a = StartProbe(A());
  ASSERT_TRUE(a);
  ASSERT_EQ(a->Command("browse").back(), "OK");
  auto b = StartProbe(B());
  ASSERT_TRUE(b);
  ASSERT_EQ(b->Command("register\tkeys\ttx\t" + AddressOfB() + "\t47910").back(), "OK");
  const std::vector<std::string> listed = {"PEER\tbravo\ttx", "OK"};
  ASSERT_EQ(a->Poll("peers\tkeys", [&](const auto& answer) { return answer == listed; }), listed);

  // B's Avahi is told to take A's name: it collides and settles on "alpha-2", withdrawing
  // every record meanwhile. The engine on B keeps its own name and announces it again.
  ASSERT_EQ(a->Command("announce").back(), "OK");
  ASSERT_TRUE(B().run("avahi-set-host-name", {"alpha"}));
  EXPECT_TRUE(
      a->WaitForLog("LOG\t2\tPeer disconnected: keys (tx) on bravo [" + AddressOfB() + ":47910]"));
  // Reporting was switched on only after the first listing, which therefore logged nothing. This
  // line can only come from the second announcement, after the removal had cleared the entry.
  EXPECT_TRUE(
      a->WaitForLog("LOG\t0\tNew peer found: keys (tx) on bravo [" + AddressOfB() + ":47910]"));
  EXPECT_EQ(a->Command("peers\tkeys"), listed);
  EXPECT_NE(BrowseOnB(";IPv4;keys\\064bravo;_quorvel._udp;local;bravo.local;" + AddressOfB()), "");
}

// avahi-browse left running on one machine, browsing the session type as a Mac's Audio
// MIDI Setup does. Its parsable lines: "+;{interface};IPv4;{instance};_apple-midi._udp;
// local" when an instance appears, "=;…;{host};{address};{port};{TXT}" once resolved,
// "-;…" when it is withdrawn. Instance names come escaped: a space as "\032".
class SessionBrowser {
 public:
  explicit SessionBrowser(HostProcess process) : process_(std::move(process)) {}

  // Waits for a line that starts with `event` ("=" or "-") and holds `needle`; returns it,
  // or empty text when none comes within the patience.
  std::string WaitFor(const std::string& event, const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const auto line = left.count() > 0 ? process_.read_line(left) : std::nullopt;
      if (!line) {
        ADD_FAILURE() << "avahi-browse never showed " << event << " " << needle << ":\n" << seen_;
        return {};
      }
      seen_ += *line + "\n";
      if (line->starts_with(event + ";") && line->find(needle) != std::string::npos) {
        return *line;
      }
    }
  }

 private:
  HostProcess process_;
  std::string seen_;
};

class SessionOnTwoMachines : public TwoMachines {
 protected:
  std::optional<SessionBrowser> StartSessionBrowserOnB() {
    // No -t: it keeps browsing, and reports withdrawals as they happen. Ends with B.
    auto process = B().start_process("avahi-browse", {"-r", "-p", "_apple-midi._udp"});
    if (!process) {
      ADD_FAILURE() << process.error().text;
      return std::nullopt;
    }
    return SessionBrowser(std::move(*process));
  }

  // The resolved line's fields after the instance: type, domain, host, address, port and
  // the TXT, which a session announcement leaves empty.
  std::string Resolved(const std::string& instance, std::uint16_t port) const {
    return ";IPv4;" + instance + ";_apple-midi._udp;local;alpha.local;" + AddressOfA() + ";" +
           std::to_string(port) + ";";
  }
};

TEST_F(SessionOnTwoMachines, ASessionClientSeesTheSessionComeAndGoBesideThePort) {
  auto browser = StartSessionBrowserOnB();
  ASSERT_TRUE(browser);
  auto a = StartProbe(A());
  ASSERT_TRUE(a);
  ASSERT_EQ(a->Command("register\tkeys\tbidir\t" + AddressOfA() + "\t47910").back(), "OK");
  ASSERT_EQ(a->Command("session\tkeys\t" + AddressOfA() + "\t5004").back(), "OK");
  const std::string instance = "keys\\032on\\032alpha";
  const std::string resolved = browser->WaitFor("=", Resolved(instance, 5004));
  EXPECT_TRUE(resolved.ends_with(Resolved(instance, 5004))) << "no TXT properties: " << resolved;

  // Withdrawn, the session goes; the port's announcement to engines stays.
  ASSERT_EQ(a->Command("unsession\tkeys").back(), "OK");
  EXPECT_NE(browser->WaitFor("-", ";IPv4;" + instance + ";_apple-midi._udp;local"), "");
  EXPECT_NE(BrowseOnB(";IPv4;keys\\064alpha;_quorvel._udp;local;alpha.local;"), "");

  // Offered again, on another port; a quit withdraws it with everything else.
  ASSERT_EQ(a->Command("session\tkeys\t" + AddressOfA() + "\t5010").back(), "OK");
  EXPECT_NE(browser->WaitFor("=", Resolved(instance, 5010)), "");
  a->Quit();
  EXPECT_NE(browser->WaitFor("-", ";IPv4;" + instance + ";_apple-midi._udp;local"), "");
}

TEST_F(SessionOnTwoMachines, ASessionNameTakenOnTheNetworkIsOfferedUnderAvahisAlternative) {
  // Another program on B already offers a session "keys on alpha".
  auto squatter =
      B().start_process("avahi-publish", {"-s", "keys on alpha", "_apple-midi._udp", "5004"});
  ASSERT_TRUE(squatter) << squatter.error().text;
  auto browser = StartSessionBrowserOnB();
  ASSERT_TRUE(browser);
  ASSERT_NE(browser->WaitFor("=", ";IPv4;keys\\032on\\032alpha;_apple-midi._udp;local;bravo"), "");

  auto a = StartProbe(A());
  ASSERT_TRUE(a);
  ASSERT_EQ(a->Command("session\tkeys\t" + AddressOfA() + "\t5004").back(), "OK");
  EXPECT_TRUE(
      a->WaitForLog("LOG\t3\tmDNS name collision: the service name 'keys on alpha' is taken on "
                    "the network, announcing as 'keys on alpha #2'"));
  const std::string renamed = "keys\\032on\\032alpha\\032\\0352";
  EXPECT_NE(browser->WaitFor("=", Resolved(renamed, 5004)), "");

  // Withdrawn under the name it carries now; the other program's session stays.
  ASSERT_EQ(a->Command("unsession\tkeys").back(), "OK");
  EXPECT_NE(browser->WaitFor("-", ";IPv4;" + renamed + ";_apple-midi._udp;local"), "");
  const auto run = B().run("timeout", {"10", "avahi-browse", "-r", "-p", "-t", "_apple-midi._udp"});
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->standard_output.find(renamed), std::string::npos) << run->standard_output;
  EXPECT_NE(run->standard_output.find(";keys\\032on\\032alpha;_apple-midi._udp;local;bravo"),
            std::string::npos)
      << run->standard_output;
  EXPECT_EQ(CountPrefix(a->Quit(), "LOG\t3\tmDNS name collision"), 1U);
  squatter->terminate();
}

// Two machines that were given the same name, each with its own Avahi: the second
// daemon to come up already answers for "studio-2", and the engine there finds the name
// taken when it announces it.
class TwoMachinesOfOneName : public TwoMachines {
 protected:
  std::array<std::string, 2> HostNames() const override { return {"studio", "studio"}; }
};

// Which machine loses the name is not fixed, so the test first finds out and then derives every
// expected line from `renamed`. Both probes browse and announce before either registers, so each
// must log the other's port as new.
TEST_F(TwoMachinesOfOneName, OneTakesAvahisAlternativeNameAndEachListsTheOther) {
  std::vector<Probe> probes;
  for (AvahiHost* host : {&A(), &B()}) {
    auto probe = StartProbe(*host);
    ASSERT_TRUE(probe);
    ASSERT_EQ(probe->Command("browse").back(), "OK");
    ASSERT_EQ(probe->Command("announce").back(), "OK");
    probes.push_back(std::move(*probe));
  }
  const std::array<std::string, 2> addresses = {AddressOfA(), AddressOfB()};
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(probes[i].Command("register\tkeys\ttx\t" + addresses[i] + "\t47910").back(), "OK");
  }
  // Poll ends early only on the renamed machine. The one that keeps "studio" never meets the
  // condition, so its call lasts the full patience and returns the last answer, "NAME\tstudio".
  const auto name_of = [&](std::size_t i) {
    return probes[i]
        .Poll("name", [](const auto& answer) { return answer.front() != "NAME\tstudio"; })
        .front();
  };
  // Whichever machine lost the name announces itself under Avahi's alternative.
  const std::array<std::string, 2> names = {name_of(0), name_of(1)};
  // If neither name is "studio-2" this picks 1, and the next assertion fails.
  const std::size_t renamed = names[0] == "NAME\tstudio-2" ? 0 : 1;
  ASSERT_EQ(names[renamed], "NAME\tstudio-2");
  ASSERT_EQ(names[1 - renamed], "NAME\tstudio") << "the other keeps its name";

  // With renamed == 1 this is {"studio", "studio-2"}: entry i is the name under which the other
  // machine must list machine i.
  const std::array<std::string, 2> seen_as = {renamed == 0 ? "studio-2" : "studio",
                                              renamed == 1 ? "studio-2" : "studio"};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(seen_as[i]);
    const std::size_t other = 1 - i;
    const std::vector<std::string> peer = {"PEER\t" + seen_as[other] + "\ttx", "OK"};
    EXPECT_EQ(probes[i].Poll("peers\tkeys", [&](const auto& answer) { return answer == peer; }),
              peer);
    EXPECT_EQ(probes[i].Command("ips"),
              (std::vector<std::string>{"IP\t" + addresses[other], "OK"}));
    EXPECT_TRUE(probes[i].WaitForLog("LOG\t0\tNew peer found: keys (tx) on " + seen_as[other] +
                                     " [" + addresses[other] + ":47910]"));
  }
  std::this_thread::sleep_for(2s);  // time for a second collision line, were there one
  std::size_t collision_lines = 0;
  for (Probe& probe : probes) {
    // Summed over both probes, so a collision line from the machine that kept its name would also
    // break the count of 1.
    collision_lines += CountPrefix(probe.Quit(), "LOG\t3\tmDNS name collision");
  }
  EXPECT_EQ(collision_lines, 1U);
  // Quit has already collected everything, so logs() only reads. The full text shows that the
  // single collision concerned the machine's name, not a service name as in the "keys@alpha" test.
  EXPECT_EQ(CountPrefix(probes[renamed].logs(),
                        "LOG\t3\tmDNS name collision: another machine on the network is named "
                        "'studio', announcing this one as 'studio-2'"),
            1U);
}

}  // namespace
}  // namespace quorvel
