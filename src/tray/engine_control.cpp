/*
 * Probes the file system afresh on each call for the engine, its working directory and the console
 * script, then acts through child processes. A restart chains stop_engines and
 * ensure_engine_running on its own thread, and opening the console also goes through
 * ensure_engine_running. Programs that are not waited for pass through start_unwaited, which
 * records their pids in children_; the next engine_running call collects those that have ended.
 */
#include "tray/engine_control.hpp"

#include <fcntl.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/unique_fd.hpp"
#include "tray/user_paths.hpp"

namespace quorvel::tray {
namespace {

namespace fs = std::filesystem;

// The error_code overload keeps exists from throwing. A path that cannot be examined, for example
// for lack of permission, counts as absent.
bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

}  // namespace

TrayPlace TrayPlace::of_this_process() {
  TrayPlace place;
  if (auto executable = tray_executable()) {
    place.tray_directory = executable->parent_path();
  }
  place.home = home_directory();
  // The current directory may have been deleted or be unreadable; the part then stays nullopt
  // instead of an exception ending start-up.
  std::error_code error;
  if (auto current = fs::current_path(error); !error) {
    place.current_directory = current;
  }
  return place;
}

bool pgrep_reports_engine(const Result<CapturedRun>& pgrep) {
  // The order matters: the result is dereferenced only once it is known to hold a run.
  return pgrep && pgrep->exit_status == 0 && !pgrep->standard_output.empty();
}

std::optional<fs::path> find_quorvel_binary(const TrayPlace& place) {
  if (!place.tray_directory) {
    return std::nullopt;
  }
  auto engine = *place.tray_directory / kEngineExecutableName;
  if (!path_exists(engine)) {
    return std::nullopt;
  }
  return engine;
}

fs::path find_work_dir(const TrayPlace& place) {
  if (place.tray_directory && path_exists(*place.tray_directory / kConfigFileName)) {
    return *place.tray_directory;
  }
  if (place.home && path_exists(*place.home / kHomeWorkDirectory)) {
    return *place.home / kHomeWorkDirectory;
  }
  if (place.tray_directory) {
    return *place.tray_directory;
  }
  if (place.current_directory) {
    return *place.current_directory;
  }
  return {};
}

fs::path find_console_script(const TrayPlace& place) {
  if (place.tray_directory && path_exists(*place.tray_directory / kConsoleScriptName)) {
    return *place.tray_directory / kConsoleScriptName;
  }
  if (place.home && path_exists(*place.home / kHomeWorkDirectory / kConsoleScriptName)) {
    return *place.home / kHomeWorkDirectory / kConsoleScriptName;
  }
  return kConsoleScriptName;
}

bool EngineControl::engine_running() {
  reap_finished_children();
  // pgrep runs directly: through a shell, the pattern would match the shell itself.
  return pgrep_reports_engine(run_and_capture("pgrep", {"-f", kBackgroundEnginePattern}));
}

void EngineControl::ensure_engine_running() {
  if (engine_running()) {
    return;
  }
  const auto engine = find_quorvel_binary(place_);
  if (!engine) {
    return;
  }
  // An engine was found, so tray_directory is set and find_work_dir cannot reach its last two
  // steps here.
  const fs::path work_dir = find_work_dir(place_);
  // O_NOFOLLOW: a link planted at this shared path must not redirect the engine's output.
  // 0666 before the umask, as the engine's own launch creates it.
  UniqueFd log(
      ::open(kLaunchLogPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  (void)start_unwaited(DetachedStart{
      .program = engine->string(),
      .arguments = {"--daemon-internal"},
      .working_directory =
          work_dir.empty() ? std::nullopt : std::optional<std::string>(work_dir.string()),
      .standard_error = log.get(),  // -1 (the null device) when the log could not be opened
  });
}

void EngineControl::restart_engine() {
  try {
    // shared_from_this throws std::bad_weak_ptr when no shared_ptr owns this object, and the
    // handler below does not take that exception.
    std::thread([self = shared_from_this()] {
      // This returns only after the "--quit" run has ended, so the running check inside
      // ensure_engine_running comes after the quit request.
      self->stop_engines();
      self->ensure_engine_running();
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): the tray cannot go on without it
  }
}

void EngineControl::stop_engines() {
  if (const auto engine = find_quorvel_binary(place_)) {
    (void)run_and_capture(engine->string(), {"--quit"});
  }
}

void EngineControl::open_console() {
  ensure_engine_running();
  const std::string script = find_console_script(place_).string();
  // The first terminal that starts ends the search; if none does, the call returns without a
  // report.
  for (const TerminalCommand& terminal : kTerminals) {
    // A terminal that is not installed fails to start; the next one is tried.
    if (start_unwaited(DetachedStart{.program = terminal.program,
                                     .arguments = {terminal.run_option, script}})) {
      return;
    }
  }
}

void EngineControl::open_config() {
  // With an empty working directory this is the bare file name, which resolves against the tray's
  // current directory.
  const fs::path config = find_work_dir(place_) / kConfigFileName;
  if (path_exists(config)) {
    (void)start_unwaited(DetachedStart{.program = "xdg-open", .arguments = {config.string()}});
  }
}

bool EngineControl::start_unwaited(const DetachedStart& start) {
  auto child = start_detached(start);
  if (!child) {
    return false;
  }
  // The pid must be kept, since reaping asks only for pids in this list. The lock lasts for this
  // one statement.
  children_.lock()->push_back(*child);
  return true;
}

void EngineControl::reap_finished_children() {
  auto children = children_.lock();
  // With WNOHANG, waitpid returns 0 for a child still running, which stays listed, and the pid for
  // one that has ended. A negative result, such as for a pid that is no longer our child, drops
  // the entry too, or it would be asked for forever. Naming each pid instead of -1 leaves alone
  // the children that run_and_capture starts on the other thread.
  std::erase_if(*children, [](pid_t child) {
    int status = 0;
    const pid_t result = ::waitpid(child, &status, WNOHANG);
    return result == child || result < 0;
  });
}

}  // namespace quorvel::tray
