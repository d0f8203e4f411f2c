// The start-up sequence, the full reload and supervision on the in-memory MIDI system,
// with interfaces, mDNS and time supplied by the test. Nothing here opens a socket: the
// ports that would need one are in startup_network_test.cpp.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "app/startup_fixture.hpp"
#include "app/supervision.hpp"
#include "base/styled_text.hpp"
#include "midi_virtual/memory_backend.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::bare_lines;
using testing_support::ConfigDirectory;
using testing_support::ConsoleCapture;
using testing_support::Eventually;
using testing_support::lines_between;
using testing_support::ManualClock;
using testing_support::RecordingDaemon;

// One section for each way a port can end up without a network: local, off, an unknown mode, a
// transmitting port kept alive by its loopback, a bidirectional one that loopback does not save,
// an address found on no interface, and an empty network value. The commands at the end move the
// monitor, the filters and the discovery interval off their defaults (the interval from 3 s to 7
// s), so a test can tell whether they ran.
constexpr std::string_view kEveryOfflinePort =
    "[keys]\n"
    "network = local\n"
    "[paused]\n"
    "mode = off\n"
    "network = eth0\n"
    "[weird]\n"
    "mode = sideways\n"
    "network = eth0\n"
    "[sender]\n"
    "mode = tx\n"
    "loopback = ON\n"
    "network = eth9\n"
    "[duplex]\n"
    "mode = bidir\n"
    "loopback = on\n"
    "network = eth9\n"
    "[listener]\n"
    "mode = rx\n"
    "network = 10.9.9.9\n"
    "[blank]\n"
    "mode = tx\n"
    "network =\n"
    "[startup commands]\n"
    "midi monitor on\n"
    "filter realtime\n"
    "discovery 7\n";

// Fixture that gives the application an in-memory MIDI system, a manual clock, a table of
// interfaces and a recording mDNS daemon. The application shares these objects through shared
// pointers, so a test can change or inspect them while it runs.
class StartupTest : public testing::Test {
 protected:
  // An entry is an interface name and an address, and "not found" in either place marks the
  // missing half.
  StartupTest() {
    // eth9 is listed without an address; 10.9.9.9 is on no interface.
    interfaces_->insert({"eth9", {"eth9", "not found"}});
    // The address is known here although no interface carries it, so the listener port is skipped
    // and yet announced with 10.9.9.9.
    interfaces_->insert({"10.9.9.9", {"not found", "10.9.9.9"}});
  }

  // Builds the application at the first call and returns the same one afterwards, so a test can
  // prepare its files and mdns_available_ before anything starts.
  QuorvelApp& App() {
    if (!app_) {
      app_.emplace(backend_, AppEnvironment{.clock = clock_,
                                            .resolve_interface = Resolver(),
                                            .create_discovery = DiscoveryFactory()});
    }
    return *app_;
  }

  // Settings the test has not named resolve as an unknown interface name does.
  std::function<NetworkInfo(std::string_view)> Resolver() const {
    // The lambda shares ownership of the table instead of copying its contents. An address that a
    // test changes later is therefore seen at the next resolution, which the promotion test relies
    // on when it gives eth9 a new address.
    return [interfaces = interfaces_](std::string_view setting) {
      auto known = interfaces->find(std::string(setting));
      return known != interfaces->end() ? known->second
                                        : NetworkInfo{std::string(setting), "not found"};
    };
  }

  // The lambda captures the fixture itself and reads mdns_available_ each time discovery is
  // created, not when the application is built. It must not be called after the fixture has gone.
  std::function<Result<DiscoveryManager>()> DiscoveryFactory() const {
    return [this]() -> Result<DiscoveryManager> {
      if (!mdns_available_) {
        return Error{"no mDNS daemon here"};
      }
      // Each daemon writes into the one shared record. The host name given here becomes the second
      // half of every instance name, as in "sender@stage-left".
      return DiscoveryManager::with_daemon(std::make_unique<RecordingDaemon>(announced_),
                                           "stage-left");
    };
  }

