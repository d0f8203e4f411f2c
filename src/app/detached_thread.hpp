#pragma once
// Starts a thread that is never joined: it owns everything it uses and ends by itself.

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/result.hpp"

namespace quorvel {

template <typename Body>
Status start_detached_thread(Body body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    return Error{std::string("failed to spawn thread: ") + error.what()};
  }
  return {};
}

// Starts `run(inputs)` on a detached thread that owns the inputs.
template <typename Inputs>
Status start_detached_loop(void (*run)(Inputs), Inputs inputs) {
  return start_detached_thread(
      [run, owned = std::move(inputs)]() mutable { run(std::move(owned)); });
}

}  // namespace quorvel
