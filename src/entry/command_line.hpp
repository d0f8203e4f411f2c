#pragma once
// The engine executable's command line: which job a list of arguments asks for.

#include <span>
#include <string>
#include <string_view>

namespace quorvel {

enum class Job {
  kHelp,
  kStatus,
  kAttach,
  kQuit,
  kLaunchDaemon,      // "--daemon": start a background engine and return
  kEngineForeground,  // no option: the engine with the full-screen console
  kEngineDaemon,      // "--daemon-internal": the background engine itself
};

// Every argument (the program name included) is examined; the first option in the order
// help, status, attach, quit, daemon that appears anywhere decides. Others are ignored.
Job choose_job(std::span<const std::string> arguments);

std::string_view help_text();

}  // namespace quorvel
