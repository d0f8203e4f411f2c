/*
 * Checks the search order and the stat-only test of find_config_directory against a real directory
 * tree, and executable_path against the running test binary. Each fixture test starts with both
 * candidate directories present but empty, then puts the file where the case needs it.
 */
#include "entry/working_directory.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

class WorkingDirectoryTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's tree.
    root_ = fs::temp_directory_path() / ("quorvel-wd-" + std::to_string(getpid()));
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "home" / "repo" / "brelko" / "quorvel");
  }
  void TearDown() override { fs::remove_all(root_); }

  void PutConfigIn(const fs::path& directory) { std::ofstream(directory / "quorvel.ini") << ""; }
  std::string Executable() const { return (root_ / "bin" / "quorvel").string(); }
  std::string Home() const { return (root_ / "home").string(); }
  fs::path PerUser() const { return root_ / "home" / "repo" / "brelko" / "quorvel"; }

  fs::path root_;
};

TEST_F(WorkingDirectoryTest, ExecutableDirectoryComesFirst) {
  PutConfigIn(root_ / "bin");
  // Both candidates hold the file, so only the order decides the result.
  PutConfigIn(PerUser());
  EXPECT_EQ(find_config_directory(Executable(), Home()), (root_ / "bin").string());
}

TEST_F(WorkingDirectoryTest, PerUserDirectoryIsTheFallback) {
  PutConfigIn(PerUser());
  EXPECT_EQ(find_config_directory(Executable(), Home()), PerUser().string());
  EXPECT_EQ(find_config_directory(Executable(), std::nullopt), std::nullopt);
}

TEST_F(WorkingDirectoryTest, NoCandidateHoldsTheFile) {
  EXPECT_EQ(find_config_directory(Executable(), Home()), std::nullopt);
}

TEST_F(WorkingDirectoryTest, AnUnreadableFileStillCountsWhenItsMetadataCanBeRead) {
  PutConfigIn(root_ / "bin");
  // Mode 000 stops an ordinary user from opening the file, but stat needs only search permission
  // on the directories above it.
  fs::permissions(root_ / "bin" / "quorvel.ini", fs::perms::none);
  EXPECT_EQ(find_config_directory(Executable(), Home()), (root_ / "bin").string());
}

TEST(ExecutablePath, IsThisTestProgram) {
  auto path = executable_path();
  ASSERT_TRUE(path);
  // Tied to the name of the test binary: renaming that target breaks this line.
  EXPECT_EQ(fs::path(*path).filename(), "entry_test");
}

}  // namespace
}  // namespace quorvel
