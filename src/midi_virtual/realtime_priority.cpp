/*
 * Derives the data path's real-time priority from that of the JACK callbacks and applies such a
 * choice to the calling thread.
 */
#include "midi_virtual/realtime_priority.hpp"

#include <pthread.h>
#include <sched.h>

namespace quorvel {
namespace {

constexpr int kLowestRealtime = 1;

}  // namespace

std::optional<int> data_path_realtime_priority(std::optional<int> jack_callback_priority) {
  if (!jack_callback_priority) {
    return kLowestRealtime;
  }
  // 2 still yields 1, but 1 would yield 0, which is no real-time priority.
  if (*jack_callback_priority - 1 < kLowestRealtime) {
    return std::nullopt;
  }
  return *jack_callback_priority - 1;
}

void run_this_thread_at(std::optional<int> realtime_priority) {
  if (!realtime_priority) {
    return;
  }
  sched_param parameters{};
  parameters.sched_priority = *realtime_priority;
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
}

}  // namespace quorvel