  // Puts each announcement on one line as instance, mode, address and port, for example
  // "sender@stage-left tx not found:47910". The mode is taken from the second TXT entry, so the
  // order of those entries matters; at() throws if there are fewer than two. The record's mutex is
  // held for the whole walk.
  std::vector<std::string> AnnouncedNames() {
    std::lock_guard lock(announced_->mutex);
    std::vector<std::string> names;
    for (const ServiceAnnouncement& announcement : announced_->announced) {
      names.push_back(announcement.instance_name + " " + announcement.txt.at(1).second + " " +
                      announcement.address + ":" + std::to_string(announcement.port));
    }
    return names;
  }

  // The lines of the last start-up, from its first line to the status block's end.
  std::vector<std::string> StartupLines() {
    const std::vector<std::string> lines = bare_lines(console_);
    // The search runs backwards to find the latest start-up when there were several. A reverse
    // iterator's base() points one past its match, hence the step back by one. At least one
    // start-up must have been printed before this is called.
    auto first = std::find(lines.rbegin(), lines.rend(), "Opening MIDI devices...");
    std::vector<std::string> tail(first.base() - 1, lines.end());
    // Only the default interval of 3 s is recognised as the end of the status block. With any
    // other interval neither line is found and the result runs to the end of the console output.
    auto end = std::find(tail.begin(), tail.end(), "Peer Discovery: ENABLED (3s)");
    if (end == tail.end()) {
      end = std::find(tail.begin(), tail.end(), "Peer Discovery: DISABLED (3s)");
    }
    return {tail.begin(), end == tail.end() ? end : end + 1};
  }

  // Plays a note into the port's destination and waits for the same bytes from its source. The
  // listener is registered before the note is delivered, so a fast engine thread cannot answer
  // unheard. A port without a destination gives false at once; silence or other bytes give false
  // after at most 5 s of waiting.
  bool HearsEcho(std::string_view port) {
    auto heard = backend_->listen(port);
    const std::vector<std::uint8_t> note = {0x90, 60, 100};
    if (!backend_->deliver(port, note)) {
      return false;
    }
    return heard.recv_for(5s) == note;
  }

  ConsoleCapture console_;
  ConfigDirectory directory_;
  std::shared_ptr<MemoryBackend> backend_ = std::make_shared<MemoryBackend>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<std::map<std::string, NetworkInfo>> interfaces_ =
      std::make_shared<std::map<std::string, NetworkInfo>>();
  std::shared_ptr<RecordingDaemon::Record> announced_ = std::make_shared<RecordingDaemon::Record>();
  bool mdns_available_ = true;
  // Declared last so that it is destroyed first: the discovery factory inside it still refers to
  // this fixture's members.
  std::optional<QuorvelApp> app_;
};

