#pragma once
// The engine's own work as the console loops call it, so that the loops know nothing of
// the application object: running a command, a turn of background supervision, and the
// application's part of the shutdown.

#include <chrono>
#include <functional>
#include <vector>

#include "entry/line_submission.hpp"

namespace quorvel {

// The first three are required.
struct EngineHooks {
  // One submitted command (the application's command interpreter).
  LineHandler process_line;
  // One turn of the background supervision, between inputs.
  std::function<void()> background_tasks;
  // The rest of the shutdown once the loop has let go of its console (terminal restored,
  // or the socket file removed): stopping the application's threads and dropping it.
  std::function<void()> shut_down;

  // For a loop that sleeps between inputs: how long until the background supervision has
  // something to do, and the descriptors that are readable when news may bring it sooner.
  // Without the first, the loop gives it a turn at every period of its own.
  std::function<std::chrono::milliseconds()> background_due_in;
  std::vector<int> background_news_fds;
};

}  // namespace quorvel
