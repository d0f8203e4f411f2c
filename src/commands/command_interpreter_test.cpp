// The interpreter over its table of commands: each line on a fresh application, with
// its exact console lines (colour on; the colour-off run compares the bare texts) and
// the state it leaves behind.

#include "commands/command_interpreter.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/startup_fixture.hpp"
#include "commands/report_fixture.hpp"
#include "quorvel/version.hpp"

namespace quorvel {
namespace {

using testing_support::AppFixture;
using testing_support::ConsoleCapture;
using testing_support::Cyan;
using testing_support::Green;
using testing_support::kEnd;
using testing_support::Red;
using testing_support::Shown;
using testing_support::Texts;
using testing_support::Yellow;

// The text between the quotes is the trimmed line with its case and inner spacing kept: "  Help
// Me " is expected back as 'Help   Me', not as the lower-cased words used for matching.
std::string Unknown(std::string_view typed) {
  return Red("Unknown command: '" + std::string(typed) + "'. Type 'help' for available commands.");
}

// Longer than a source line: one string each, so that they cannot read as a missing comma.
const std::string kPeersHelpLine =
    "  show peers                    - Show remote engines: packets received and lost, last heard, "
    "RTT";
const std::string kSessionsHelpLine =
    "  show sessions                 - Show Network MIDI sessions: participants, latency, packets "
    "lost";
// Compared element by element with the whole output of "help", so a command added, moved or
// reworded needs the same change here. The last, empty string is a blank line that the command
// prints.
const std::vector<std::string> kHelp = {
    Cyan("Available commands:"),
    "  show quorvel ports            - Show all active Quorvel virtual ports",
    "  show midi ports               - Show all MIDI ports visible on this system",
    "  show network ports            - Show all network interfaces",
    "  show active network ports     - Show network interfaces with an IP address",
    kPeersHelpLine,
    kSessionsHelpLine,
    "  config                        - Show loaded configuration",
    "  midi monitor <on|off>         - Toggle MIDI message monitoring",
    "  filter <type>                 - Set MIDI message filters (pc|realtime|short|sysex|off)",
    "  discovery <setting>           - Configure peer discovery (on|off|seconds)",
    "  test                          - Ping all peers on MIDI channel and show latency",
    "  test loop                     - Continuous ping every 2s until 'test stop'",
    "  test stop                     - Stop continuous test loop",
    "  version                       - Show version, build, and ini path",
    "  console restart               - Full restart from quorvel.ini",
    "  clear                         - Clear the console log",
    "  quit / exit                   - Exit Quorvel",
    "  help                          - Show this help",
    "",
};

// What the commands may change.
struct State {
  // The defaults are the settings of a fresh application. A Case that names no state therefore
  // asserts that its line changed nothing, and a changed default in the application must be
  // changed here too.
  bool monitor = false;
  std::string filters = "none";
  std::uint32_t interval = 3;
  bool loop_stop = false;
  bool loop_running = false;

  // Compares the fields one by one, so a new field is covered at once; operator<< below has to be
  // extended by hand.
  bool operator==(const State&) const = default;
};

// GoogleTest finds this operator and prints both states field by field when a comparison fails.
std::ostream& operator<<(std::ostream& out, const State& s) {
  return out << "{monitor " << s.monitor << ", filters " << s.filters << ", interval " << s.interval
             << ", stop " << s.loop_stop << ", running " << s.loop_running << "}";
}

// GoogleTest builds a new fixture for each test, so app_ starts fresh in every test but keeps its
// settings between the Run calls inside one.
class InterpreterTest : public AppFixture {
 protected:
  // Each call has its own capture, in place before the command runs, so the result holds the lines
  // of this one command even after others have run on the same app_.
  std::vector<std::string> Run(std::string_view line) {
    ConsoleCapture console;
    process_command(app_, line);
    std::vector<std::string> shown = Texts(console);
    return shown;
  }

