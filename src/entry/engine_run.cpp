#include "entry/engine_run.hpp"

#include <unistd.h>

#include <fmt/core.h>

#include <cstdio>
#include <optional>
#include <string>

#include "app/quorvel_app.hpp"
#include "app/supervision.hpp"
#include "base/machine.hpp"
#include "base/styled_text.hpp"
#include "commands/command_interpreter.hpp"
#include "commands/status_reports.hpp"
#include "console_log/console_log.hpp"
#include "entry/daemon_loop.hpp"
#include "entry/engine_shutdown.hpp"
#include "entry/foreground_loop.hpp"
#include "entry/memory_lock.hpp"
#include "entry/working_directory.hpp"
#include "ipc/socket_path.hpp"

namespace quorvel {
namespace {

constexpr const char* kReadyLine = "Quorvel ready. Type 'help' for available commands.";

// The first directory of the working-directory rule that holds the configuration
// becomes the current one; with none, the engine stays where it was started.
void enter_config_directory() {
  const auto executable = executable_path();
  if (!executable) {
    return;
  }
  if (const auto directory = find_config_directory(*executable, home_directory())) {
    (void)::chdir(directory->c_str());
  }
}

void write_fatal(const std::string& text) {
  fmt::print(stderr, "\n{}\n\n", styled(text, kRed));
  std::fflush(stderr);
}

}  // namespace

int run_engine(EngineMode mode, SingleInstanceLock lock) {
  auto log = make_bounded_channel<LogMessage>(kLogChannelCapacity);
  set_log_tx(std::move(log.sender));
  // Before the engine's threads start, so that all of them live in locked memory.
  const std::optional<std::string> memory_not_locked = lock_engine_memory();
  std::optional<QuorvelApp> app(std::in_place);
  print_header();
  if (memory_not_locked) {
    send_log(LogMessage::plain(styled(*memory_not_locked, kGrey)));
  }
  enter_config_directory();

  auto loaded = app->load_config(std::string(kConfigFileName));
  if (!loaded) {
    write_fatal(loaded.error().text);
    // A configuration that cannot be used opens nothing; this only lets go of what a
    // start-up that failed half-way (a thread the system refused) had opened.
    (void)shut_down_application(app);
    return 1;
  }
  if (!loaded->empty()) {
    send_log(LogMessage::plain(styled(*loaded, kGreen)));
  }
  send_log(LogMessage::plain(styled(kReadyLine, kGreen)));
  send_log(LogMessage::plain(""));
  if (app->discovery) {
    app->discovery->set_announce_peers(true);
  }

  const EngineHooks hooks{
      .process_line =
          [&app](const std::string& line) {
            process_command(*app, line);
            return Status{};
          },
      .background_tasks = [&app] { run_background_tasks(*app); },
      .shut_down = [&app] { (void)shut_down_application(app); },
      .background_due_in =
          [&app] {
            return std::chrono::ceil<std::chrono::milliseconds>(app->supervision().next_due(*app) -
                                                                app->clock().monotonic_now());
          },
      .background_news_fds = app->news_fds(),
  };
  const Status ended = mode == EngineMode::kDaemon
                           ? run_daemon_loop(std::move(log.receiver), hooks,
                                             DaemonSettings{.socket_path = socket_path()})
                           : run_foreground_loop(std::move(log.receiver), hooks);
  if (!ended) {
    // The terminal stays as the failure left it, but no thread of the engine may
    // outlive the run with a MIDI client open.
    (void)shut_down_application(app);
    fmt::print(stderr, "Error: {}\n", ended.error().text);
    return 1;
  }
  lock.release();
  return 0;
}

}  // namespace quorvel