// Follows one file through everything a start-up leaves behind: console lines, device statuses,
// waiting ports, transports and announcements. The local, disabled and invalid ports are missing
// from the announcements, while the skipped ones are present.
TEST_F(StartupTest, EveryPortWithoutANetworkOpensByItsOwnRuleInFileOrder) {
  directory_.write(std::string(kEveryOfflinePort));
  auto loaded = App().load_config("quorvel.ini");
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(*loaded, "");

  // A second application on a MIDI system of its own supplies the replies to the commands. The
  // test thus checks that the replies are printed in place without fixing their wording, and the
  // application under test is not touched by these extra calls.
  QuorvelApp reference(std::make_shared<MemoryBackend>());
  const std::vector<std::string> expected = {
      "Opening MIDI devices...",
      "  keys (local) \U0001f50c local port (no network)",
      "  paused (off) \u23f8\ufe0f disabled",
      "  weird (sideways) \u274c invalid mode: Invalid mode: sideways. Use TX, RX, BIDIR, or OFF",
      "  sender (tx) \u26a1 loopback only (no network)",
      "  duplex (bidir) \u274c skipped (network error)",
      "  listener (rx) \u274c skipped (network error)",
      "  blank (tx) \u274c skipped (missing network)",
      "",
      "Executing startup commands...",
      "  > midi monitor on: " + reference.execute_startup_command("midi monitor on"),
      "  > filter realtime: " + reference.execute_startup_command("filter realtime"),
      "  > discovery 7: " + reference.execute_startup_command("discovery 7"),
      "quorvel.ini loaded successfully",
      "",
      "System Status:",
      "Monitoring: ON",
      "Active Filters: realtime",
      "Peer Discovery: ENABLED (7s)",
  };
  const std::vector<std::string> lines = bare_lines(console_);
  // The first 8 expected lines are the heading and the seven ports; the empty line that ends the
  // range is not part of it.
  EXPECT_EQ(lines_between(lines, "Opening MIDI devices...", ""),
            std::vector(expected.begin(), expected.begin() + 8));
  // This range starts with the empty line at index 8 and stops before its end marker, so the final
  // status line is left out here and looked for separately below.
  const auto status = lines_between(lines, "", "Peer Discovery: ENABLED (7s)");
  EXPECT_EQ(status, std::vector(expected.begin() + 8, expected.end() - 1));
  EXPECT_NE(std::find(lines.begin(), lines.end(), expected.back()), lines.end());
  // The start-up asks for exactly one pause, and asks the supplied clock for it, so the manual
  // clock can record it.
  EXPECT_EQ(clock_->sleeps(), std::vector<std::chrono::milliseconds>{800ms});

  // Only the icon and the last part of a port line are coloured.
  const std::vector<LogMessage>& raw = console_.lines();
  EXPECT_NE(std::find(raw.begin(), raw.end(),
                      LogMessage::plain("  duplex (bidir) " + styled("\u274c", kRed) + " " +
                                        styled("skipped (network error)", kRed))),
            raw.end());

  const MidiManager& devices = *App().midi_manager()->read();
  // Three outcomes are told apart: a port that works, even if only locally; a port that was wanted
  // but has no network; and a port that was never created because it is off or its mode is
  // invalid.
  const std::map<std::string, std::string_view> statuses = {
      {"keys", kDeviceActive},   {"paused", kDeviceNotCreated}, {"weird", kDeviceNotCreated},
      {"sender", kDeviceActive}, {"duplex", kDeviceInactive},   {"listener", kDeviceInactive},
      {"blank", kDeviceInactive}};
  for (const auto& [name, status_word] : statuses) {
    EXPECT_EQ(devices.get_device_status(name), status_word) << name;
  }
  // Only the transmitting port with loopback waits for its network. The bidirectional one has
  // loopback on as well, but is skipped and gets no entry here.
  ASSERT_EQ(App().ports().waiting_ports().size(), 1U);
  EXPECT_EQ(App().ports().waiting_ports()[0].name, "sender");
  EXPECT_EQ(App().ports().waiting_ports()[0].network, "eth9");
  EXPECT_TRUE(App().transports().empty());
  EXPECT_EQ(App().ports().receive_socket().socket(), nullptr);

  // Skipped and loopback-only ports are announced too, as written and as resolved.
  EXPECT_EQ(AnnouncedNames(),
            (std::vector<std::string>{
                "sender@stage-left tx not found:47910", "duplex@stage-left bidir not found:47910",
                "listener@stage-left rx 10.9.9.9:47910", "blank@stage-left tx not found:47910"}));
  EXPECT_TRUE(HearsEcho("keys"));
  EXPECT_TRUE(HearsEcho("sender"));
}

// The load still succeeds without mDNS. As the file's commands are skipped, the monitor, the
// filters and the interval keep their defaults, which is also why the status block ends with 3 s
// and not with 7 s.
TEST_F(StartupTest, WithoutMdnsTheStartupCommandsDoNotRun) {
  mdns_available_ = false;
  directory_.write(std::string(kEveryOfflinePort));
  ASSERT_TRUE(App().load_config("quorvel.ini"));

  const std::vector<std::string> lines = StartupLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "mDNS not available: no mDNS daemon here"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Executing startup commands..."), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Startup commands skipped: they run only when mDNS is available."),
            1);
  EXPECT_EQ(lines.back(), "Peer Discovery: DISABLED (3s)");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Monitoring: OFF"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Active Filters: none"), lines.end());
  EXPECT_FALSE(App().discovery);
}

