/*
 * Joins a connected session to the console callback through one log channel. A failed connection
 * ends in success, while a failed receiver start is returned before the console runs.
 */
#include "ipc/attach_client.hpp"

#include <fmt/core.h>

#include "base/styled_text.hpp"

namespace quorvel {

Status run_attach_client(const AttachConsole& console, const std::string& path) {
  auto session = AttachSession::connect(path);
  if (!session) {
    fmt::print(stderr, "{}\n{}\n",
               styled(fmt::format("Quorvel is not running (no console socket at {}).", path), kRed),
               "Start Quorvel (from the tray), then open the console again.");
    return {};
  }
  auto log = make_bounded_channel<LogMessage>(kLogChannelCapacity);
  // Has to precede start_receiving, whose argument moves log.sender away.
  set_log_tx(log.sender);
  if (Status receiving = session->start_receiving(std::move(log.sender)); !receiving) {
    return receiving;
  }
  return console(*session, log.receiver);
}

}  // namespace quorvel
