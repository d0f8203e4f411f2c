/*
 * Checks the path lookups against real folders under a fresh temporary root, and engine detection
 * against a shell script that takes pgrep's place on PATH. The fixture builds the root and saves
 * PATH, then restores and deletes them afterwards. Lookup tests add or remove files between calls,
 * so their expectations depend on the steps above them. The rule for reading pgrep's outcome is
 * also tested alone, from prepared results with no process started.
 */
#include "tray/engine_control.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace quorvel::tray {
namespace {

namespace fs = std::filesystem;

class EngineControlTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the string must be writable and is read
    // only after the call.
    std::string pattern = (fs::temp_directory_path() / "quorvel-engine-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The space, the ampersand and, in the home folder, the double quotes check that the lookups
    // take such paths literally.
    tray_ = root_ / "apps & tools" / "quorvel";
    home_ = root_ / "home of \"me\"";
    current_ = root_ / "cwd";
    for (const fs::path& folder : {tray_, home_, current_}) {
      fs::create_directories(folder);
    }
    // A copy is kept because a later setenv may invalidate the pointer that getenv returned.
    saved_path_ = std::getenv("PATH");  // NOLINT
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no threads
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  TrayPlace Place() const { return {tray_, home_, current_}; }
  // Opening the stream creates the file, and the lookups test only for existence, so it can stay
  // empty. A missing parent folder is not created and the failure is silent, so create the folder
  // first.
  void Touch(const fs::path& file) { std::ofstream(file) << ""; }

  // Puts a stand-in pgrep first on PATH; it records its arguments, one a line.
  void FakePgrep(const std::string& output, int status) {
    const fs::path bin = root_ / "bin";
    fs::create_directories(bin);
    const fs::path script = bin / "pgrep";
    // The output text becomes printf's format, so a caller passes "4242\\n" and printf turns the
    // backslash and n into a newline. The temporary stream closes at the end of this statement, so
    // the script is complete before it runs.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '"
                          << (root_ / "pgrep-args").string() << "'\nprintf '" << output
                          << "'\nexit " << status << "\n";
    fs::permissions(script, fs::perms::owner_all);
    // Built from the saved PATH, not the current one, so a second call in the same test does not
    // add the folder twice.
    const std::string path = bin.string() + ":" + saved_path_;
    ::setenv("PATH", path.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  }

  std::string PgrepArguments() {
    std::ifstream in(root_ / "pgrep-args");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path root_, tray_, home_, current_;
  std::string saved_path_;
};

TEST_F(EngineControlTest, WorkDirTakesTheFirstOfFiveSteps) {
  // The steps are tested from last to first: each addition makes an earlier step match and
  // override the result before it.
  const fs::path home_work = home_ / "repo/brelko/quorvel";
  // 5: nothing known at all.
  EXPECT_EQ(find_work_dir(TrayPlace{}), fs::path());
  // 4: only the current directory is known.
  EXPECT_EQ(find_work_dir(TrayPlace{std::nullopt, home_, current_}), current_);
  // 3: the tray's directory, even without a configuration in it.
  EXPECT_EQ(find_work_dir(Place()), tray_);
  // 2: the home folder's working directory, once it exists.
  fs::create_directories(home_work);
  EXPECT_EQ(find_work_dir(Place()), home_work);
  // 1: a configuration beside the tray wins over everything.
  Touch(tray_ / "quorvel.ini");
  EXPECT_EQ(find_work_dir(Place()), tray_);
  // Without a home directory, step 2 is skipped.
  fs::remove(tray_ / "quorvel.ini");
  // The home working directory still exists on disk, so this result comes from the missing home
  // value alone.
  EXPECT_EQ(find_work_dir(TrayPlace{tray_, std::nullopt, current_}), tray_);
}

TEST_F(EngineControlTest, EngineAndConsoleScriptAreFoundBesideTheTray) {
  EXPECT_EQ(find_quorvel_binary(Place()), std::nullopt);
  EXPECT_EQ(find_quorvel_binary(TrayPlace{}), std::nullopt);
  Touch(tray_ / "quorvel");
  EXPECT_EQ(find_quorvel_binary(Place()), tray_ / "quorvel");

  EXPECT_EQ(find_console_script(Place()), fs::path("quorvel-console.sh"));
  fs::create_directories(home_ / "repo/brelko/quorvel");
  Touch(home_ / "repo/brelko/quorvel/quorvel-console.sh");
  EXPECT_EQ(find_console_script(Place()), home_ / "repo/brelko/quorvel/quorvel-console.sh");
  Touch(tray_ / "quorvel-console.sh");
  EXPECT_EQ(find_console_script(Place()), tray_ / "quorvel-console.sh");
}

TEST(PgrepOutcomeTest, RunningOnlyWhenPgrepSucceedsWithOutput) {
  struct Case {
    const char* what;
    Result<CapturedRun> pgrep;
    bool running;
  };
  // "status 0 but silent" breaks only the output condition and "output but failed" only the status
  // condition, so dropping either check from the code fails a row.
  const Case kCases[] = {
      {"could not start", Error{"pgrep: No such file or directory"}, false},
      {"one process", CapturedRun{0, "4242\n", ""}, true},
      {"no process", CapturedRun{1, "", ""}, false},
      {"status 0 but silent", CapturedRun{0, "", ""}, false},
      {"output but failed", CapturedRun{2, "4242\n", "pgrep: bad"}, false},
      {"ended by a signal", CapturedRun{-1, "4242\n", ""}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pgrep_reports_engine(c.pgrep), c.running);
  }
}

TEST_F(EngineControlTest, EngineRunningAsksPgrepWithTheWholePatternAsOneArgument) {
  // A plain local object is enough here: only restart_engine needs a shared_ptr owner.
  EngineControl control(Place());
  FakePgrep("4242\\n", 0);
  EXPECT_TRUE(control.engine_running());
  // Two recorded lines mean two arguments. A pattern split at its space would give three: "-f",
  // "quorvel" and "--daemon-internal".
  EXPECT_EQ(PgrepArguments(), "-f\nquorvel --daemon-internal\n");
  FakePgrep("", 1);
  EXPECT_FALSE(control.engine_running());
  // pgrep missing altogether.
  ::setenv("PATH", (root_ / "empty").c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  // PATH now names a folder that was never created, so the failed start must read as "not
  // running".
  EXPECT_FALSE(control.engine_running());
}

}  // namespace
}  // namespace quorvel::tray
