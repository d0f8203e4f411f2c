/*
 * A single pass over the decoded text keeps one open interface, its name and latest address, and
 * emits it when the next interface line or the end of the text closes it.
 */
#include "network/ifconfig_parser.hpp"

#include "base/text.hpp"

namespace quorvel {
namespace {

constexpr std::string_view kInet = "inet ";  // the space keeps "inet6" lines out
constexpr std::string_view kLoopbackAddress = "127.0.0.1";

std::string interface_line(std::string_view name, std::string_view address) {
  std::string line = "Interface: ";
  line.append(name).append(" - IP: ").append(address);
  return line;
}

bool starts_interface(std::string_view line) {
  return !line.empty() && line.front() != ' ' && line.front() != '\t' &&
         line.find(':') != std::string_view::npos;
}

}  // namespace

std::vector<std::string> interface_lines_from_ifconfig(std::string_view output) {
  // The views below point into this copy, so it must outlive the loop.
  const std::string text = decode_utf8_lossy(output);
  std::vector<std::string> lines;
  std::string name;
  std::string address;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // Only a line closed by a newline loses its carriage return; an unfinished last line is kept
    // as it is.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }

    if (starts_interface(line)) {
      if (!name.empty()) {
        lines.push_back(interface_line(name, address));
      }
      name = line.substr(0, line.find(':'));
      // Starting from the marker also discards an address read before this interface.
      address = kNoIpMarker;
    } else if (const std::size_t inet = line.find(kInet);
               inet != std::string_view::npos &&
               line.find(kLoopbackAddress) == std::string_view::npos) {
      // The last IPv4 address listed for an interface wins.
      const std::string_view after = line.substr(inet + kInet.size());
      address = after.substr(0, after.find(' '));
    }
  }
  // No later interface line closes the last one, so it is emitted here.
  if (!name.empty()) {
    lines.push_back(interface_line(name, address));
  }
  return lines;
}

}  // namespace quorvel
