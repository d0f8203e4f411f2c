#pragma once
// The console socket's two ends as plain descriptors: the engine's listener and a
// client's connection.
//
// Anyone who can connect can run every console command, so only the user who runs the
// engine may: the socket's folder is made (or must already be) a real folder of that
// user's, closed to others (0700), and the socket file itself is 0600 before anyone can
// connect. A world-writable folder is accepted only with the sticky bit and owned by
// root (the /tmp fallback), where the file's own mode protects it.

#include <string>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace quorvel {

// Removes whatever is at `path`, prepares its folder and listens there.
Result<UniqueFd> listen_on_console_socket(const std::string& path);

// Connects to a listening engine.
Result<UniqueFd> connect_to_console_socket(const std::string& path);

}  // namespace quorvel
