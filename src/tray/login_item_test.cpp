/*
 * Checks both login mechanisms from the text they write up to the switch that installs them. The
 * first tests compare the generated plist and Exec line with literal expectations and confirm that
 * unusable paths are refused. The next ones hand real entries to desktop-file-validate and gio,
 * which must be installed. The last group toggles the switches inside a temporary folder and looks
 * at the files and command calls left behind.
 */
#include "tray/login_item.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/spawn.hpp"
#include "tray/launch_agent.hpp"
#include "tray/xdg_autostart.hpp"

namespace quorvel::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_script(const fs::path& file, const std::string& body) {
  // The unnamed stream closes at the end of this statement. The script is then complete on disk
  // and no longer open for writing, which Linux requires before it will execute a file.
  std::ofstream(file) << "#!/bin/sh\n" << body;
  fs::permissions(file, fs::perms::owner_all);
}

// A fresh folder, removed with everything in it at the end.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer; afterwards
    // the same string holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / "quorvel-tray-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  // A copy would share the folder, and whichever object died first would delete it under the
  // other.
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Paths a user may really have; each must come out of the entry exactly as it went in.
constexpr std::string_view kHostileFolders[] = {
    "plain",
    "with space",
    "it's \"quoted\"",
    "fish & chips <new> $HOME `id` back\\slash",
    "caf\xc3\xa9 \xe2\x99\xab",  // UTF-8: "café ♫"
};

TEST(LaunchAgentTest, PlistIsExactWithEntitiesInOrder) {
  // The path already contains "&amp;", which must come out as "&amp;amp;": input is plain text,
  // never taken as escaped. Replacing "<" before "&" would also show here, as "&amp;lt;". Quotes
  // need no entity inside element text.
  const auto plist = launch_agent_plist("/Users/a&b/<x>/it's \"q\"/&amp;/quorvel-tray");
  ASSERT_TRUE(plist);
  EXPECT_EQ(*plist,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "    <key>Label</key>\n"
            "    <string>io.brelko.quorvel-tray</string>\n"
            "    <key>ProgramArguments</key>\n"
            "    <array>\n"
            "        <string>/Users/a&amp;b/&lt;x&gt;/it's \"q\"/&amp;amp;/quorvel-tray</string>\n"
            "    </array>\n"
            "    <key>RunAtLoad</key>\n"
            "    <true/>\n"
            "    <key>StandardOutPath</key>\n"
            "    <string>/tmp/quorvel-tray.log</string>\n"
            "    <key>StandardErrorPath</key>\n"
            "    <string>/tmp/quorvel-tray.log</string>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(LoginFileTest, PathsThatCannotBeWrittenFaithfullyAreRefused) {
  // Both builders must refuse each of these. In the broken sequence, \xc3 needs a following byte
  // from 80 to BF, but "(" is 28. The last two are valid UTF-8 with control characters; a raw
  // newline would end the Exec line in the middle of the path.
  constexpr std::string_view kRefused[] = {
      "/home/u/bad\xff/quorvel-tray",       // not UTF-8
      "/home/u/\xc3(/quorvel-tray",         // broken sequence
      "/home/u/\xc0\xaf/quorvel-tray",      // over-long "/"
      "/home/u/\xed\xa0\x80/quorvel-tray",  // surrogate
      "/home/u/new\nline/quorvel-tray",    "/home/u/tab\there/quorvel-tray",
  };
  for (std::string_view path : kRefused) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(autostart_entry(path));
    EXPECT_FALSE(launch_agent_plist(path));
  }
}

