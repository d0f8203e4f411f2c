/*
 * Carries log lines out to the attached clients and command lines back to the engine. The pump
 * thread moves each message from the log channel to the log file and then to each handle in the
 * client list, while the accept thread feeds that list and starts a reader for each connection.
 * Readers and the accept thread queue commands into one channel. The threads work on a
 * heap-allocated State through a raw pointer, so it has to outlive them, and stop() joins them in
 * a fixed order before freeing it.
 */
#include "ipc/console_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/errno_text.hpp"
#include "base/guarded.hpp"
#include "base/unique_fd.hpp"
#include "base/write_all.hpp"
#include "ipc/console_socket.hpp"
#include "ipc/line_reader.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Zero seconds and 500,000 microseconds, which is half a second.
constexpr timeval kClientSendTimeout{0, 500'000};
// After an accept error that would come straight back (no descriptors left, say).
constexpr auto kAcceptErrorPause = 50ms;

// Readable for every thread once the server stops; never read from.
class StopSignal {
 public:
  static Result<StopSignal> create() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      return Error{"pipe: " + errno_text(errno)};
    }
    return StopSignal(UniqueFd(ends[0]), UniqueFd(ends[1]));
  }
  int watch_fd() const { return read_end_.get(); }
  // The byte is never read, so it keeps the read end readable for every thread that polls it,
  // however many there are. Closing the write end makes a second call do nothing.
  void raise() {
    if (write_end_) {
      const char byte = 1;
      (void)!::write(write_end_.get(), &byte, 1);
      write_end_.reset();
    }
  }

 private:
  StopSignal(UniqueFd read_end, UniqueFd write_end)
      : read_end_(std::move(read_end)), write_end_(std::move(write_end)) {}
  UniqueFd read_end_;
  UniqueFd write_end_;
};

// Writes all of `bytes`; false on any failure, a send time-out included.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    // A time-out can strike after part of a line has gone out. The stream is then cut in mid-line,
    // so the caller has to drop the client instead of going on with the next line.
    if (sent <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// The kernel supplies the peer's user id, so the client cannot choose it. A failed query counts as
// another user.
bool is_own_user(int connection) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         peer.uid == ::geteuid();
}

// The done flag tells the accept thread which readers can be joined without a long wait. It is
// shared because the thread holds its own copy while the Reader is moved into the list.
struct Reader {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

struct ConsoleServer::State {
  State(StopSignal stop_signal, Sender<std::string> command_sender, int log_fd,
        std::shared_ptr<const Doorbell> bell)
      : stop(std::move(stop_signal)),
        commands(std::move(command_sender)),
        command_bell(std::move(bell)),
        log_file(log_fd) {}

  // One command for the engine's loop, which may be asleep until told.
  static void send_command(Sender<std::string>& to, const std::shared_ptr<const Doorbell>& bell,
                           std::string line) {
    // Rings after the line is queued, so a loop woken by the bell finds it. A line that could not
    // be sent rings nothing.
    if (to.send(std::move(line)) && bell) {
      bell->ring();
    }
  }

  void pump(LogReceiver log) {
    // Ends once stop() closed the channel and what was queued is written.
    while (std::optional<LogMessage> message = log.recv()) {
      // Formatted before the LF for the clients is appended. A blank line yields nothing here and
      // stays out of the file, but it is still broadcast.
      if (auto line = daemon_log_line(message->text, std::chrono::system_clock::now())) {
        // The log file is best effort; the clients still get the line.
        (void)write_all(log_file, *line);
      }
      message->text.push_back('\n');
      // Held for the whole broadcast, so a new client joins between two lines and never in the
      // middle of one. add_client() and client_count() wait that long.
      auto list = clients.lock();
      std::erase_if(*list, [&](const UniqueFd& client) {
        if (send_all(client.get(), message->text)) {
          return false;
        }
        // Ends the connection for both sides, not just this handle: the client learns
        // that it was dropped, and the connection's reader ends too.
        (void)::shutdown(client.get(), SHUT_RDWR);
        return true;
      });
    }
  }

  void accept_clients() {
    for (;;) {
      pollfd watched[2] = {{listener.get(), POLLIN, 0}, {stop.watch_fd(), POLLIN, 0}};
      // An interrupted poll falls through with both revents at 0 and simply starts another turn.
      if (::poll(watched, 2, -1) < 0 && errno != EINTR) {
        std::this_thread::sleep_for(kAcceptErrorPause);
        continue;
      }
      // Checked before the listener, so a queue of waiting connections cannot put off the stop.
      if (watched[1].revents != 0) {
        return;
      }
      if (watched[0].revents == 0) {
        continue;
      }
      UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) {
        // With no descriptors left, the connection stays queued and poll returns at once, so
        // without the pause this loop would spin. The two errors excluded here concern a single
        // attempt and need no pause.
        if (errno != EINTR && errno != ECONNABORTED) {
          std::this_thread::sleep_for(kAcceptErrorPause);
        }
        continue;
      }
      if (!is_own_user(connection.get())) {
        continue;
      }
      add_client(std::move(connection));
    }
  }

