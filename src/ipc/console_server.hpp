#pragma once
// ConsoleServer: the console of a background engine, over its Unix-domain socket.
//
// Three kinds of threads, all owned (and joined) here:
// - the log pump takes every console line from the log channel, writes it to the daemon
//   log file (timestamped, without colour codes, blank lines left out) and sends it, as
//   the text and a LF, to every connected client. A client whose write does not complete
//   within 500 ms is closed and dropped, so a client that stopped reading holds up the
//   others for at most that long;
// - the accept thread adds each new client to the broadcast list and queues the command
//   line "show quorvel devices" for it;
// - one reader thread per client queues every line the client sends.
// Queued command lines go into one channel that the engine's main loop drains.
//
// Only connections from the engine's own user are kept (see console_socket.hpp for the
// file and folder modes). Every member function belongs to the thread that owns the
// server.

#include <cstddef>
#include <memory>
#include <string>

#include "base/channel.hpp"
#include "base/doorbell.hpp"
#include "base/result.hpp"
#include "console_log/console_log.hpp"

namespace quorvel {

inline constexpr const char* kNewClientCommand = "show quorvel devices";

class ConsoleServer {
 public:
  // Starts the log pump; an error only when the system refuses a thread. `log_file` is
  // the daemon's standard error, which the launcher pointed at the daemon log. Each
  // command sent on `commands` also rings `command_bell`, when given, for a receiver that
  // waits in poll().
  static Result<ConsoleServer> start(LogReceiver log, Sender<std::string> commands, int log_file,
                                     std::shared_ptr<const Doorbell> command_bell = nullptr);

  ConsoleServer(ConsoleServer&&) noexcept;
  ConsoleServer& operator=(ConsoleServer&&) noexcept;
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;
  ~ConsoleServer();

  // Listens at `path` (replacing a stale file there) and starts accepting clients.
  Status open_socket(const std::string& path);

  // Removes the socket file: nobody new can connect; connected clients keep receiving.
  void remove_socket_file();

  // How many clients the log pump currently writes to.
  std::size_t client_count() const;

  // Ends accepting and reading, sends and writes what the log channel already holds,
  // closes every connection (clients see the end of the stream), removes the socket
  // file and waits for the threads. Called by the destructor too.
  void stop();

 private:
  struct State;
  explicit ConsoleServer(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace quorvel
