#pragma once
// How the tray keeps the engine running. It never talks to the engine: it starts the
// engine executable found beside itself with "--daemon-internal", stops every engine by
// running it with "--quit", and looks for a running one with pgrep. It also opens the
// console in a terminal and the configuration in the user's editor.
//
// Thread contract: everything runs on the tray's main thread, except the restart, which
// runs on a short-lived thread of its own and shares only the child list (behind a lock).
// Hold an EngineControl in a std::shared_ptr: the restart thread keeps it alive.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "base/spawn.hpp"

namespace quorvel::tray {

inline constexpr const char* kEngineExecutableName = "quorvel";
inline constexpr const char* kConfigFileName = "quorvel.ini";
inline constexpr const char* kHomeWorkDirectory = "repo/brelko/quorvel";
inline constexpr const char* kConsoleScriptName = "quorvel-console.sh";
inline constexpr const char* kLaunchLogPath = "/tmp/quorvel-launch.log";
// Matches the command line of an engine started as this tray starts it.
inline constexpr const char* kBackgroundEnginePattern = "quorvel --daemon-internal";

// Where this tray runs, fixed at start-up. Each part is nullopt when the system could
// not tell it.
struct TrayPlace {
  std::optional<std::filesystem::path> tray_directory;
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> current_directory;

  static TrayPlace of_this_process();
};

// pgrep's outcome read as "an engine runs": it started, exited 0 and printed something.
bool pgrep_reports_engine(const Result<CapturedRun>& pgrep);

// The engine executable beside the tray, if it exists.
std::optional<std::filesystem::path> find_quorvel_binary(const TrayPlace& place);

// The engine's working directory, first match wins: the tray's directory when it holds
// "quorvel.ini"; ~/repo/brelko/quorvel when it exists; the tray's directory; the current
// directory; the empty path (the engine then keeps the tray's own directory).
std::filesystem::path find_work_dir(const TrayPlace& place);

// The console launcher: beside the tray, else under ~/repo/brelko/quorvel, else the bare
// name (looked up in PATH).
std::filesystem::path find_console_script(const TrayPlace& place);

// Terminal programs tried in order to run the console launcher, each with the option
// that runs a command: Debian's chosen terminal first, then common ones.
struct TerminalCommand {
  const char* program;
  const char* run_option;
};
inline constexpr TerminalCommand kTerminals[] = {
    {"x-terminal-emulator", "-e"}, {"gnome-terminal", "--"}, {"konsole", "-e"},
    {"xfce4-terminal", "-x"},      {"xterm", "-e"},
};

class EngineControl : public std::enable_shared_from_this<EngineControl> {
 public:
  explicit EngineControl(TrayPlace place) : place_(std::move(place)) {}

  // True when pgrep finds a background engine. Reaps the tray's finished children
  // first, so a stopped engine does not linger as a zombie.
  bool engine_running();

  // Starts a background engine unless one runs; failures are ignored (the next status
  // check shows them).
  void ensure_engine_running();

  // Stops all engines, then starts one, on a thread of its own; returns at once.
  void restart_engine();

  // Runs the engine executable with "--quit" and waits for it (when there is one).
  void stop_engines();

  void open_console();
  void open_config();

 private:
  // Starts a program not waited for; it is reaped once it has ended. False when it
  // could not be started.
  [[nodiscard]] bool start_unwaited(const DetachedStart& start);
  void reap_finished_children();

  const TrayPlace place_;
  Guarded<std::vector<pid_t>> children_;
};

}  // namespace quorvel::tray