  void add_client(UniqueFd connection) {
    // The pump and the reader each own a descriptor for the same socket, so either can close its
    // own without pulling it from under the other.
    UniqueFd output(::fcntl(connection.get(), F_DUPFD_CLOEXEC, 0));
    const int output_fd = output.get();
    if (output) {
      (void)::setsockopt(output_fd, SOL_SOCKET, SO_SNDTIMEO, &kClientSendTimeout,
                         sizeof(kClientSendTimeout));
      clients.lock()->push_back(std::move(output));
    }
    // Queued after the client has joined the list, so the output of the command reaches it, and
    // before its reader starts, so it precedes the client's own lines.
    send_command(commands, command_bell, kNewClientCommand);
    // Finished readers are collected only when another client arrives; stop() joins the rest.
    std::erase_if(readers, [](Reader& reader) {
      if (!reader.done->load()) {
        return false;
      }
      reader.thread.join();
      return true;
    });
    Reader reader;
    try {
      reader.thread = std::thread([this, connection = std::move(connection), lines = commands,
                                   bell = command_bell, done = reader.done]() mutable {
        LineReader input(connection.get(), stop.watch_fd());
        while (auto line = input.next()) {
          send_command(lines, bell, std::move(*line));
        }
        done->store(true);
      });
    } catch (const std::system_error&) {
      // No thread for this client: it is closed rather than left half served.
      std::erase_if(*clients.lock(),
                    [&](const UniqueFd& client) { return client.get() == output_fd; });
      return;
    }
    readers.push_back(std::move(reader));
  }

  StopSignal stop;
  // Set before the pump thread starts.
  std::optional<ChannelCloser<LogMessage>> log_closer;
  Sender<std::string> commands;
  const std::shared_ptr<const Doorbell> command_bell;  // may be null
  // Borrowed: it is never closed here, so the caller keeps it open until the pump has ended.
  const int log_file;
  // The clients' write handles, in connection order.
  Guarded<std::vector<UniqueFd>> clients;
  // Set before the accept thread starts, closed after it ended.
  UniqueFd listener;
  // Holds a value only while there is a file to remove, so a repeated removal does not unlink a
  // path that a later server may have taken.
  std::optional<std::string> socket_file;
  // Owned by the accept thread while it runs, then by stop().
  std::list<Reader> readers;
  std::thread acceptor;
  std::thread pump_thread;
};

Result<ConsoleServer> ConsoleServer::start(LogReceiver log, Sender<std::string> commands,
                                           int log_file,
                                           std::shared_ptr<const Doorbell> command_bell) {
  auto stop = StopSignal::create();
  if (!stop) {
    return stop.error();
  }
  auto state = std::make_unique<State>(std::move(*stop), std::move(commands), log_file,
                                       std::move(command_bell));
  // Taken before the receiver moves into the pump thread, since closing the channel is how stop()
  // ends that thread.
  state->log_closer = log.closer();
  try {
    state->pump_thread = std::thread(
        [state = state.get(), log = std::move(log)]() mutable { state->pump(std::move(log)); });
  } catch (const std::system_error& error) {
    return Error{std::string("failed to spawn thread: ") + error.what()};
  }
  return ConsoleServer(std::move(state));
}

ConsoleServer::ConsoleServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
ConsoleServer::ConsoleServer(ConsoleServer&&) noexcept = default;
ConsoleServer& ConsoleServer::operator=(ConsoleServer&& other) noexcept {
  if (this != &other) {
    // The old threads have to be joined first: destroying a State with a joinable thread would
    // terminate the process.
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}
ConsoleServer::~ConsoleServer() { stop(); }

Status ConsoleServer::open_socket(const std::string& path) {
  // The listener stays set after remove_socket_file(), so a server opens its socket only once,
  // unless the attempt failed.
  if (state_->listener) {
    return Error{"the console socket is already open"};
  }
  auto listener = listen_on_console_socket(path);
  if (!listener) {
    return listener.error();
  }
  state_->listener = std::move(*listener);
  state_->socket_file = path;
  try {
    state_->acceptor = std::thread([state = state_.get()] { state->accept_clients(); });
  } catch (const std::system_error& error) {
    // Undoes both steps, so that a later open_socket() can try again.
    remove_socket_file();
    state_->listener.reset();
    return Error{std::string("failed to spawn thread: ") + error.what()};
  }
  return {};
}

void ConsoleServer::remove_socket_file() {
  if (state_ && state_->socket_file) {
    (void)::unlink(state_->socket_file->c_str());
    state_->socket_file.reset();
  }
}

std::size_t ConsoleServer::client_count() const { return state_->clients.lock()->size(); }

// The order matters. Removing the file keeps newcomers out, and raising the signal wakes the
// accept thread and the readers. The accept thread is joined first because it alone changes the
// reader list while it runs. Only then is the log channel closed, and the pump writes out what is
// queued while the clients are still connected. Clearing the list earlier would lose those last
// lines. A second call finds no state and returns.
void ConsoleServer::stop() {
  if (!state_) {
    return;
  }
  State& state = *state_;
  remove_socket_file();
  state.stop.raise();
  if (state.acceptor.joinable()) {
    state.acceptor.join();
  }
  state.listener.reset();
  for (Reader& reader : state.readers) {
    reader.thread.join();
  }
  state.readers.clear();
  state.log_closer->close();
  if (state.pump_thread.joinable()) {
    state.pump_thread.join();
  }
  state.clients.lock()->clear();
  state_.reset();
}

}  // namespace quorvel