TEST(XdgAutostartTest, ExecQuotesAndEscapesByTheDesktopEntryRules) {
  struct Case {
    std::string_view path;
    std::string_view exec;
  };
  // Two layers of escaping add up. Inside the quotes, a backslash goes before each double quote,
  // backtick, dollar and backslash; the file's string rules then double every backslash. So one
  // quote gains two backslashes, and one backslash becomes four. A percent sign is doubled because
  // it would start a field code, while characters such as & and ; need only the surrounding
  // quotes.
  constexpr Case kCases[] = {
      {"/opt/q/quorvel-tray", R"("/opt/q/quorvel-tray")"},
      {"/a b/q", R"("/a b/q")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/$x/`y`", R"("/\\$x/\\`y\\`")"},
      {"/back\\slash", R"("/back\\\\slash")"},
      {"/100%/q", R"("/100%%/q")"},
      {"/a&b<c>;|'d", R"("/a&b<c>;|'d")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(desktop_exec_argument(c.path), c.exec);
  }
}

TEST(XdgAutostartTest, EntryValidatesAndRunsTheExactProgram) {
  TemporaryFolder folder;
  for (std::string_view name : kHostileFolders) {
    SCOPED_TRACE(name);
    const fs::path program_folder = folder.path() / name;
    fs::create_directories(program_folder);
    const fs::path program = program_folder / "quorvel-tray";
    const fs::path marker = folder.path() / "ran";
    // The script records $0, the path it was started by, without a trailing newline so that it can
    // be compared exactly. The marker lies outside the oddly named folder, so the shell quoting
    // here does not have to cope with those names.
    write_script(program, "printf '%s' \"$0\" > '" + marker.string() + "'\n");

    const auto entry = autostart_entry(program.string());
    ASSERT_TRUE(entry);
    // The name is the same in each round; opening the stream truncates the entry of the round
    // before.
    const fs::path file = folder.path() / kAutostartFileName;
    std::ofstream(file) << *entry;

    auto validated = run_and_capture("desktop-file-validate", {file.string()});
    // No result at all and a non-zero exit status are separate failures, so each is checked with
    // its own message.
    ASSERT_TRUE(validated) << "desktop-file-validate: " << validated.error().text;
    EXPECT_EQ(validated->exit_status, 0) << validated->standard_output << *entry;

    // GLib, as desktop sessions do, parses the Exec line and starts what it names.
    fs::remove(marker);
    auto launched = run_and_capture("gio", {"launch", file.string()});
    ASSERT_TRUE(launched) << "gio: " << launched.error().text;
    EXPECT_EQ(launched->exit_status, 0) << launched->standard_error;
    // The launcher may return before the program has run, so wait up to 100 x 20 ms, or 2 seconds.
    // A marker kept from the previous round would end this wait at once, hence its removal before
    // the launch.
    for (int i = 0; i < 100 && !fs::exists(marker); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(read_file(marker), program.string());
  }
}

TEST(XdgAutostartTest, PercentInPathStillValidates) {
  TemporaryFolder folder;
  // A single percent sign before a space is not a valid field code, so validation passes only if
  // it was doubled. Nothing is launched, so the program need not exist.
  const auto entry = autostart_entry("/opt/100% sure/quorvel-tray");
  ASSERT_TRUE(entry);
  const fs::path file = folder.path() / kAutostartFileName;
  std::ofstream(file) << *entry;
  auto validated = run_and_capture("desktop-file-validate", {file.string()});
  ASSERT_TRUE(validated);
  EXPECT_EQ(validated->exit_status, 0) << validated->standard_output;
}

// Each test gets its own fixture object and so its own empty folder. The executable is only a path
// to be written into the entry, with a space in it to exercise quoting.
class LoginSwitchTest : public testing::Test {
 protected:
  TemporaryFolder folder_;
  fs::path executable_ = "/opt/quorvel apps/quorvel-tray";
};

TEST_F(LoginSwitchTest, SwitchesTheAutostartEntryOnAndOff) {
  // The autostart folder and its parents do not exist yet.
  const fs::path file = folder_.path() / "config" / "autostart" / kAutostartFileName;
  XdgAutostart login(file, executable_);
  EXPECT_FALSE(login.is_enabled());

  // The result of toggle() is the state after the call, not whether it succeeded: true here, false
  // on the second call.
  EXPECT_TRUE(login.toggle());
  EXPECT_TRUE(login.is_enabled());
  EXPECT_EQ(read_file(file), *autostart_entry(executable_.string()));

  EXPECT_FALSE(login.toggle());
  EXPECT_FALSE(login.is_enabled());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(LoginSwitchTest, FailuresLeaveTheSwitchOffAndNoFileBehind) {
  // The "autostart folder" is a file: it can be neither created nor written into.
  std::ofstream(folder_.path() / "autostart") << "not a folder";
  const fs::path blocked = folder_.path() / "autostart" / kAutostartFileName;

  struct Case {
    const char* what;
    std::optional<fs::path> file;
    std::optional<fs::path> executable;
  };
  // A writable target, so in the last two cases only the executable can be the cause of failure.
  const fs::path fine = folder_.path() / kAutostartFileName;
  const Case kCases[] = {
      {"no home directory", std::nullopt, executable_},
      {"unwritable folder", blocked, executable_},
      {"executable unknown", fine, std::nullopt},
      {"executable path not UTF-8", fine, fs::path("/opt/bad\xff/quorvel-tray")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    XdgAutostart login(c.file, c.executable);
    // The switch starts off, so false means that it stayed off.
    EXPECT_FALSE(login.toggle());
    EXPECT_FALSE(login.is_enabled());
    EXPECT_FALSE(fs::exists(fine));
  }
}

TEST_F(LoginSwitchTest, LaunchAgentIsLoadedAfterWritingAndUnloadedBeforeRemoving) {
  // A stand-in launchctl on PATH records how it was called and whether the file existed.
  const fs::path bin = folder_.path() / "bin";
  fs::create_directories(bin);
  const fs::path calls = folder_.path() / "calls";
  // The third argument is the plist path, tested at the moment of the call. That makes the order
  // visible: removing the file before unloading would record "absent". Appending keeps both calls,
  // in sequence.
  write_script(bin / "launchctl",
               "if [ -e \"$3\" ]; then state=present; else state=absent; fi\n"
               "echo \"$1 $2 $3 $state\" >> '" +
                   calls.string() + "'\n");
  const std::string saved_path = std::getenv("PATH");              // NOLINT
  ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);  // NOLINT(concurrency-mt-unsafe)

  // The parent folders do not exist yet, so switching on has to create them.
  const fs::path file = folder_.path() / "Library/LaunchAgents/io.brelko.quorvel-tray.plist";
  LaunchAgent login(file, executable_);
  EXPECT_TRUE(login.toggle());
  EXPECT_EQ(read_file(file), *launch_agent_plist(executable_.string()));
  EXPECT_FALSE(login.toggle());
  ::setenv("PATH", saved_path.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)

  EXPECT_EQ(read_file(calls), "load -w " + file.string() + " present\n" + "unload -w " +
                                  file.string() + " present\n");
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace quorvel::tray
