// The real quorvel-tray, headless: each test runs on a fresh simulated machine with its
// own X server (xvfb-run) and session bus (dbus-run-session), reads the exported menu
// over D-Bus as a panel would, and clicks its items. The tray drives the real engine.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/isolated_host.hpp"
#include "harness/tree_paths.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::IsolatedHost;

const std::string kQuorvel = testing_support::built_path(QUORVEL_BINARY);
const std::string kTray = testing_support::built_path(QUORVEL_TRAY_BINARY);
const std::string kConsoleScript = testing_support::built_path(QUORVEL_CONSOLE_SCRIPT);
const std::string kTraySuppressions = testing_support::source_path(QUORVEL_TRAY_TSAN_SUPPRESSIONS);

// Inside the machine. The tray's folder has characters a shell or a file format trips on.
const std::string kAppDir = "/tmp/my apps/Quorvel & <co>";
// The home folder's name is not UTF-8 and holds shell characters.
const std::string kHome = "/tmp/home \xff $HOME";
const std::string kStubs = "/tmp/stubs";  // stand-in terminal and xdg-open
const std::string kCalls = "/tmp/calls";  // what the stand-ins were called with

const std::string kRunning = "\U0001F7E2  Quorvel running";
const std::string kStopped = "\U0001F534  Quorvel stopped";

// Status checks come every 3 s; allow for a slow machine on top.
constexpr auto kStatusWait = 3s + 2500ms;

struct MenuItem {
  int id = 0;
  std::string label;  // "-" for a separator
  int toggle_state = -1;
};

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