  // The values are matched to State's fields by position. Swapping the last two, both bool, would
  // still compile and would mix up the stop and running flags.
  State Now() const {
    return {app_.monitor.monitor_enabled->load(), app_.get_active_filters(),
            app_.monitor.discovery_interval.load(), app_.test_loop_stop->load(),
            app_.test_loop_running->load()};
  }
};

// Expected lines are written once, with colour codes; Shown turns each into what the current
// colour setting prints, so the same tables serve the runs with and without colour.
std::vector<std::string> AsShown(const std::vector<std::string>& with_colour) {
  std::vector<std::string> shown;
  shown.reserve(with_colour.size());
  for (const std::string& line : with_colour) {
    shown.push_back(Shown(line));
  }
  return shown;
}

// One typed line with everything it prints and the state it leaves. An empty output means that
// nothing at all may be printed, as for "quit".
struct Case {
  std::string line;
  std::vector<std::string> output;
  State after{};
};

std::vector<Case> Cases() {
  // The fresh application has no network port, so "test" and "test loop" both end with this one
  // line, without the "Pinging peers" notice and with both loop flags still false.
  const std::string kNoPorts =
      Yellow("No MIDI ports active \u2014 test requires at least one configured port.");
  // For an argument that is neither on, off nor a number that fits. A bare "discovery" gets a
  // longer text that also shows the current setting.
  const std::string kDiscoveryUsage = Red("Usage: discovery <on|off|seconds>");
  // The line break is inside one message, so this is one element of the output, not two. It
  // answers an unknown filter type; "filter" with no word after it is an unknown command instead.
  const std::string kFilterUsage =
      Red("Usage: filter <pc|realtime|short|sysex|off>\nCurrent filters: none");
  // The interval is an unsigned 32-bit number: 4294967295 is the largest accepted, while
  // 4294967296 gets the usage text and leaves the interval at 3. A leading plus is allowed, but a
  // sign alone or a trailing unit is not. Bytes that are not valid UTF-8 come back as U+FFFD: 0xC3
  // opens a two-byte character, but the space after it cannot continue one, so the byte is
  // replaced and the space stays.
  return {
      // Help, in any case and with any white space around it.
      {"help", kHelp},
      {"  HELP \t", kHelp},
      {"\u00A0Help\u3000", kHelp},
      {"help me", {Unknown("help me")}},
      {"  Help   Me ", {Unknown("Help   Me")}},
      // Lines the console loops take; here they do nothing or are unknown.
      {"quit", {}},
      {"EXIT", {}},
      {"Quit", {}},
      {"quit now", {Unknown("quit now")}},
      {"clear", {Unknown("clear")}},
      {"CLEAR", {Unknown("CLEAR")}},
      {"", {Unknown("")}},
      {" \t  ", {Unknown("")}},
      // Discovery.
      {"discovery", {Red("Usage: discovery <on|off|seconds>\nCurrent: disabled (3s)")}},
      {"discovery on", {Green("Peer discovery enabled (every 3s)")}},
      {"DISCOVERY OFF", {Yellow("Peer discovery disabled")}},
      {"discovery 0", {Green("Discovery interval set to 0s and enabled")}, {.interval = 0}},
      {"discovery +5", {Green("Discovery interval set to 5s and enabled")}, {.interval = 5}},
      {"discovery 4294967295",
       {Green("Discovery interval set to 4294967295s and enabled")},
       {.interval = 4294967295U}},
      {"discovery -1", {kDiscoveryUsage}},
      {"discovery +", {kDiscoveryUsage}},
      {"discovery 4294967296", {kDiscoveryUsage}},
      {"discovery 5s", {kDiscoveryUsage}},
      {"discovery on now", {Unknown("discovery on now")}},
      // Filters.
      {"filter", {Unknown("filter")}},
      {"filter PC", {Green("Filter 'pc' enabled. Active filters: pc")}, {.filters = "pc"}},
      {"Filter  SysEx",
       {Green("Filter 'sysex' enabled. Active filters: sysex")},
       {.filters = "sysex"}},
      {"filter notes", {kFilterUsage}},
      {"filter off", {Green("All MIDI filters disabled")}},
      {"filter pc sysex", {Unknown("filter pc sysex")}},
      // The monitor.
      {"midi", {Unknown("midi")}},
      {"midi monitor", {Red("Usage: midi monitor <on|off>")}},
      {"midi monitor on", {Green("Monitoring enabled - Filters: none")}, {.monitor = true}},
      {"MIDI Monitor ON", {Green("Monitoring enabled - Filters: none")}, {.monitor = true}},
      {"midi monitor off", {Yellow("Monitoring disabled")}},
      {"midi monitor maybe", {Unknown("midi monitor maybe")}},
      {"midi monitors on", {Unknown("midi monitors on")}},
      {"midi monitor on now", {Unknown("midi monitor on now")}},
      // Reports need their words in full.
      {"show", {Unknown("show")}},
      {"show quorvel", {Unknown("show quorvel")}},
      {"show quorvel ports", {Red("No configuration loaded")}},
      {"SHOW Quorvel DEVICES", {Red("No configuration loaded")}},
      {"show ports", {Unknown("show ports")}},
      {"config", {}},
      // The latency test without a network port.
      {"test", {kNoPorts}},
      {"test\tloop", {kNoPorts}},
      {"test stop", {"No test loop running."}},
      {"test now", {Unknown("test now")}},
      {"tests", {Unknown("tests")}},
      // Full lower-casing and Unicode white space; look-alikes stay unknown.
      {"TEST\u2003STOP", {"No test loop running."}},
      {"\uFF28\uFF25\uFF2C\uFF30", {Unknown("\uFF28\uFF25\uFF2C\uFF30")}},
      {"M\u0130DI monitor on", {Unknown("M\u0130DI monitor on")}},  // İ lower-cases to i + U+0307
      // Bytes a console client may send.
      {"help\xff", {Unknown("help\uFFFD")}},
      {"\xC3 help", {Unknown("\uFFFD help")}},
      {"\x07help", {Unknown("\x07help")}},
  };
}

TEST_F(InterpreterTest, EachLineOnAFreshApplication) {
  for (const Case& c : Cases()) {
    // Names the row in a failure report; PrintToString makes tabs and control bytes in the line
    // visible.
    SCOPED_TRACE(testing::PrintToString(c.line));
    // A new application for each row, not the fixture's app_, so no row depends on the settings or
    // the order of the rows before it.
    QuorvelApp fresh(backend_);
    // Set up after the application is built, so only the command's own lines are compared.
    ConsoleCapture console;
    process_command(fresh, c.line);
    EXPECT_EQ(Texts(console), AsShown(c.output));
    // The same reading as Now(), which looks at app_ and not at this application; keep the two in
    // step when State changes.
    const State after{fresh.monitor.monitor_enabled->load(), fresh.get_active_filters(),
                      fresh.monitor.discovery_interval.load(), fresh.test_loop_stop->load(),
                      fresh.test_loop_running->load()};
    EXPECT_EQ(after, c.after);
  }
}

TEST_F(InterpreterTest, TypedEscapeSequencesAreShownAsTyped) {
  const std::string message = "Unknown command: 'help\x1b[2J'. Type 'help' for available commands.";
  // Built by hand instead of through Shown: with colour off only the message's own codes are
  // absent, while the typed sequence must remain in both cases.
  EXPECT_EQ(Run("help\x1b[2J"),
            (std::vector<std::string>{colour_enabled() ? "\x1b[31m" + message + kEnd : message}));
}

TEST_F(InterpreterTest, AMebibyteLineIsOneUnknownCommandAndChangesNothing) {
  // 1 << 20 is 1,048,576 characters. The two outer spaces are trimmed, so the expected message
  // holds exactly the x's, neither cut nor split.
  const std::string line = " " + std::string(1 << 20, 'x') + " ";
  EXPECT_EQ(Run(line), AsShown({Unknown(std::string(1 << 20, 'x'))}));
  EXPECT_EQ(Now(), State{});
}

// The steps share app_, so their order matters. "sysex" is set before "pc" yet listed after it,
// setting "pc" twice neither removes nor repeats it, and a bad type leaves the set alone.
TEST_F(InterpreterTest, FiltersAccumulateInSortedOrder) {
  EXPECT_EQ(Run("filter sysex"), AsShown({Green("Filter 'sysex' enabled. Active filters: sysex")}));
  EXPECT_EQ(Run("filter pc"), AsShown({Green("Filter 'pc' enabled. Active filters: pc, sysex")}));
  EXPECT_EQ(Run("filter PC"), AsShown({Green("Filter 'pc' enabled. Active filters: pc, sysex")}));
  EXPECT_EQ(
      Run("filter bogus"),
      AsShown({Red("Usage: filter <pc|realtime|short|sysex|off>\nCurrent filters: pc, sysex")}));
  EXPECT_EQ(Run("midi monitor on"), AsShown({Green("Monitoring enabled - Filters: pc, sysex")}));
  EXPECT_EQ(Run("filter off"), AsShown({Green("All MIDI filters disabled")}));
  EXPECT_EQ(Run("midi monitor on"), AsShown({Green("Monitoring enabled - Filters: none")}));
  // "filter off" empties the set but does not touch monitoring, which stays on.
  EXPECT_EQ(Now(), (State{.monitor = true}));
}

TEST_F(InterpreterTest, DiscoveryShowsWhetherItRunsAndTheIntervalSet) {
  EXPECT_EQ(Run("discovery 7"), AsShown({Green("Discovery interval set to 7s and enabled")}));
  EXPECT_EQ(Run("discovery on"), AsShown({Green("Peer discovery enabled (every 7s)")}));
  // Until here the interval was only stored; with discovery running, the usage text reads
  // "enabled" instead of "disabled" and still shows the 7 set earlier.
  StartDiscovery("alpha", {});
  EXPECT_EQ(Run("discovery"),
            AsShown({Red("Usage: discovery <on|off|seconds>\nCurrent: enabled (7s)")}));
}

TEST_F(InterpreterTest, TestCommandsWhileALoopRuns) {
  // Only the flag is set and no loop thread exists, so nothing clears it during the test and the
  // answers do not depend on timing.
  app_.test_loop_running->store(true);
  EXPECT_EQ(Run("test"), AsShown({Yellow("Test loop is running. Type 'test stop' first.")}));
  EXPECT_EQ(Run("test loop"),
            AsShown({Yellow("Test loop already running. Type 'test stop' to stop.")}));
  // Both refused commands must leave the flags alone; a stop flag set here would end the loop that
  // is running.
  EXPECT_EQ(Now(), (State{.loop_running = true}));
  EXPECT_EQ(Run("test stop"), AsShown({Yellow("Test loop stopping...")}));
  EXPECT_EQ(Now(), (State{.loop_stop = true, .loop_running = true}))
      << "the loop clears the running flag itself";
}

TEST_F(InterpreterTest, ReportsAnswerTheirCommands) {
  AddPort("midi_sync", "tx", "off", "auto");
  app_.config->startup_commands = {"midi monitor on"};
  // Only the heading of each report is compared, since lines such as the network interfaces depend
  // on the machine. front() needs at least one line, so a report that printed nothing would be
  // undefined behaviour, not a plain failure.
  EXPECT_EQ(Run("config").front(), Shown(Cyan("Loaded Configuration:")));
  // This heading has a colour of its own from the 256-colour palette, so its code is written out.
  EXPECT_EQ(Run("show quorvel ports").front(),
            Shown("\x1b[38;5;38mActive Quorvel Virtual Ports:" + kEnd));
  EXPECT_EQ(Run("show midi ports").front(), Shown(Cyan("MIDI Ports:")));
  EXPECT_EQ(Run("show network ports").front(), Shown(Cyan("Network Ports:")));
  EXPECT_EQ(Run("show active network ports").front(), Shown(Cyan("Active Network Ports:")));
  EXPECT_EQ(Run("show peers").front(), Shown(Cyan("Peers:")));
  EXPECT_EQ(Run("Show  SESSIONS").front(), Shown(Cyan("Sessions:")));
  // The Kelvin sign lower-cases to an ASCII k: full lower-casing, not ASCII only.
  EXPECT_EQ(Run("show networ\u212A ports").front(), Shown(Cyan("Network Ports:")));
}

// Runs in a directory of its own and goes back afterwards.
class VersionTest : public InterpreterTest {
 protected:
  void SetUp() override {
    // Saved before anything can fail: TearDown also runs after a failed assertion in SetUp and
    // needs this path to go back to.
    previous_ = std::filesystem::current_path();
    // A writable array, because mkdtemp replaces the X's in place with the name it chose.
    char pattern[] = "/tmp/quorvel-version-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // Resolves links in the temporary path itself; otherwise the resolved path that "version"
    // prints could differ from the expected one.
    directory_ = std::filesystem::canonical(pattern);
    std::filesystem::current_path(directory_);
  }
  void TearDown() override {
    // The working directory belongs to the whole process, so it is restored for later tests, and
    // before the directory is removed.
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(directory_);
  }

