#pragma once
// How a child of the forwarding benchmark (a machine, a floor probe) answers its parent:
// whole lines on standard output, which the parent reads from a pipe.

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace quorvel::bench {

// Writes everything to standard output at once.
inline void write_out(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;  // the parent is gone; the process is about to be killed
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

inline void reply(std::string line) {
  line.push_back('\n');
  write_out(line);
}

}  // namespace quorvel::bench
