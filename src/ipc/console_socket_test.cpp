// Who may reach the console socket: its folder and file modes, and what is refused.

#include "ipc/console_socket.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ipc/socket_path.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary home. The path comes from socket_path_for, so the folder under
// test is the .quorvel one inside that home, and it does not exist until the test or the listener
// creates it.
class ConsoleSocketTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quorvel-socket-XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why it gets the string's own buffer and pattern
    // holds the real name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    path_ = socket_path_for(home_.string());
  }
  void TearDown() override { fs::remove_all(home_); }

  static mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    // Drops the file type bits but keeps setuid, setgid and sticky beside the permissions, so an
    // unexpected special bit also fails a comparison.
    return info.st_mode & 07777;
  }

  fs::path Folder() const { return fs::path(path_).parent_path(); }

  fs::path home_;
  std::string path_;
};

TEST(SocketPathTest, LivesInTheHomeFolderOrInTmp) {
  EXPECT_EQ(socket_path_for("/home/ann"), "/home/ann/.quorvel/console.sock");
  EXPECT_EQ(socket_path_for(std::nullopt), "/tmp/quorvel-console.sock");
}

TEST_F(ConsoleSocketTest, OnlyTheEnginesUserCanReachANewSocket) {
  auto listener = listen_on_console_socket(path_);
  ASSERT_TRUE(listener) << listener.error().text;
  EXPECT_EQ(ModeOf(Folder()), 0700U);
  EXPECT_EQ(ModeOf(path_), 0600U);
  EXPECT_TRUE(fs::is_socket(path_));
  // Succeeds although nothing calls accept: the kernel completes the connection and queues it in
  // the listener's backlog.
  EXPECT_TRUE(connect_to_console_socket(path_));
}

TEST_F(ConsoleSocketTest, AnOpenExistingFolderIsClosedAndAStaleFileReplaced) {
  fs::create_directory(Folder());
  ::chmod(Folder().c_str(), 0755);
  // The leftover is a regular file here, which bind would refuse with "address in use" if it were
  // still there.
  std::ofstream(path_) << "stale";
  auto listener = listen_on_console_socket(path_);
  ASSERT_TRUE(listener) << listener.error().text;
  EXPECT_EQ(ModeOf(Folder()), 0700U);
  EXPECT_TRUE(fs::is_socket(path_));
}

TEST_F(ConsoleSocketTest, AFolderThatIsASymbolicLinkIsRefused) {
  fs::create_directory(home_ / "elsewhere");
  fs::create_directory_symlink(home_ / "elsewhere", Folder());
  auto listener = listen_on_console_socket(path_);
  ASSERT_FALSE(listener);
  EXPECT_NE(listener.error().text.find("is not a folder"), std::string::npos)
      << listener.error().text;
  // The refusal has to come before bind; otherwise a socket would have appeared in the folder the
  // link points to.
  EXPECT_FALSE(fs::exists(home_ / "elsewhere" / "console.sock"));
}

TEST_F(ConsoleSocketTest, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a folder to another user needs root";
  }
  fs::create_directory(Folder());
  // The id only has to differ from the effective user id, which is 0 once the skip above is
  // passed.
  ASSERT_EQ(::chown(Folder().c_str(), 65534, 65534), 0);
  auto listener = listen_on_console_socket(path_);
  ASSERT_FALSE(listener);
  EXPECT_NE(listener.error().text.find("belongs to another user"), std::string::npos)
      << listener.error().text;
}

// Covers two ways of finding no engine: first there is no file at the path, then the listener's
// descriptor is closed while its socket file stays behind. Closing a Unix socket does not remove
// its file.
TEST_F(ConsoleSocketTest, ConnectingWhereNoEngineListensFails) {
  EXPECT_FALSE(connect_to_console_socket(path_));
  auto listener = listen_on_console_socket(path_);
  ASSERT_TRUE(listener);
  listener->reset();
  EXPECT_FALSE(connect_to_console_socket(path_)) << "a socket file nobody listens on";
}

}  // namespace
}  // namespace quorvel
