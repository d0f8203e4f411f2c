/*
 * One background thread sleeps on a condition variable through two deadlines in turn, the time
 * limit and then kGrace. The destructor ends either wait by setting done_ under the mutex that the
 * thread waits with, then joins it. Only when both deadlines pass does the thread clear the
 * namespaces itself and exit with status 3.
 */
#include "watchdog.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <utility>

#include "base/spawn.hpp"
#include "bench_common.hpp"

namespace quorvel::bench {
namespace {

using namespace std::chrono_literals;

constexpr auto kGrace = 20s;

// Every process in the network namespace `name`.
void kill_processes_in(const std::string& name) {
  auto listed = run_and_capture("ip", {"netns", "pids", name});
  if (!listed) {
    return;
  }
  std::istringstream ids(listed->standard_output);
  for (pid_t id = 0; ids >> id;) {
    // Killing this process here would leave the remaining namespaces undeleted.
    if (id > 1 && id != ::getpid()) {
      ::kill(id, SIGKILL);
    }
  }
}

}  // namespace

// thread_ is declared last, so the mutex, ended_ and done_ exist before watch() uses them.
Watchdog::Watchdog(std::chrono::seconds time_limit, std::vector<std::string> namespaces)
    : thread_([this, time_limit, namespaces = std::move(namespaces)] {
        watch(time_limit, namespaces);
      }) {}

Watchdog::~Watchdog() {
  {
    MutexLock lock(mutex_);
    done_ = true;
  }
  ended_.notify_all();
  thread_.join();
}

void Watchdog::watch(std::chrono::seconds time_limit, const std::vector<std::string>& namespaces) {
  MutexLock lock(mutex_);
  if (wait_for_done(std::chrono::steady_clock::now() + time_limit)) {
    return;
  }
  note("time limit reached: stopping");
  request_stop();
  if (wait_for_done(std::chrono::steady_clock::now() + kGrace)) {
    return;
  }
  note("the run did not stop: ending what runs in its namespaces, deleting them and ending");
  for (const std::string& name : namespaces) {
    kill_processes_in(name);
    (void)run_and_capture("ip", {"netns", "del", name});
  }
  // _exit() flushes no stdio buffers and runs no destructors.
  std::fflush(stdout);
  ::_exit(3);
}

bool Watchdog::wait_for_done(std::chrono::steady_clock::time_point deadline) {
  while (!done_) {
    if (!ended_.wait_until(mutex_, deadline)) {
      // done_ may have been set just as the wait timed out.
      return done_;
    }
  }
  return true;
}

}  // namespace quorvel::bench
