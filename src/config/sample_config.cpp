/*
 * Holds the sample text and writes it to a newly created file, reporting each failure as the path
 * followed by the system's error text.
 */
#include "config/sample_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.hpp"
#include "base/unique_fd.hpp"

namespace quorvel {

const std::string_view kSampleConfig =
    "# Quorvel Configuration Sample\n"
    "[midi_sync]\n"
    "mode = rx\n"
    "loopback = off\n"
    "network = auto\n"
    "\n"
    "[midi_video]\n"
    "mode = rx\n"
    "loopback = off\n"
    "network = auto\n"
    "\n"
    "# Local-only port (IAC / loopMIDI equivalent): same-machine MIDI routing with no\n"
    "# network involvement. Do NOT set 'mode' or 'loopback' \u2014 a local port is "
    "intrinsically\n"
    "# bidirectional and loopback. Uncomment to enable:\n"
    "# [to_bitwig]\n"
    "# network = local\n"
    "\n"
    "[startup commands]\n"
    "midi monitor on\n"
    "discovery 3\n";

Status write_sample_config(const std::string& path) {
  // Takes the error number as a value, since building the string could change errno.
  const auto failed = [&path](int error) { return Error{path + ": " + errno_text(error)}; };
  // O_EXCL: a file that appeared since the failed read is never overwritten.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!file) {
    return failed(errno);
  }
  std::string_view rest = kSampleConfig;
  while (!rest.empty()) {
    const ssize_t written = ::write(file.get(), rest.data(), rest.size());
    // Interrupted by a signal before anything was written, so the same bytes are tried again.
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0) {
      return failed(errno);
    }
    // write may accept only part of the text; the loop continues with what remains.
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // Closed by hand because close can report a late write error. release() gives up ownership
  // first, so the descriptor is not closed twice.
  if (::close(file.release()) != 0) {
    return failed(errno);
  }
  return {};
}

}  // namespace quorvel
