#include "entry/engine_shutdown.hpp"

#include "app/detached_thread.hpp"

namespace quorvel {

bool shut_down_application(std::optional<QuorvelApp>& app, std::chrono::milliseconds bound) {
  if (app) {
    app->dispatcher_stop->request();
    // A running "test loop" ends now, not at the end of its window: the flag stops its
    // next cycle, and emptying the pong slot closes the channel its window waits on.
    app->test_loop_stop->store(true);
    app->pong_sender->lock()->reset();
    if (app->discovery) {
      app->discovery->shutdown();
    }
    { auto barrier = app->midi_manager()->write(); }
    app.reset();
  }
  return detached_loops().wait_until_released(bound);
}

}  // namespace quorvel