template <typename Predicate>
bool wait_until(std::chrono::milliseconds limit, Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class TraySystemTest : public testing::Test {
 protected:
  void SetUp() override {
    // Whatever of the build or source folders lies under /tmp is copied into the machine.
    auto host = IsolatedHost::create({kQuorvel, kTray, kConsoleScript, kTraySuppressions});
    if (!host) {
      GTEST_SKIP() << "no simulated machine: " << host.error().text;
    }
    host_.emplace(std::move(*host));

    // An empty configuration beside the tray: the engine runs, with no ports.
    const std::string app = shell_quote(kAppDir);
    const std::string stub =
        "#!/bin/sh\nname=$(basename \"$0\")\nfor a in \"$@\"; do echo \"$a\"; done >> " + kCalls +
        "/$name\n";
    ASSERT_EQ(Shell("mkdir -p " + app + " " + shell_quote(kHome) + " " + kStubs + " " + kCalls +
                    " && cp " + shell_quote(kQuorvel) + " " + shell_quote(kTray) + " " +
                    shell_quote(kConsoleScript) + " " + app + " && : > " +
                    shell_quote(kAppDir + "/quorvel.ini") + " && printf '%s' " + shell_quote(stub) +
                    " > " + kStubs + "/x-terminal-emulator && cp " + kStubs +
                    "/x-terminal-emulator " + kStubs + "/xdg-open && chmod +x " + kStubs + "/*")
                  .exit_status,
              0);

    // The session: an X server and a session bus that live until the machine ends.
    const std::string record =
        "printf 'DISPLAY=%s\\nDBUS_SESSION_BUS_ADDRESS=%s\\nXAUTHORITY=%s\\n' \"$DISPLAY\" "
        "\"$DBUS_SESSION_BUS_ADDRESS\" \"$XAUTHORITY\" > /tmp/session.tmp && "
        "mv /tmp/session.tmp /tmp/session && exec sleep 100000";
    auto session =
        start_detached(Inside("xvfb-run", {"-a", "dbus-run-session", "--", "sh", "-c", record}));
    ASSERT_TRUE(session) << session.error().text;
    session_process_ = *session;
    std::string variables;
    ASSERT_TRUE(wait_until(10s, [&] {
      variables = Shell("cat /tmp/session 2>/dev/null").standard_output;
      return !variables.empty();
    })) << "the X server and session bus did not come up";
    for (std::size_t at = 0; at < variables.size();) {
      const std::size_t end = variables.find('\n', at);
      session_environment_.push_back(variables.substr(at, end - at));
      at = end + 1;
    }
    session_environment_.push_back("NO_AT_BRIDGE=1");  // no accessibility bus to start
    // GTK keeps its caches to the end of the process; under AddressSanitizer the leak
    // report would change the tray's exit status. The tray's own code is leak-checked by
    // its unit tests.
    session_environment_.push_back("ASAN_OPTIONS=detect_leaks=0");
    session_environment_.push_back("TSAN_OPTIONS=suppressions=" + kTraySuppressions);
    session_environment_.push_back("HOME=" + kHome);
    session_environment_.push_back("XDG_CONFIG_HOME=");  // the default, under HOME
    session_environment_.push_back("XDG_CACHE_HOME=");
    session_environment_.push_back("PATH=" + kStubs + ":/usr/sbin:/usr/bin:/sbin:/bin");
  }

  void TearDown() override {
    host_.reset();  // ends every process of the machine, the session's nsenter with them
    if (session_process_ > 0) {
      (void)wait_for_child(session_process_);
    }
    if (tray_process_ > 0) {
      (void)wait_for_child(tray_process_);
    }
  }

  DetachedStart Inside(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> full = host_->enter_prefix();
    full.push_back(program);
    full.insert(full.end(), arguments.begin(), arguments.end());
    return DetachedStart{.program = full.front(), .arguments = {full.begin() + 1, full.end()}};
  }

  CapturedRun Shell(const std::string& script) {
    auto run = host_->run("sh", {"-c", script});
    EXPECT_TRUE(run) << run.error().text;
    return run ? *run : CapturedRun{};
  }

  // Runs a program in the desktop session and waits for it.
  CapturedRun InSession(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> full = session_environment_;
    full.push_back(program);
    full.insert(full.end(), arguments.begin(), arguments.end());
    auto run = host_->run("env", full);
    EXPECT_TRUE(run) << run.error().text;
    return run ? *run : CapturedRun{};
  }

  std::string TrayPath() const { return kAppDir + "/quorvel-tray"; }

  // Starts the tray as a desktop session would, and waits for its menu on the bus.
  void StartTray() {
    std::vector<std::string> full = session_environment_;
    // Its standard error goes to a file, shown when something fails.
    full.insert(full.end(), {"sh", "-c", "exec \"$0\" 2>>/tmp/tray-stderr", TrayPath()});
    auto tray = start_detached(Inside("env", full));
    ASSERT_TRUE(tray) << tray.error().text;
    tray_process_ = *tray;
    ASSERT_TRUE(wait_until(20s, [&] { return FindMenu(); }))
        << "the tray exported no menu; it wrote:\n"
        << Shell("cat /tmp/tray-stderr").standard_output;
  }

  // The pids of processes inside the machine whose command line matches `pattern`.
  std::vector<std::string> Pids(const std::string& pattern, const std::string& options = "-f") {
    // pgrep runs directly: through a shell it would find the shell, whose command line
    // holds the pattern too.
    auto run = host_->run("pgrep", {options, pattern});
    const std::string out = run ? run->standard_output : "";
    std::vector<std::string> pids;
    std::istringstream words(out);
    for (std::string pid; words >> pid;) {
      pids.push_back(pid);
    }
    return pids;
  }

  // The tray's status check runs pgrep with "quorvel --daemon-internal" as its argument:
  // the whole command line must match here, so that this check does not count the tray's,
  // and the bracket keeps that text out of this pgrep's own command line, so that the
  // tray's check does not count this one.
  std::vector<std::string> EnginePids() { return Pids(".*/quorve[l] --daemon-internal", "-xf"); }

  // Finds the tray's connection by its process id, then the menu it exports.
  bool FindMenu() {
    const auto trays = Pids("/quorvel-tray$");
    if (trays.size() != 1) {
      return false;
    }
    const std::string names = Bus("/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames", {});
    const std::regex unique_name(R"('(:1\.\d+)')");
    for (std::sregex_iterator it(names.begin(), names.end(), unique_name), end; it != end; ++it) {
      const std::string name = (*it)[1];
      const std::string pid =
          Bus("/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID", {name});
      if (pid.find("uint32 " + trays[0] + ",") == std::string::npos) {
        continue;
      }
      const std::string tree = InSession("gdbus", {"introspect", "--session", "--dest", name,
                                                   "--object-path", "/", "--recurse"})
                                   .standard_output;
      std::smatch menu;
      if (std::regex_search(tree, menu,
                            std::regex(R"(node (/org/ayatana/NotificationItem/\w+/Menu))"))) {
        tray_bus_name_ = name;
        menu_path_ = menu[1];
        return true;
      }
    }
    return false;
  }

  std::string Bus(const std::string& path, const std::string& method,
                  const std::vector<std::string>& arguments,
                  const std::string& destination = "org.freedesktop.DBus") {
    std::vector<std::string> call = {"call", "--session", "--dest", destination, "--object-path",
                                     path,   "--method",  method,   "--"};
    call.insert(call.end(), arguments.begin(), arguments.end());
    return InSession("gdbus", call).standard_output;
  }

  // A property of the exported StatusNotifierItem, as gdbus prints it.
  std::string ItemProperty(const std::string& name) {
    return Bus(menu_path_.substr(0, menu_path_.rfind('/')), "org.freedesktop.DBus.Properties.Get",
               {"org.kde.StatusNotifierItem", name}, tray_bus_name_);
  }

  std::vector<MenuItem> ReadMenu() {
    const std::string layout =
        Bus(menu_path_, "com.canonical.dbusmenu.GetLayout", {"0", "-1", "[]"}, tray_bus_name_);
    std::vector<MenuItem> items;
    const std::regex child(R"(<\((\d+), (?:\{([^}]*)\}|@a\{sv\} \{\}), )");
    for (std::sregex_iterator it(layout.begin(), layout.end(), child), end; it != end; ++it) {
      MenuItem item;
      item.id = std::stoi((*it)[1]);
      const std::string properties = (*it)[2];
      std::smatch found;
      if (properties.find("'separator'") != std::string::npos) {
        item.label = "-";
      } else if (std::regex_search(properties, found, std::regex(R"('label': <'([^']*)'>)"))) {
        item.label = found[1];
      }
      if (std::regex_search(properties, found, std::regex(R"('toggle-state': <(-?\d+)>)"))) {
        item.toggle_state = std::stoi(found[1]);
      }
      items.push_back(item);
    }
    return items;
  }

  std::optional<MenuItem> Item(const std::string& label) {
    for (const MenuItem& item : ReadMenu()) {
      if (item.label == label) {
        return item;
      }
    }
    return std::nullopt;
  }

  std::string StatusText() {
    const auto items = ReadMenu();
    return items.empty() ? "" : items.front().label;
  }

  bool StatusBecomes(const std::string& text, std::chrono::milliseconds limit = kStatusWait) {
    return wait_until(limit, [&] { return StatusText() == text; });
  }

  void Click(const std::string& label) {
    const auto item = Item(label);
    ASSERT_TRUE(item) << "no menu item " << label;
    Bus(menu_path_, "com.canonical.dbusmenu.Event",
        {std::to_string(item->id), "clicked", "<\"\">", "0"}, tray_bus_name_);
  }

  std::string Calls(const std::string& stub) {
    return Shell("cat " + kCalls + "/" + stub + " 2>/dev/null").standard_output;
  }

  std::optional<IsolatedHost> host_;
  pid_t session_process_ = -1;
  pid_t tray_process_ = -1;
  std::vector<std::string> session_environment_;
  std::string tray_bus_name_;
  std::string menu_path_;
};

TEST_F(TraySystemTest, StartsTheMissingEngineAndShowsTheMenu) {
  ASSERT_TRUE(EnginePids().empty());
  StartTray();

  const std::vector<std::string> expected = {"Open Console (TUI)", "Open Config (quorvel.ini)",
                                             "Restart Quorvel",    "-",
                                             "Start at Login",     "-",
                                             "Quit Quorvel"};
  std::vector<std::string> labels;
  for (const MenuItem& item : ReadMenu()) {
    labels.push_back(item.label);
  }
  ASSERT_EQ(labels.size(), 9U);
  EXPECT_EQ(labels[1], "-");
  EXPECT_EQ(std::vector<std::string>(labels.begin() + 2, labels.end()), expected);
  EXPECT_EQ(Item("Start at Login")->toggle_state, 0);

  ASSERT_TRUE(StatusBecomes(kRunning)) << StatusText();
  const auto engines = EnginePids();
  ASSERT_EQ(engines.size(), 1U);
  // "quorvel.ini" beside the tray: the engine runs in the tray's own folder.
  EXPECT_EQ(Shell("readlink /proc/" + engines[0] + "/cwd").standard_output, kAppDir + "\n");
  // The start line follows the start-up, which takes a moment after the process appears.
  EXPECT_TRUE(wait_until(5s, [&] {
    return Shell("cat /tmp/quorvel-launch.log")
               .standard_output.find("daemon started (PID " + engines[0] + ")") !=
           std::string::npos;
  })) << Shell("cat /tmp/quorvel-launch.log").standard_output;
  // The tool tip is the indicator's title.
  EXPECT_NE(ItemProperty("Title").find("'Quorvel \u2014 running'"), std::string::npos);
  // The home folder's path is not UTF-8, which D-Bus cannot carry: the icon is written to
  // a private folder under /tmp instead of the cache folder.
  EXPECT_TRUE(std::regex_search(ItemProperty("IconName"),
                                std::regex(R"('/tmp/quorvel-tray-\w+/quorvel-tray\.png')")))
      << ItemProperty("IconName");
}

TEST_F(TraySystemTest, EngineStartsInTheHomeWorkDirectoryWhenItExists) {
  ASSERT_EQ(Shell("mkdir -p " + shell_quote(kHome + "/repo/brelko/quorvel") + " && mv " +
                  shell_quote(kAppDir + "/quorvel.ini") + " " +
                  shell_quote(kHome + "/repo/brelko/quorvel/"))
                .exit_status,
            0);
  StartTray();
  ASSERT_TRUE(StatusBecomes(kRunning));
  const auto engines = EnginePids();
  ASSERT_EQ(engines.size(), 1U);
  EXPECT_EQ(Shell("readlink /proc/" + engines[0] + "/cwd").standard_output,
            kHome + "/repo/brelko/quorvel\n");
}

TEST_F(TraySystemTest, SecondTrayExitsAtOnceWithoutOutput) {
  StartTray();
  const CapturedRun second = InSession(TrayPath(), {});
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(second.standard_output, "");
  EXPECT_EQ(second.standard_error, "");
  EXPECT_EQ(Pids("/quorvel-tray$").size(), 1U);
}

TEST_F(TraySystemTest, StartAtLoginTogglesTheCheckMarkAndTheAutostartEntry) {
  StartTray();
  const std::string entry = shell_quote(kHome + "/.config/autostart/quorvel-tray.desktop");

  Click("Start at Login");
  ASSERT_TRUE(wait_until(5s, [&] { return Item("Start at Login")->toggle_state == 1; }));
  EXPECT_EQ(Shell("desktop-file-validate " + entry).exit_status, 0);
  EXPECT_NE(Shell("cat " + entry)
                .standard_output.find("Exec=\"/tmp/my apps/Quorvel & <co>/quorvel-tray\"\n"),
            std::string::npos);

  Click("Start at Login");
  ASSERT_TRUE(wait_until(5s, [&] { return Item("Start at Login")->toggle_state == 0; }));
  EXPECT_NE(Shell("test -e " + entry).exit_status, 0);
}

TEST_F(TraySystemTest, CheckMarkStartsFromAnExistingEntry) {
  ASSERT_EQ(Shell("mkdir -p " + shell_quote(kHome + "/.config/autostart") + " && touch " +
                  shell_quote(kHome + "/.config/autostart/quorvel-tray.desktop"))
                .exit_status,
            0);
  StartTray();
  EXPECT_EQ(Item("Start at Login")->toggle_state, 1);
}

TEST_F(TraySystemTest, FirstRunWithoutAConfigurationLeavesTheSampleBesideTheTray) {
  ASSERT_EQ(Shell("rm " + shell_quote(kAppDir + "/quorvel.ini")).exit_status, 0);
  StartTray();
  // The engine writes the sample and ends, as its own first run does.
  ASSERT_TRUE(wait_until(10s, [&] {
    return Shell("test -s " + shell_quote(kAppDir + "/quorvel.ini")).exit_status == 0;
  }));
  EXPECT_TRUE(StatusBecomes(kStopped)) << StatusText();
  EXPECT_NE(Shell("cat /tmp/quorvel-launch.log")
                .standard_output.find("Sample quorvel.ini created. Please edit it and restart."),
            std::string::npos);
}

TEST_F(TraySystemTest, ConsoleAndConfigOpenWithTheDesktopsPrograms) {
  // No engine beside the tray, whose first run would write the sample configuration.
  ASSERT_EQ(
      Shell("rm " + shell_quote(kAppDir + "/quorvel.ini") + " " + shell_quote(kAppDir + "/quorvel"))
          .exit_status,
      0);
  StartTray();
  Click("Open Console (TUI)");
  ASSERT_TRUE(wait_until(5s, [&] { return !Calls("x-terminal-emulator").empty(); }));
  EXPECT_EQ(Calls("x-terminal-emulator"), "-e\n" + kAppDir + "/quorvel-console.sh\n");

  // Without a configuration file there is nothing to open.
  Click("Open Config (quorvel.ini)");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Calls("xdg-open"), "");

  ASSERT_EQ(Shell("touch " + shell_quote(kAppDir + "/quorvel.ini")).exit_status, 0);
  Click("Open Config (quorvel.ini)");
  ASSERT_TRUE(wait_until(5s, [&] { return !Calls("xdg-open").empty(); }));
  EXPECT_EQ(Calls("xdg-open"), kAppDir + "/quorvel.ini\n");
}

