// The engine as a systemd user service: the unit that scripts/install-service writes,
// checked by systemd's own verifier, and the engine started the way that unit starts it
// (its working directory, its command line, its output to the journal), then stopped the
// way systemd stops it (SIGTERM). Each test runs on a simulated machine of its own, whose
// user's home is /tmp/home. No service manager is involved: none runs here.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "harness/isolated_host.hpp"
#include "harness/tree_paths.hpp"
#include "quorvel/version.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing_support::IsolatedHost;

const std::string kQuorvel = testing_support::built_path(QUORVEL_BINARY);
const std::string kInstallService = testing_support::source_path(QUORVEL_INSTALL_SERVICE);
const std::string kHome = "/tmp/home";
const std::string kUnit = kHome + "/.config/systemd/user/quorvel.service";
const std::string kConfigDir = kHome + "/.config/quorvel";
const std::string kJournal = "/tmp/journal";  // what the journal would receive
const std::string kStatus = "/tmp/status";    // the engine's exit status, once it ended
const std::string kConsoleSocket = kHome + "/.quorvel/console.sock";

class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    // The script finds the unit beside itself, at ../packaging/systemd.
    auto host = IsolatedHost::create(
        {kQuorvel, kInstallService, testing_support::source_path(QUORVEL_SERVICE_UNIT)});
    if (!host) {
      GTEST_SKIP() << "no simulated machine: " << host.error().text;
    }
    host_.emplace(std::move(*host));
  }

  CapturedRun Run(const std::string& program, const std::vector<std::string>& arguments) {
    auto run = host_->run(program, arguments);
    EXPECT_TRUE(run) << run.error().text;
    return run ? *run : CapturedRun{};
  }

  // scripts/install-service as the user of /tmp/home runs it.
  CapturedRun Install(const std::vector<std::string>& options) {
    std::vector<std::string> command = {"-u", "XDG_CONFIG_HOME", "HOME=" + kHome, "bash",
                                        kInstallService};
    command.insert(command.end(), options.begin(), options.end());
    return Run("env", command);
  }

  CapturedRun Verify() {
    Run("install", {"-d", "-m", "700", "/tmp/run"});
    return Run("env", {"HOME=" + kHome, "XDG_RUNTIME_DIR=/tmp/run", "systemd-analyze", "--user",
                       "verify", kUnit});
  }

  std::string Read(const std::string& path) { return Run("cat", {path}).standard_output; }

  // The value of `key` in the installed unit.
  std::string Setting(const std::string& key) {
    std::smatch match;
    const std::string unit = Read(kUnit);
    return std::regex_search(unit, match, std::regex("\n" + key + "=([^\n]*)\n")) ? match[1].str()
                                                                                  : "";
  }

  // Waits until `path` holds `text`; returns what it holds.
  std::string WaitFor(const std::string& path, const std::string& text,
                      std::chrono::seconds wait = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::string content = Read(path);
    while (content.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      content = Read(path);
    }
    return content;
  }

  std::optional<IsolatedHost> host_;
};

TEST_F(ServiceTest, TheInstalledUnitPassesVerificationWithTheEnginesPathQuoted) {
  // A folder name with a space, a specifier and a dollar: each must reach systemd intact.
  const std::string folder = "/tmp/opt/synth rack %h $HOME";
  Run("mkdir", {"-p", folder});
  Run("ln", {"-s", kQuorvel, folder + "/quorvel"});
  const CapturedRun installed = Install({"--binary", folder + "/quorvel", "--no-enable"});
  ASSERT_EQ(installed.exit_status, 0) << installed.standard_error;

  EXPECT_EQ(Setting("ExecStart"), "\"/tmp/opt/synth rack %%h $HOME/quorvel\" --daemon-internal");
  EXPECT_EQ(Setting("WorkingDirectory"), kConfigDir);
  EXPECT_EQ(Setting("Restart"), "on-failure");
  EXPECT_EQ(Setting("KillSignal"), "SIGTERM");
  const CapturedRun verified = Verify();
  EXPECT_EQ(verified.exit_status, 0) << verified.standard_error;
  EXPECT_EQ(verified.standard_error, "") << "not even a warning";

  // The verifier reads the program's path back as written: without the program it fails.
  Run("rm", {folder + "/quorvel"});
  const CapturedRun missing = Verify();
  EXPECT_NE(missing.exit_status, 0);
  EXPECT_NE(missing.standard_error.find("synth rack %h $HOME/quorvel"), std::string::npos)
      << missing.standard_error;
}

