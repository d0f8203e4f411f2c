#include "entry/attached_console.hpp"

namespace quorvel {

// The terminal UI of the console client is not part of this build yet; the client
// connects and reports that, leaving the terminal as it was.
Status run_attached_console(AttachSession& /*session*/, LogReceiver& /*log*/) {
  return Error{"the console client's screen is not available in this build"};
}

}  // namespace quorvel
