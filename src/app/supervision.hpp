#pragma once
// Supervision: the step the console loops give a turn between two inputs. Every 5 s it
// tries to bring loopback-only ports onto the network once their interface is usable;
// every 30 s it resolves every port's interface again and compares the wall clock with
// the monotonic clock, and reloads the whole configuration when an address changed or
// the machine slept. When the MIDI system goes away (a JACK server that stops), it says
// so once and, asking once a second, reloads when the system is back.
//
// Runs on the engine's main thread, the application object's owner; it blocks only
// while a reload runs.

namespace quorvel {

class QuorvelApp;

void run_background_tasks(QuorvelApp& app);

}  // namespace quorvel