TEST_F(TraySystemTest, StatusFollowsTheEngineThroughStopStartAndRestart) {
  StartTray();
  ASSERT_TRUE(StatusBecomes(kRunning));

  // Stopped from outside: the next check shows it.
  ASSERT_EQ(Shell(shell_quote(kAppDir + "/quorvel") + " --quit").exit_status, 0);
  EXPECT_TRUE(StatusBecomes(kStopped)) << StatusText();

  // Started from outside: running within one check interval.
  auto engine = start_detached(Inside(kAppDir + "/quorvel", {"--daemon-internal"}));
  ASSERT_TRUE(engine);
  EXPECT_TRUE(StatusBecomes(kRunning)) << StatusText();
  const auto before = EnginePids();
  ASSERT_EQ(before.size(), 1U);

  // A click on the status item checks at once. Just after a regular check has shown the
  // engine gone, the next regular check is nearly 3 s away.
  ASSERT_EQ(Shell("kill " + before[0]).exit_status, 0);
  ASSERT_TRUE(StatusBecomes(kStopped)) << StatusText();
  auto again = start_detached(Inside(kAppDir + "/quorvel", {"--daemon-internal"}));
  ASSERT_TRUE(again);
  ASSERT_TRUE(wait_until(1s, [&] { return EnginePids().size() == 1; }));
  Click(kStopped);
  EXPECT_TRUE(StatusBecomes(kRunning, 2s)) << StatusText();

  // Restart stops that engine and starts another, in the background.
  const auto restarted_from = EnginePids();
  Click("Restart Quorvel");
  EXPECT_TRUE(wait_until(10s, [&] {
    const auto now = EnginePids();
    return now.size() == 1 && now != restarted_from;
  }));
  EXPECT_TRUE(StatusBecomes(kRunning)) << StatusText();
}

