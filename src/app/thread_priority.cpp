#include "app/thread_priority.hpp"

#include <pthread.h>
#include <sched.h>

#if defined(__APPLE__)
#include <pthread/qos.h>
#endif

namespace quorvel {

void raise_to_interactive_priority() {
#if defined(__APPLE__)
  (void)pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, 0);
#else
  // Low among real-time priorities: above every normal thread, below the audio
  // server's own threads, which run at 70 and more.
  constexpr int kPriority = 10;
  sched_param parameters{};
  parameters.sched_priority = kPriority;
  // Without the right to (no CAP_SYS_NICE, no rtprio limit) the thread stays normal.
  (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
#endif
}

}  // namespace quorvel
