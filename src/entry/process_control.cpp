/*
 * Reports or stops the engines that find_other_engines lists. Quitting signals them one by one,
 * then polls until none is left or the time is up; its exit status is 0 however that went.
 */
#include "entry/process_control.hpp"

#include <fmt/core.h>

#include <chrono>
#include <thread>

#include "base/spawn.hpp"
#include "entry/other_engines.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

constexpr auto kExitWait = 3s;
constexpr auto kExitPoll = 100ms;
constexpr auto kGraceAfterExit = 2s;

bool others_still_running() {
  const auto others = find_other_engines(Utf8Handling::kLenient);
  return others && !others->empty();
}

}  // namespace

int run_status_job() {
  // Strict reading turns invalid UTF-8 into "Nothing running." here, while the quit job reads
  // leniently and still tries the tokens.
  const auto others = find_other_engines(Utf8Handling::kStrict);
  if (!others || others->empty()) {
    fmt::print("Nothing running.\n");
    return 1;
  }
  fmt::print("Quorvel is running. Active PID(s): {}\n", join_list(*others));
  return 0;
}

int run_quit_job() {
  const auto others = find_other_engines(Utf8Handling::kLenient);
  if (!others || others->empty()) {
    fmt::print("Nothing running.\n");
    return 0;
  }
  fmt::print("Found PID(s): {}\n", join_list(*others));

  std::vector<std::string> stopped;
  std::vector<std::string> failed;
  for (const std::string& pid : *others) {
    // Status 0 means the signal was sent, not that the engine has ended, hence the wait below.
    const auto kill = run_and_capture("kill", {pid});
    (kill && kill->exit_status == 0 ? stopped : failed).push_back(pid);
  }

  if (!stopped.empty()) {
    fmt::print("Stopped: {}\n", join_list(stopped));
    // Flushed so that the line shows before a wait of 2 to about 5 seconds.
    std::fflush(stdout);
    const auto deadline = std::chrono::steady_clock::now() + kExitWait;
    // An engine that could not be signalled and still runs counts too, and keeps this loop going
    // for the full 3 seconds.
    while (std::chrono::steady_clock::now() < deadline && others_still_running()) {
      std::this_thread::sleep_for(kExitPoll);
    }
    // The stopped engines may still be releasing ports and sockets.
    std::this_thread::sleep_for(kGraceAfterExit);
  }
  if (!failed.empty()) {
    fmt::print("Could not stop: {}\n", join_list(failed));
  }
  return 0;
}

}  // namespace quorvel
