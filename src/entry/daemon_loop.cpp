#include "entry/daemon_loop.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "base/doorbell.hpp"
#include "base/write_all.hpp"
#include "entry/command_line.hpp"
#include "entry/termination_signals.hpp"
#include "ipc/console_server.hpp"
#include "quorvel/version.hpp"

namespace quorvel {
namespace {

void write_start_line(int log_file) {
  const std::string line =
      fmt::format("Quorvel {} daemon started (PID {}).\n", kVersion, ::getpid());
  (void)write_all(log_file, line);
}

// Runs the waiting lines; true after a "quit", whose followers stay unprocessed.
bool run_lines(Receiver<std::string>& commands, const EngineHooks& hooks) {
  while (auto line = commands.try_recv()) {
    if (submit_line(*line, Echo::kTrimmed, hooks.process_line) == Submitted::kQuit) {
      return true;
    }
  }
  return false;
}

// Each turn waits until a signal, a line, the supervision's news or its next deadline,
// whichever comes first. Runs until asked to stop.
void run_turns(Receiver<std::string>& commands, const Doorbell& lines, const UniqueFd& signals,
               const EngineHooks& hooks, std::chrono::milliseconds period) {
  std::vector<pollfd> watched{{signals.get(), POLLIN, 0}, {lines.fd(), POLLIN, 0}};
  for (const int news : hooks.background_news_fds) {
    watched.push_back({news, POLLIN, 0});
  }
  for (;;) {
    const std::chrono::milliseconds wait =
        hooks.background_due_in ? std::max(hooks.background_due_in(), std::chrono::milliseconds(0))
                                : period;
    // A line is always looked for after a wait: one rung before its line was queued
    // finds it at the next turn at the latest.
    (void)::poll(watched.data(), watched.size(),
                 static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                     wait.count(), std::numeric_limits<int>::max())));
    if (take_termination_signal(signals)) {
      return;
    }
    lines.clear();
    if (run_lines(commands, hooks)) {
      return;
    }
    hooks.background_tasks();
  }
}

// The same without a signal descriptor: turns of `period`, in which a signal is waited
// for.
void run_timed_turns(Receiver<std::string>& commands, const EngineHooks& hooks,
                     std::chrono::milliseconds period) {
  for (;;) {
    if (take_termination_signal(period)) {
      return;
    }
    if (run_lines(commands, hooks)) {
      return;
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
  auto lines = std::make_shared<const Doorbell>();
  auto console =
      ConsoleServer::start(std::move(log), std::move(commands.sender), settings.log_file, lines);
  if (!console) {
    return console.error();
  }
  if (Status opened = console->open_socket(settings.socket_path); !opened) {
    send_log(LogMessage::warning(
        fmt::format("Console socket unavailable ({}): --attach disabled.", opened.error().text)));
  }
  if (auto signals = termination_signal_fd(); signals) {
    run_turns(commands.receiver, *lines, *signals, hooks, settings.period);
  } else {
    run_timed_turns(commands.receiver, hooks, settings.period);
  }
  console->remove_socket_file();
  hooks.shut_down();
  console->stop();
  return {};
}

}  // namespace quorvel
