/*
 * Reduces the arguments to a single job by a fixed ranking, whatever their position, and holds the
 * help text. The order of the checks in choose_job is that ranking, so moving one changes which
 * option wins.
 */
#include "entry/command_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "entry/background_launch.hpp"
#include "quorvel/version.hpp"

namespace quorvel {

Job choose_job(std::span<const std::string> arguments) {
  // Compares whole arguments, so "--daemon-internal" does not count as "--daemon".
  const auto has = [&](std::string_view option) {
    return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
  };
  if (has("-h") || has("--help")) {
    return Job::kHelp;
  }
  if (has("--status")) {
    return Job::kStatus;
  }
  if (has("--attach")) {
    return Job::kAttach;
  }
  if (has("--quit")) {
    return Job::kQuit;
  }
  if (has("--daemon")) {
    return Job::kLaunchDaemon;
  }
  return has("--daemon-internal") ? Job::kEngineDaemon : Job::kEngineForeground;
}

// Formatted once, on the first call; being static, the string outlives the returned view.
std::string_view help_text() {
  static const std::string text = fmt::format(
      "Quorvel {} \u2014 Advanced Virtual MIDI Network Router\n"
      "\n"
      "Usage: quorvel [OPTION]\n"
      "\n"
      "Options:\n"
      "  (none)     Start in interactive TUI mode\n"
      "  --daemon   Start as a background service (detaches from terminal)\n"
      "  --status   Show active Quorvel PID(s), exit 1 if nothing is running\n"
      "  --quit     Stop all running Quorvel instances\n"
      "  --help     Show this help and exit\n"
      "\n"
      "Configuration: quorvel.ini in the working directory\n"
      "Log (daemon):  {}\n",
      kVersion, kDaemonLogPath);
  return text;
}

}  // namespace quorvel