TEST_F(TraySystemTest, WithoutAnEngineBesideItTheTrayStillWorksAndQuits) {
  ASSERT_EQ(Shell("rm " + shell_quote(kAppDir + "/quorvel")).exit_status, 0);
  StartTray();
  EXPECT_TRUE(StatusBecomes(kStopped)) << StatusText();
  Click("Restart Quorvel");
  Click("Open Console (TUI)");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(StatusText(), kStopped);
  EXPECT_TRUE(EnginePids().empty());
  Click("Quit Quorvel");
  ASSERT_TRUE(wait_until(5s, [&] { return Pids("/quorvel-tray$").empty(); }));
  EXPECT_EQ(wait_for_child(tray_process_), 0) << Shell("cat /tmp/tray-stderr").standard_output;
  tray_process_ = -1;
}

TEST_F(TraySystemTest, QuitStopsTheEngineAndTheTray) {
  StartTray();
  ASSERT_TRUE(StatusBecomes(kRunning));
  Click("Quit Quorvel");
  // The tray waits for "--quit", which waits for the engine to go and two seconds more.
  ASSERT_TRUE(wait_until(10s, [&] { return Pids("/quorvel-tray$").empty(); }));
  EXPECT_TRUE(EnginePids().empty());
  EXPECT_EQ(wait_for_child(tray_process_), 0) << Shell("cat /tmp/tray-stderr").standard_output;
  tray_process_ = -1;
}

}  // namespace
}  // namespace quorvel