TEST_F(ServiceTest, PathsAUnitCannotCarryAreRefusedAndNothingIsWritten) {
  for (const std::string folder :
       {"/tmp/opt/it's", "/tmp/opt/back\\slash", "/tmp/opt/line\nbreak"}) {
    SCOPED_TRACE(folder);
    Run("mkdir", {"-p", folder});
    Run("ln", {"-sf", kQuorvel, folder + "/quorvel"});
    const CapturedRun refused = Install({"--binary", folder + "/quorvel", "--no-enable"});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_TRUE(refused.standard_error.starts_with("install-service: ")) << refused.standard_error;
    EXPECT_EQ(Run("test", {"-e", kUnit}).exit_status, 1);
  }
}

TEST_F(ServiceTest, TheEngineStartsAsTheUnitStartsItAndSigtermStopsItInOrder) {
  Run("mkdir", {"-p", kConfigDir});
  Run("sh", {"-c", "printf '[spare]\\nmode = off\\nnetwork = auto\\n' > \"$1/quorvel.ini\"", "sh",
             kConfigDir});
  ASSERT_EQ(Install({"--binary", kQuorvel, "--no-enable"}).exit_status, 0);

  // What systemd does with the unit: the working directory, the command line, the output
  // to the journal; the exit status kept for the test.
  const std::string directory = Setting("WorkingDirectory");
  std::smatch exec;
  const std::string exec_start = Setting("ExecStart");
  ASSERT_TRUE(std::regex_match(exec_start, exec, std::regex(R"re("([^"]*)" (.*))re")))
      << exec_start;
  ASSERT_EQ(exec[2].str(), "--daemon-internal");
  // In the background, detached from this test's output, as the service manager runs it.
  const std::string as_the_unit =
      "exec </dev/null >/dev/null 2>&1; cd \"$1\" || exit; "
      "{ HOME=\"$2\" \"$3\" \"$4\" >\"$5\" 2>&1; echo $? >\"$6\"; } &";
  Run("sh",
      {"-c", as_the_unit, "sh", directory, kHome, exec[1].str(), exec[2].str(), kJournal, kStatus});

  const std::string journal = WaitFor(kJournal, "Quorvel ready.");
  std::smatch started;
  const std::string start_line = "Quorvel " + std::string(kVersion) + " daemon started";
  ASSERT_TRUE(
      std::regex_search(journal, started, std::regex("^" + start_line + R"( \(PID (\d+)\)\.\n)")))
      << journal;
  const std::string pid = started[1].str();
  EXPECT_EQ(Run("readlink", {"/proc/" + pid + "/cwd"}).standard_output, kConfigDir + "\n");
  EXPECT_EQ(Run("test", {"-S", kConsoleSocket}).exit_status, 0)
      << "the console is there for quorvel --attach";

  ASSERT_EQ(Run("kill", {"-TERM", pid}).exit_status, 0);
  EXPECT_EQ(WaitFor(kStatus, "\n"), "0\n") << "an orderly end: exit status 0\n" << Read(kJournal);
  EXPECT_EQ(Run("test", {"-e", kConsoleSocket}).exit_status, 1) << "the socket file is removed";
  const std::string log = Read(kJournal);
  const std::string after_start = log.substr(log.find('\n') + 1);
  EXPECT_TRUE(std::regex_match(after_start, std::regex(R"((\[\d\d:\d\d:\d\d\] [^\n]*\n)+)")))
      << "after the start line, only the console's time-stamped lines:\n"
      << log;
  EXPECT_NE(after_start.find("] Quorvel ready. Type 'help' for available commands.\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace quorvel
