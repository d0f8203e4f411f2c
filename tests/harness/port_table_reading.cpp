/*
 * Connects to a console socket and collects the table that arrives on it, from the title line to
 * the first line after it that starts with the total's label. Bytes gather in pending_, and
 * complete lines are cut from it before more input is awaited. Whatever follows the total stays
 * there.
 */
#include "harness/port_table_reading.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "console_log/console_log.hpp"
#include "ipc/console_socket.hpp"

namespace quorvel::testing_support {
namespace {

constexpr std::string_view kTitle = "Active Quorvel Virtual Ports:";
constexpr std::string_view kTotal = "Total: ";

}  // namespace

Result<PortTableReading> PortTableReading::ask(const std::string& socket) {
  auto connection = connect_to_console_socket(socket);
  if (!connection) {
    return connection.error();
  }
  return PortTableReading(std::move(*connection));
}

Result<std::vector<std::string>> PortTableReading::lines(
    std::chrono::steady_clock::time_point deadline) {
  std::vector<std::string> table;
  bool in_table = false;
  while (true) {
    for (std::size_t end = pending_.find('\n'); end != std::string::npos;
         end = pending_.find('\n')) {
      std::string line = strip_ansi(std::string_view(pending_).substr(0, end));
      pending_.erase(0, end + 1);
      // Stays set once the title is seen; lines before it are dropped.
      in_table = in_table || line == kTitle;
      if (!in_table) {
        continue;
      }
      const bool last = line.starts_with(kTotal);
      table.push_back(std::move(line));
      if (last) {
        return table;
      }
    }
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not an early time-out.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Error{"the port table did not come in time"};
    }
    pollfd readable{.fd = connection_.get(), .events = POLLIN, .revents = 0};
    // After a time-out or an interrupted poll the loop comes back to the deadline check, which
    // decides whether to go on.
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    std::array<char, 16384> buffer{};
    const ssize_t got = ::read(connection_.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return Error{"the engine closed its console before the port table was complete"};
    }
    // A line split between two reads waits here for its newline.
    pending_.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace quorvel::testing_support
