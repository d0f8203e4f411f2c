// forwarding_peer: one machine's engine, reduced to what a test asks of it, for the
// system tests that run it inside simulated machines. The program is the peer shell
// (harness/peer_shell/peer_shell.hpp), which documents its arguments and its lines.

#include <cstddef>
#include <span>

#include "harness/peer_shell/peer_shell.hpp"

// A test peer that throws (memory exhausted) ends with the uncaught exception's report.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  return quorvel::testing_support::run_peer_shell(
      "forwarding_peer",
      std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
}
