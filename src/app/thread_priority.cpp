#include "app/thread_priority.hpp"

#if defined(__APPLE__)
#include <pthread/qos.h>
#else
#include "midi_virtual/jack_backend.hpp"
#include "midi_virtual/realtime_priority.hpp"
#endif

namespace quorvel {

void raise_to_interactive_priority() {
#if defined(__APPLE__)
  (void)pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, 0);
#else
  // The JACK client of this process is open by the time the data path's threads start.
  run_this_thread_at(data_path_realtime_priority(jack_client_callback_priority()));
#endif
}

}  // namespace quorvel
