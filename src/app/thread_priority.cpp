#include "app/thread_priority.hpp"

#include <pthread.h>
#include <sched.h>

#if defined(__APPLE__)
#include <pthread/qos.h>
#else
#include "midi_virtual/jack_backend.hpp"
#endif

namespace quorvel {
namespace {

constexpr int kLowestRealtime = 1;

}  // namespace

std::optional<int> data_path_realtime_priority(std::optional<int> jack_callback_priority) {
  if (!jack_callback_priority) {
    return kLowestRealtime;
  }
  if (*jack_callback_priority - 1 < kLowestRealtime) {
    return std::nullopt;
  }
  return *jack_callback_priority - 1;
}

void raise_to_interactive_priority() {
#if defined(__APPLE__)
  (void)pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, 0);
#else
  // The JACK client of this process is open by the time the data path's threads start.
  const auto priority = data_path_realtime_priority(jack_client_callback_priority());
  if (!priority) {
    return;  // a thread starts in the normal class
  }
  sched_param parameters{};
  parameters.sched_priority = *priority;
  // Without the right to (no CAP_SYS_NICE, no rtprio limit) the thread stays normal.
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
#endif
}

}  // namespace quorvel
