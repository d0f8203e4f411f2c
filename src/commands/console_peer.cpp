// console_peer: one machine's engine without its terminal, for the system tests that run
// one per simulated machine on a configuration file (discovery must run in a process that
// sees that machine's system bus and host name). The program is the peer shell
// (harness/peer_shell/peer_shell.hpp), which documents its arguments and its lines.

#include <cstddef>
#include <span>

#include "harness/peer_shell/peer_shell.hpp"

// A test peer that throws (memory exhausted) ends with the uncaught exception's report.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  return quorvel::testing_support::run_peer_shell(
      "console_peer", std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
}
