// Any bytes as ifconfig output, then every kind of setting resolved over the lines:
// no crash, no sanitizer report, and every line has the documented form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "network/ifconfig_parser.hpp"
#include "network/network_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto lines = quorvel::interface_lines_from_ifconfig(output);
  for (const std::string& line : lines) {
    if (!line.starts_with("Interface: ") || line.find(" - IP: ") == std::string::npos) {
      std::abort();
    }
  }
  // The first bytes double as a setting, so names and addresses from the input are tried.
  const std::string_view setting = output.substr(0, output.find('\n'));
  for (std::string_view s : {std::string_view("auto"), setting, std::string_view("10.0.0.1")}) {
    (void)quorvel::NetworkInfo::resolve_from_lines(s, lines);
  }
  return 0;
}
