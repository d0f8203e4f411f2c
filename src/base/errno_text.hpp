#pragma once
// The system's description of an errno value, for error texts. Safe from any thread
// (the send paths of several ports may fail at once).

#include <string>

namespace quorvel {

std::string errno_text(int error);

}  // namespace quorvel
