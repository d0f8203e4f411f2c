#include "entry/engine_shutdown.hpp"

#include "app/detached_thread.hpp"

namespace quorvel {

bool shut_down_application(std::optional<QuorvelApp>& app, std::chrono::milliseconds bound) {
  if (app) {
    app->dispatcher_stop->store(true, std::memory_order_relaxed);
    if (app->discovery) {
      app->discovery->shutdown();
    }
    { auto barrier = app->midi_manager()->write(); }
    app.reset();
  }
  return detached_loops().wait_until_released(bound);
}

}  // namespace quorvel