// The second port spells the setting in capitals, so this also shows that "local" is matched
// without regard to case. Discovery runs although there is nothing to announce.
TEST_F(StartupTest, OnlyLocalPortsNeedNoSocketAndStillStartDiscovery) {
  directory_.write("[a]\nnetwork = local\n[b]\nnetwork = LOCAL\n");
  ASSERT_TRUE(App().load_config("quorvel.ini"));
  EXPECT_EQ(App().ports().receive_socket().socket(), nullptr);
  EXPECT_TRUE(App().transports().empty());
  EXPECT_TRUE(App().discovery);
  EXPECT_TRUE(AnnouncedNames().empty());
  EXPECT_TRUE(HearsEcho("a"));
  EXPECT_TRUE(HearsEcho("b"));
}

// The cases run one after another on the same application, so each also shows that the failure
// before it left nothing behind.
TEST_F(StartupTest, AFileThatCannotBeUsedLeavesTheApplicationAsItWas) {
  directory_.write("[bad]\nmode = rx\nloopback = on\nnetwork = eth0\n", "invalid.ini");
  // A link to nothing: the file is missing, and yet the sample must not go through it.
  std::filesystem::create_symlink("nowhere/quorvel.ini", directory_.path() / "quorvel.ini");
  struct Case {
    std::string path;
    std::string error;
    std::string standard_error;
  };
  // Only a missing quorvel.ini leads to an attempt to write a sample; any other missing file is
  // simply an error. For an invalid file the returned error is general, and the port and the
  // reason go to standard error.
  const std::vector<Case> cases = {
      {"elsewhere.ini", "elsewhere.ini: No such file or directory", ""},
      {"quorvel.ini", "quorvel.ini: File exists",
       "quorvel.ini not found. Creating sample configuration...\n"},
      {"invalid.ini", "Fix quorvel.ini and restart.",
       "\n" +
           styled("Config error: port 'bad': loopback=on is not valid for mode=rx (loopback "
                  "requires a transmitting port: tx or bidir)",
                  kRed) +
           "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testing::internal::CaptureStderr();
    auto loaded = App().load_config(c.path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.standard_error);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text, c.error);
    EXPECT_FALSE(App().config);
    EXPECT_TRUE(App().midi_manager()->read()->device_names().empty());
    EXPECT_TRUE(backend_->client_names().empty());
  }
  // None of the three failures got as far as opening devices, and what they had to say went to
  // standard error, not to the console.
  EXPECT_TRUE(bare_lines(console_).empty());
}

TEST_F(StartupTest, AMissingQuorvelIniIsReplacedByTheSampleAndTheProcessEnds) {
  // Forked where it stands, so the child writes into this test's directory.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The load runs in a forked child, because success here means that the process exits with status
  // 0. The parent's application is never built, but the file that the child wrote stays in the
  // shared directory.
  EXPECT_EXIT((void)App().load_config("quorvel.ini"), testing::ExitedWithCode(0),
              "^quorvel.ini not found. Creating sample configuration...\n"
              "Sample quorvel.ini created. Please edit it and restart.\n$");
  // The sample must itself be a configuration that loads, or the user's next start would fail.
  EXPECT_TRUE(Config::load_from_file("quorvel.ini"));
}

