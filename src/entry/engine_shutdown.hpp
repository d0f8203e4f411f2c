#pragma once
// The application's part of the engine's shutdown, the same after either console loop.

#include <chrono>
#include <optional>

#include "app/quorvel_app.hpp"

namespace quorvel {

// How long the shutdown waits for the detached MIDI-path loops to let go of what they
// hold; they end as soon as they are told to or their device channel closes.
inline constexpr std::chrono::milliseconds kDetachedLoopsBound{2000};

// Tells the receive dispatcher and a running "test loop" to stop, shuts discovery down,
// waits for whoever holds the MIDI manager's lock, drops the application, and then waits
// (at most `bound`) until every detached loop has let go of its references, so that the
// last MIDI manager reference, which closes the MIDI clients, goes before the process
// ends. True when every loop ended in time.
bool shut_down_application(std::optional<QuorvelApp>& app,
                           std::chrono::milliseconds bound = kDetachedLoopsBound);

}  // namespace quorvel
