#pragma once
// The "--status" and "--quit" jobs. Each returns the process's exit status.

namespace quorvel {

// Prints the other engines' PIDs; 0 when there is at least one, else 1.
int run_status_job();

// Stops every other engine with the default termination signal and waits for them to go.
int run_quit_job();

}  // namespace quorvel