TEST_F(StartupTest, AReloadWithTheFileGoneReportsItAndWritesNoSample) {
  directory_.write("[keys]\nnetwork = local\n");
  ASSERT_TRUE(App().load_config("quorvel.ini"));
  std::filesystem::remove(directory_.path() / "quorvel.ini");
  // In a child, so that a reload that ends the process shows as a wrong exit status
  // rather than as this test ending early. The child starts afresh: the engine's threads
  // run by now, and a bare fork of them would not be safe.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A status of its own, unlike the 0 of a process that wrote the sample and ended, and unlike the
  // 1 used below for a failed check.
  constexpr int kReported = 3;
  // The child reports through its exit status alone. Status 3 needs both the right error and an
  // empty device list, since a reload closes the old ports even when the new file cannot be read.
  // The pattern "^$" demands silence on standard error, where the notice about a sample would
  // appear. _Exit ends the child without running destructors or exit handlers.
  EXPECT_EXIT(
      {
        auto reloaded = App().full_reload();
        const bool reported =
            !reloaded && reloaded.error().text == "quorvel.ini: No such file or directory";
        std::_Exit(reported && App().midi_manager()->read()->device_names().empty() ? kReported
                                                                                    : 1);
      },
      testing::ExitedWithCode(kReported), "^$");
  EXPECT_FALSE(std::filesystem::exists(directory_.path() / "quorvel.ini"));
}

TEST_F(StartupTest, ReloadOpensTheNewFileAndLeavesNothingOfTheOldOne) {
  directory_.write(
      "[first]\nnetwork = local\n[waiting]\nmode = tx\nloopback = on\nnetwork = eth9\n"
      "[startup commands]\nmidi monitor on\nfilter sysex\ndiscovery 9\n");
  ASSERT_TRUE(App().load_config("quorvel.ini"));
  // A copy, which keeps its own reference to the port's transport slot. The use count at the end
  // of the test can then show when the engine has let go of it.
  const DegradedPort old_waiting = App().ports().waiting_ports().at(0);
  // Set by hand, as no test loop runs here. A reload must raise the stop flag but leave this flag
  // alone, and both are checked below.
  App().test_loop_running->store(true);

  // Two reloads in a row, so that the second one replaces a configuration that itself came from a
  // reload.
  for (const std::string name : {"second", "third"}) {
    SCOPED_TRACE(name);
    directory_.write("[" + name + "]\nnetwork = local\n");
    auto reloaded = App().full_reload();
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(*reloaded, "\U0001f504 FULL RELOAD - Shutting down Quorvel...\n");
    EXPECT_EQ(App().midi_manager()->read()->device_names(), std::vector<std::string>{name});
    EXPECT_TRUE(HearsEcho(name));
  }
  // Neither the old ports nor their loopback-only entries remain, in the engine or on
  // the MIDI system; the settings went back to their defaults.
  for (const std::string old : {"first", "waiting", "second"}) {
    EXPECT_TRUE(backend_->sources_named(old).empty()) << old;
    EXPECT_TRUE(backend_->destinations_named(old).empty()) << old;
  }
  EXPECT_TRUE(App().ports().waiting_ports().empty());
  EXPECT_TRUE(App().transports().empty());
  // The first file turned the monitor on, filtered sysex and set the interval to 9 s. The later
  // files have no commands, so these values can only come from a reset during the reload.
  EXPECT_FALSE(App().monitor.monitor_enabled->load());
  EXPECT_EQ(App().get_active_filters(), "none");
  EXPECT_EQ(App().monitor.discovery_interval.load(), 3U);
  EXPECT_TRUE(App().test_loop_stop->load());
  EXPECT_TRUE(App().test_loop_running->load());
  // The old loopback-only port's thread ends with its device: nothing holds its slot.
  EXPECT_TRUE(Eventually([&] { return old_waiting.transport.use_count() == 1; }));
}

TEST_F(StartupTest, AHundredReloadsLeaveNoThreadOrDescriptorBehind) {
  mdns_available_ = false;  // announcing is slow to withdraw and not what is counted here
  directory_.write(
      "[keys]\nnetwork = local\n[waiting]\nmode = tx\nloopback = on\nnetwork = eth9\n");
  ASSERT_TRUE(App().load_config("quorvel.ini"));
  // Right after the first load no configuration's threads are still ending.
  const std::size_t threads = testing_support::thread_count();
  // One reload before the descriptors are counted brings the process to the state that every later
  // reload should return to. The wait comes first because threads of the old configuration may
  // still be ending and could hold descriptors.
  ASSERT_TRUE(App().full_reload());
  ASSERT_TRUE(Eventually([&] { return testing_support::thread_count() == threads; }));
  const std::size_t descriptors = testing_support::descriptor_count();

  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(App().full_reload()) << i;
  }
  // The ended configuration's threads finish on their own, just after their devices go.
  EXPECT_TRUE(Eventually([&] { return testing_support::thread_count() <= threads; }));
  // The wait above only rules out surplus threads; the exact comparison also notices a
  // configuration that came back with fewer threads than the first.
  EXPECT_EQ(testing_support::thread_count(), threads);
  EXPECT_EQ(testing_support::descriptor_count(), descriptors);
  EXPECT_EQ(backend_->sources_named("keys").size(), 1U);
  EXPECT_EQ(backend_->destinations_named("waiting").size(), 1U);
  EXPECT_TRUE(HearsEcho("waiting"));
}