  std::filesystem::path previous_;
  std::filesystem::path directory_;
};

// Uses the same constants as the program, so a new release needs no change here; only the layout
// is fixed.
std::string VersionLine() {
  return fmt::format("Quorvel  version {}  build {}  ({})", kVersion, kBuildNumber, kReleaseDate);
}

TEST_F(VersionTest, WithoutAConfigurationFileThePathIsNotResolved) {
  EXPECT_EQ(Run("VERSION"),
            (std::vector<std::string>{VersionLine(), "Config:  quorvel.ini (path not resolved)"}));
}

TEST_F(VersionTest, TheConfigurationPathFollowsSymbolicLinks) {
  std::filesystem::create_directory(directory_ / "real");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // link to it is made.
  std::ofstream(directory_ / "real" / "settings.ini") << "[midi_sync]\n";
  std::filesystem::create_symlink(directory_ / "real" / "settings.ini", directory_ / "quorvel.ini");
  EXPECT_EQ(Run("version"),
            (std::vector<std::string>{
                VersionLine(), "Config:  " + (directory_ / "real" / "settings.ini").string()}));
}

// "console restart" reads "quorvel.ini" of the working directory again.
class ConsoleRestartTest : public ::testing::Test {
 protected:
  std::vector<std::string> Run(std::string_view line) {
    ConsoleCapture console;
    process_command(app_, line);
    return Texts(console);
  }

