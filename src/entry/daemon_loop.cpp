#include "entry/daemon_loop.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <string_view>

#include "entry/command_line.hpp"
#include "entry/termination_signals.hpp"
#include "ipc/console_server.hpp"
#include "quorvel/version.hpp"

namespace quorvel {
namespace {

void write_start_line(int log_file) {
  const std::string line =
      fmt::format("Quorvel {} daemon started (PID {}).\n", kVersion, ::getpid());
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(log_file, rest.data(), rest.size());
    if (written <= 0) {
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Runs until asked to stop; the lines queued behind a "quit" stay unprocessed.
void run_turns(Receiver<std::string>& commands, const EngineHooks& hooks,
               std::chrono::milliseconds period) {
  for (;;) {
    if (take_termination_signal(period)) {
      return;
    }
    while (auto line = commands.try_recv()) {
      if (submit_line(*line, Echo::kTrimmed, hooks.process_line) == Submitted::kQuit) {
        return;
      }
    }
    hooks.background_tasks();
  }
}

}  // namespace

Status run_daemon_loop(LogReceiver log, const EngineHooks& hooks, const DaemonSettings& settings) {
  // Before any console thread starts, so that they inherit the mask.
  if (Status blocked = block_termination_signal_set(); !blocked) {
    return blocked;
  }
  write_start_line(settings.log_file);
  auto commands = make_unbounded_channel<std::string>();
  auto console =
      ConsoleServer::start(std::move(log), std::move(commands.sender), settings.log_file);
  if (!console) {
    return console.error();
  }
  if (Status opened = console->open_socket(settings.socket_path); !opened) {
    send_log(LogMessage::warning(
        fmt::format("Console socket unavailable ({}): --attach disabled.", opened.error().text)));
  }
  run_turns(commands.receiver, hooks, settings.period);
  console->remove_socket_file();
  hooks.shut_down();
  console->stop();
  return {};
}

}  // namespace quorvel
