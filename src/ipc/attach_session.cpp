/*
 * Runs the client's end of the console connection with two threads: the owner sends lines, and the
 * receiver reads until the stream ends or the stop pipe closes. What both need lives in Shared, on
 * the heap, so the receiver's raw pointer stays valid when the session object is moved. The
 * destructor joins the receiver before Shared is freed.
 */
#include "ipc/attach_session.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/errno_text.hpp"
#include "ipc/console_socket.hpp"
#include "ipc/line_reader.hpp"

namespace quorvel {

Result<AttachSession> AttachSession::connect(const std::string& path) {
  auto connection = connect_to_console_socket(path);
  if (!connection) {
    return connection.error();
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return Error{"pipe: " + errno_text(errno)};
  }
  auto shared = std::make_unique<Shared>();
  shared->stop_read_end.reset(ends[0]);
  shared->stop_write_end.reset(ends[1]);
  return AttachSession(std::move(*connection), std::move(shared));
}

AttachSession::AttachSession(UniqueFd connection, std::unique_ptr<Shared> shared)
    : connection_(std::move(connection)), shared_(std::move(shared)) {}

// Leaves the other session with a null shared_, which its destructor takes as nothing to stop. A
// running receiver carries on undisturbed.
AttachSession::AttachSession(AttachSession&& other) noexcept
    : connection_(std::move(other.connection_)),
      shared_(std::move(other.shared_)),
      receiver_(std::move(other.receiver_)) {}

AttachSession::~AttachSession() {
  if (!shared_) {
    return;
  }
  shared_->stop_write_end.reset();  // wakes the receiver with a hang-up
  if (receiver_.joinable()) {
    receiver_.join();
  }
}

Status AttachSession::start_receiving(LogSender lines) {
  // A receiver that has finished stays joinable until the destructor joins it, so a second start
  // is refused even after a disconnect.
  if (receiver_.joinable()) {
    return Error{"already receiving"};
  }
  // The receiver reads its own duplicate, so the connection's write side stays here.
  UniqueFd input(::fcntl(connection_.get(), F_DUPFD_CLOEXEC, 0));
  if (!input) {
    return Error{"cannot duplicate the console connection: " + errno_text(errno)};
  }
  try {
    receiver_ = std::thread(
        [shared = shared_.get(), input = std::move(input), lines = std::move(lines)]() mutable {
          LineReader reader(input.get(), shared->stop_read_end.get());
          while (auto line = reader.next()) {
            (void)lines.send(LogMessage::plain(std::move(*line)));
          }
          input.reset();
          // Cleared before the warning goes out, so whoever has read the warning already finds
          // connected() false.
          shared->connected.store(false);
          // A stop asked for by the destructor is no disconnect and logs no warning.
          if (!reader.stopped()) {
            (void)lines.send(LogMessage::warning(kDisconnectedWarning));
          }
        });
  } catch (const std::system_error& error) {
    return Error{std::string("failed to spawn thread: ") + error.what()};
  }
  return {};
}

bool AttachSession::send_line(std::string_view text) {
  std::string wire(text);
  wire.push_back('\n');
  std::string_view rest = wire;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a vanished engine into an error return; otherwise SIGPIPE would by
    // default end the process.
    const ssize_t sent = ::send(connection_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      return false;
    }
    // A send may take only part: if 3 of the 5 bytes of "quit" and its LF went out, the next turn
    // sends the remaining 2.
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace quorvel