// --- Supervision -----------------------------------------------------------------------

class SupervisionTest : public StartupTest {
 protected:
  // Every supervision test begins with one successful load, so Loads() starts at 1 and not at 0.
  void SetUp() override {
    directory_.write("[keys]\nnetwork = local\n");
    ASSERT_TRUE(App().load_config("quorvel.ini"));
  }

  std::size_t Loads() {
    const std::vector<std::string> lines = bare_lines(console_);
    return static_cast<std::size_t>(
        std::count(lines.begin(), lines.end(), "Opening MIDI devices..."));
  }
  std::size_t Count(const std::string& text) {
    const std::vector<std::string> lines = bare_lines(console_);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
  }
};

// The first value of each case moves the monotonic clock and the second the wall clock. A wake is
// a lead of the wall clock of strictly more than 5 s: 35000 - 30000 = 5000 ms is not one, 35001 -
// 30000 = 5001 ms is. A wall clock set back gives a negative lead and no reload. Every case moves
// the monotonic clock by 30 s, so that the check is due.
TEST_F(SupervisionTest, AWallClockThatRanAheadOfTheMonotonicOneIsAWake) {
  struct Case {
    const char* what;
    std::chrono::milliseconds monotonic;
    std::chrono::milliseconds wall;
    bool wake;
  };
  const Case cases[] = {
      {"awake all along", 30s, 30s, false},
      {"wall clock 5 s ahead: not yet a sleep", 30s, 35s, false},
      {"wall clock just over 5 s ahead", 30s, 35001ms, true},
      {"a minute asleep", 30s, 90s, true},
      {"wall clock set back", 30s, -3600s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Counts taken before each case, since the console keeps the lines of all the earlier ones.
    const std::size_t loads = Loads();
    const std::size_t wakes = Count("System wake from sleep detected \u2014 reloading.");
    clock_->advance(c.monotonic, c.wall);
    run_background_tasks(App());
    EXPECT_EQ(Count("System wake from sleep detected \u2014 reloading."), wakes + (c.wake ? 1 : 0));
    EXPECT_EQ(Loads(), loads + (c.wake ? 1 : 0));
  }
}

TEST_F(SupervisionTest, NothingIsCheckedBeforeItsDeadline) {
  // The wall clock is already far ahead at 29 s, so the 30 s deadline alone holds the reload back.
  clock_->advance(29s, 600s);
  run_background_tasks(App());
  EXPECT_EQ(Loads(), 1U);
  clock_->advance(1s);
  run_background_tasks(App());
  EXPECT_EQ(Loads(), 2U);  // the check is due: the clocks drifted 571 s apart
}

// Losses are summed until a warning may be given. 3 lost are told at 1 s; 2 more at 1.5 s are held
// back; with another 5 at 2 s the next warning says 2 + 5 = 7. The whole test stays well below the
// 30 s of the network check, so no reload interferes.
TEST_F(SupervisionTest, IncomingMidiLostForWantOfRoomIsToldAtMostOnceASecondWithHowMuch) {
  const std::string system(backend_->api_name());
  const auto warnings = [&](const std::string& count) {
    return Count(count + " incoming MIDI messages lost \u2014 the engine fell behind the " +
                 system + " MIDI system");
  };
  // Counts the warnings whatever number they name, so that one with an unexpected count does not
  // go unnoticed.
  const auto all_warnings = [&] {
    const std::vector<std::string> lines = bare_lines(console_);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("incoming MIDI messages lost") != std::string::npos;
    });
  };
  run_background_tasks(App());
  EXPECT_EQ(all_warnings(), 0) << "nothing lost, nothing said";

  backend_->overflow_input(3);
  clock_->advance(1s);
  run_background_tasks(App());
  EXPECT_EQ(warnings("3"), 1U);
  backend_->overflow_input(2);
  clock_->advance(500ms);
  run_background_tasks(App());
  EXPECT_EQ(all_warnings(), 1) << "a second has not passed";
  backend_->overflow_input(5);
  clock_->advance(500ms);
  run_background_tasks(App());
  EXPECT_EQ(warnings("7"), 1U) << "what was lost since the last warning, all told";
  clock_->advance(1s);
  run_background_tasks(App());
  EXPECT_EQ(all_warnings(), 2) << "no new loss, no new warning";
}

