// The console of a background engine over a real Unix socket in a private folder: the
// log pump's broadcast and daemon log, the accept and reader threads, a client that
// stops reading, the end of the server, and the attach client's session.

#include "ipc/console_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/attach_client.hpp"
#include "ipc/attach_session.hpp"
#include "ipc/console_socket.hpp"
#include "ipc/socket_path.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An upper bound, not a delay: each wait returns as soon as its line arrives, so only a failing
// test spends it all.
constexpr auto kPatience = 10s;

// An attached client without a screen. Whatever arrives during a wait is kept in seen, so a test
// can compare the exact sequence and also notice lines that should not have come.
struct Client {
  AttachSession session;
  LogReceiver lines;
  std::vector<LogMessage> seen;

  // Waits until `text` arrives; false when it does not within the patience.
  bool WaitFor(const LogMessage& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      // Short slices let the loop look at the deadline again while nothing arrives.
      if (auto line = lines.recv_for(100ms)) {
        seen.push_back(*line);
        if (*line == wanted) {
          return true;
        }
      }
    }
    return false;
  }
  bool WaitFor(const std::string& text) { return WaitFor(LogMessage::plain(text)); }
};

// Runs a real server with the test standing in for the engine: log_ is where the engine's lines
// enter, and commands_ is the end its main loop would drain.
class ConsoleServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the string has to be modifiable. The folder
    // it creates is open to its owner only.
    std::string pattern = (fs::temp_directory_path() / "quorvel-console-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    path_ = socket_path_for(home_.string());
    log_file_.reset(::open((home_ / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600));
    ASSERT_TRUE(log_file_);
    auto log = make_bounded_channel<LogMessage>(kLogChannelCapacity);
    log_.emplace(std::move(log.sender));
    auto commands = make_unbounded_channel<std::string>();
    commands_.emplace(std::move(commands.receiver));
    auto server =
        ConsoleServer::start(std::move(log.receiver), std::move(commands.sender), log_file_.get());
    ASSERT_TRUE(server) << server.error().text;
    server_.emplace(std::move(*server));
    Status opened = server_->open_socket(path_);
    ASSERT_TRUE(opened) << opened.error().text;
  }

  void TearDown() override {
    // The server goes first: its pump may still be writing to daemon.log, and it removes its own
    // socket file from the folder.
    server_.reset();
    fs::remove_all(home_);
  }

  void Log(std::string text) { ASSERT_TRUE(log_->send(LogMessage::plain(std::move(text)))); }

  // A time-out gives nullopt, which equals no string, so a missing command fails the comparison
  // instead of hanging the test.
  std::optional<std::string> NextCommand() { return commands_->recv_for(kPatience); }

  // A client as the attach client makes it, its first queued command taken.
  std::optional<Client> Attach() {
    auto session = AttachSession::connect(path_);
    EXPECT_TRUE(session) << session.error().text;
    if (!session) {
      return std::nullopt;
    }
    auto lines = make_bounded_channel<LogMessage>(kLogChannelCapacity);
    EXPECT_TRUE(session->start_receiving(std::move(lines.sender)));
    // More than a check: the server queues this command after putting the client on the broadcast
    // list, so from here on a logged line is sure to be sent to it.
    EXPECT_EQ(NextCommand(), kNewClientCommand);
    return Client{std::move(*session), std::move(lines.receiver), {}};
  }

  // A bare connection, its first queued command taken.
  UniqueFd Connect() {
    auto connection = connect_to_console_socket(path_);
    EXPECT_TRUE(connection) << connection.error().text;
    // As in Attach(), this waits until the client is on the list. It also takes the greeting
    // command out of the way of the ones a test expects.
    EXPECT_EQ(NextCommand(), kNewClientCommand);
    return connection ? std::move(*connection) : UniqueFd();
  }

  std::string DaemonLog() const {
    std::ifstream file(home_ / "daemon.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  fs::path home_;
  std::string path_;
  UniqueFd log_file_;
  std::optional<LogSender> log_;
  std::optional<Receiver<std::string>> commands_;
  std::optional<ConsoleServer> server_;
};

TEST_F(ConsoleServerTest, EveryClientReceivesEveryLineAndTheLogFileGetsThemPlain) {
  auto first = Attach();
  ASSERT_TRUE(first);
  Log("\x1b[32mQuorvel ready.\x1b[0m");
  // Waiting here makes sure the line has gone out before the second client joins. Otherwise it
  // could turn up in second->seen and break the exact comparison.
  ASSERT_TRUE(first->WaitFor("\x1b[32mQuorvel ready.\x1b[0m")) << "colour codes reach clients";
  auto second = Attach();
  ASSERT_TRUE(second);
  Log("");
  // One message with an LF inside reaches a client as two lines, but gets a single timestamp in
  // the daemon log.
  Log("two\nlines");
  Log("after");
  for (Client* client : {&*first, &*second}) {
    ASSERT_TRUE(client->WaitFor("after"));
  }
  EXPECT_EQ(second->seen,
            (std::vector<LogMessage>{LogMessage::plain(""), LogMessage::plain("two"),
                                     LogMessage::plain("lines"), LogMessage::plain("after")}))
      << "a client gets what was logged from the moment it is in the list";
  // No further wait is needed: the pump writes a line to the file before it sends it, so the file
  // is complete once a client has "after".
  EXPECT_TRUE(std::regex_match(DaemonLog(), std::regex(R"(\[\d\d:\d\d:\d\d\] Quorvel ready\.\n)"
                                                       R"(\[\d\d:\d\d:\d\d\] two\nlines\n)"
                                                       R"(\[\d\d:\d\d:\d\d\] after\n)")))
      << DaemonLog();
}

TEST_F(ConsoleServerTest, LinesFromClientsAreQueuedAsSentInArrivalOrder) {
  UniqueFd first = Connect();
  const std::string long_line(50'000, 'y');
  // Covers a CR LF ending, which loses its CR, outer spaces, which are kept, an empty line, which
  // is queued too, and one line of 50,000 bytes that has to arrive in one piece.
  const std::string sent = "help\r\n  show quorvel devices  \n\n" + long_line + "\nquit";
  ASSERT_EQ(::write(first.get(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  // The final "quit" has no LF, so the close is what completes it as a line.
  first.reset();
  for (const std::string& expected : {std::string("help"), std::string("  show quorvel devices  "),
                                      std::string(), long_line, std::string("quit")}) {
    EXPECT_EQ(NextCommand(), expected);
  }
}

TEST_F(ConsoleServerTest, AClientThatStopsReadingIsDroppedWhileOthersKeepReceiving) {
  auto reading = Attach();
  ASSERT_TRUE(reading);
  UniqueFd stalled = Connect();
  EXPECT_EQ(server_->client_count(), 2U);
  // Far more than the stalled client's socket buffers hold, fewer than the channel holds.
  const std::string filler(1000, 'f');
  // 3000 lines of 1001 bytes, LF included, make about 3 MB. The stalled client's send blocks when
  // its buffers are full and fails after the time-out, while the other client's receiver keeps
  // draining.
  for (int line = 0; line < 3000; ++line) {
    Log(filler);
  }
  Log("done");
  ASSERT_TRUE(reading->WaitFor("done"));
  // The stalled client was dropped at one of the filler lines, ahead of "done", so the count is
  // already down to one.
  EXPECT_EQ(server_->client_count(), 1U);
  // The stalled client's connection was closed: what it holds ends in end-of-stream.
  char buffer[65536];
  ssize_t got = 0;
  // Reads off what was delivered before the drop. The loop ends at 0 for end-of-stream or -1 for
  // an error, and the check below accepts only 0.
  do {
    pollfd readable{stalled.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 10'000), 1) << "the server closed the connection";
    got = ::read(stalled.get(), buffer, sizeof(buffer));
  } while (got > 0);
  EXPECT_EQ(got, 0);
}

TEST_F(ConsoleServerTest, StoppingSendsWhatIsQueuedThenClosesAndRemovesTheSocket) {
  auto client = Attach();
  ASSERT_TRUE(client);
  Log("last words");
  server_->stop();
  // stop() returns after its threads are joined and the file is removed, so this needs no wait.
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_TRUE(client->WaitFor(LogMessage::warning(kDisconnectedWarning)));
  // The queued line comes ahead of the warning, which shows that the log was drained before the
  // connection closed.
  EXPECT_EQ(client->seen, (std::vector<LogMessage>{LogMessage::plain("last words"),
                                                   LogMessage::warning(kDisconnectedWarning)}));
  // The receiver clears the flag before it sends the warning, so having seen the warning is
  // enough.
  EXPECT_FALSE(client->session.connected());
  EXPECT_FALSE(client->session.send_line("help")) << "a line to a gone engine is lost";
}

TEST_F(ConsoleServerTest, ARemovedSocketFileLetsNobodyNewInButKeepsTheClients) {
  auto client = Attach();
  ASSERT_TRUE(client);
  // Unlinking takes away only the name. The listener and the accepted connections stay open, so
  // the client can still send and receive below.
  server_->remove_socket_file();
  EXPECT_FALSE(AttachSession::connect(path_));
  ASSERT_TRUE(client->session.send_line("quit"));
  EXPECT_EQ(NextCommand(), "quit");
  Log("still here");
  EXPECT_TRUE(client->WaitFor("still here"));
}

TEST_F(ConsoleServerTest, AConnectionFromAnotherUserIsClosedUnheard) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "connecting as another user needs root";
  }
  // Open the door on purpose: only the peer check stands between this user and the engine.
  ASSERT_EQ(::chmod(home_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(fs::path(path_).parent_path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  // Made before the fork: the child does nothing but system calls.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because the copy below also takes the terminating NUL.
  ASSERT_LT(path_.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  const pid_t stranger = ::fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    // The group changes first: once setuid has given up root, setgid would be refused.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(2);
    }
    const int connection = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      ::_exit(3);
    }
    (void)!::send(connection, "quit\n", 5, MSG_NOSIGNAL);  // may come after the close
    char byte = 0;
    const ssize_t got = ::read(connection, &byte, 1);
    // Closed without a word (reset, when the server closed with the line still unread).
    ::_exit(got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(stranger, &status, 0), stranger);
  // The child's exit code tells what went wrong: 2 for the change of user, 3 for the connect, 4
  // for data or an unexpected error. The printed status is the raw wait value, in which exit code
  // 3 shows as 768.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // A short wait, since success here means that nothing comes. Even the greeting command is
  // absent, because the peer check runs before add_client().
  EXPECT_EQ(commands_->recv_for(200ms), std::nullopt) << "nothing queued for the stranger";
  EXPECT_EQ(server_->client_count(), 0U);
}

TEST(AttachClientTest, WithNoEngineItSucceedsWithoutStartingTheConsole) {
  bool console_ran = false;
  Status result = run_attach_client(
      [&](AttachSession&, LogReceiver&) -> Status {
        console_ran = true;
        return {};
      },
      (fs::temp_directory_path() / "quorvel-nobody-listens.sock").string());
  EXPECT_TRUE(result);
  // The callback would have set the flag; run_attach_client returns on the failed connection
  // before it gets that far.
  EXPECT_FALSE(console_ran);
}

}  // namespace
}  // namespace quorvel
