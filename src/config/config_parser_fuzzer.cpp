// Any bytes through the configuration grammar: no crash, no sanitizer report, and the
// result holds together (validate runs, reports are whole lines, every port is named).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const quorvel::ParsedConfig parsed = quorvel::parse_config(text);
  (void)parsed.config.validate();
  for (const auto& line : parsed.rejected_sections) {
    if (line.empty() || line.back() != '\n') {
      std::abort();
    }
  }
  for (const auto& entry : parsed.config.ports) {
    // Key lines without a named section never make a port.
    if (entry.first.empty()) {
      std::abort();
    }
  }
  return 0;
}