TEST_F(SupervisionTest, AFailedAutoReloadIsReportedAndTriedAgainAtTheNextCheck) {
  directory_.write("[bad]\nmode = rx\nloopback = on\nnetwork = eth0\n");
  // A lead of 100 - 30 = 70 s counts as a wake and triggers a reload of the file that has just
  // become invalid.
  clock_->advance(30s, 100s);
  testing::internal::CaptureStderr();
  run_background_tasks(App());
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count("Auto-reload failed: Fix quorvel.ini and restart."), 1U);
  // Unlike a failed first load, a failed reload leaves the engine empty, as the old configuration
  // was shut down before the new file was read.
  EXPECT_FALSE(App().config);
  EXPECT_TRUE(App().midi_manager()->read()->device_names().empty());
  // The deadline moves on by 30 s after a failure too. Without that the engine would never recover
  // once the file is repaired, or would retry at every pass.
  EXPECT_EQ(App().supervision().next_network_check(), clock_->monotonic_now() + 30s);

  directory_.write("[keys]\nnetwork = local\n");
  clock_->advance(30s, 100s);
  run_background_tasks(App());
  EXPECT_TRUE(App().config);
  EXPECT_TRUE(HearsEcho("keys"));
}

TEST_F(SupervisionTest, APromotionThatCannotOpenItsSocketsKeepsThePortWaitingAndRetries) {
  directory_.write("[waiting]\nmode = tx\nloopback = on\nnetwork = eth9\n");
  ASSERT_TRUE(App().full_reload());
  // The interface gets an address that the resolution accepts but no socket can use.
  (*interfaces_)["eth9"] = NetworkInfo{"eth9", "10.77.300.1"};
  // The rest of the line is the system's own error text, so only its beginning is compared.
  const auto failures = [this] {
    const std::vector<std::string> lines = bare_lines(console_);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("Promotion recv socket failed for waiting: ");
    });
  };

  // Moves to the promotion deadline exactly. The address set above has 300 as its third part,
  // beyond the 255 that an IPv4 address allows, so opening the receive socket has to fail.
  clock_->advance(std::chrono::duration_cast<std::chrono::milliseconds>(
      App().supervision().next_promotion_check() - clock_->monotonic_now()));
  run_background_tasks(App());
  EXPECT_EQ(failures(), 1);
  // The next attempt is due 5 s after the failed one: at 4999 ms nothing happens, and one more
  // millisecond brings the second failure.
  clock_->advance(4999ms);
  run_background_tasks(App());
  EXPECT_EQ(failures(), 1);
  clock_->advance(1ms);
  run_background_tasks(App());
  EXPECT_EQ(failures(), 2);

  // A failed promotion must change nothing: there is still one waiting entry, no transport was
  // added, and the loopback keeps carrying MIDI.
  ASSERT_EQ(App().ports().waiting_ports().size(), 1U);
  EXPECT_TRUE(App().transports().empty());
  EXPECT_TRUE(HearsEcho("waiting"));
}

}  // namespace
}  // namespace quorvel