  // Declared before app_, so it is built first and destroyed last: the directory outlives the
  // application that reads its file.
  testing_support::ConfigDirectory directory_;
  QuorvelApp app_{std::make_shared<MemoryBackend>(),
                  AppEnvironment{.clock = std::make_shared<testing_support::ManualClock>(),
                                 .resolve_interface = {},
                                 .create_discovery = [] {
                                   // Discovery cannot be created in these tests, and the reload
                                   // below is still expected to report success.
                                   return Result<DiscoveryManager>(Error{"no daemon here"});
                                 }}};
};

TEST_F(ConsoleRestartTest, ReloadsTheFileAndResetsTheSettings) {
  directory_.write("[keys]\nnetwork = local\n");
  // These three commands move each setting away from its default, so that the checks after the
  // restart can tell a reset from a value that never changed.
  Run("midi monitor on");
  Run("filter pc");
  Run("discovery 9");
  const std::vector<std::string> lines = Run("Console  Restart");
  // Guards the index size() - 2 below. The two messages are counted from the end, so lines logged
  // before them do not matter.
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines[lines.size() - 2],
            Shown(Green("\U0001f504 FULL RELOAD - Shutting down Quorvel...\n")))
      << "the reload's report, as one message";
  EXPECT_EQ(lines.back(), Shown(Green("Quorvel restart completed successfully!")));
  ASSERT_TRUE(app_.config);
  EXPECT_TRUE(app_.config->ports.contains("keys"));
  EXPECT_FALSE(app_.monitor.monitor_enabled->load());
  EXPECT_EQ(app_.get_active_filters(), "none");
  EXPECT_EQ(app_.monitor.discovery_interval.load(), 3U);
  // Unlike on a fresh application the stop flag is true here, so the state cannot be compared with
  // State{} as a whole.
  EXPECT_TRUE(app_.test_loop_stop->load()) << "a running test loop is told to end";
}

TEST_F(ConsoleRestartTest, AFileThatCannotBeUsedIsReported) {
  directory_.write("[bad]\nmode = rx\nloopback = on\nnetwork = eth0\n");
  const std::vector<std::string> lines = Run("console restart");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), Shown(Red("Restart failed: Fix quorvel.ini and restart.")));
  // A fresh application has no configuration, so this shows that the rejected file was not stored.
  EXPECT_FALSE(app_.config);
}

}  // namespace
}  // namespace quorvel
