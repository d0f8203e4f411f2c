#include "network/network_info.hpp"

#include <array>
#include <optional>

#include "base/text.hpp"
#include "network/ifconfig_parser.hpp"
#include "network/network_interfaces.hpp"

namespace quorvel {
namespace {

constexpr std::string_view kNamePart = "Interface: ";
constexpr std::string_view kIpPart = " - IP: ";

// Interfaces that carry traffic only in special set-ups (VPN tunnels, bridges, peer-to-peer
// Wi-Fi links, 6to4, USB host links): "auto" takes them only when nothing else has an
// address.
constexpr std::array<std::string_view, 9> kSecondChoicePrefixes = {
    "utun", "bridge", "awdl", "llw", "gif", "stf", "anpi", "ap", "xhc"};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The text after the first "Interface: " up to the next " - IP: ".
std::string_view name_of(std::string_view line) {
  const std::size_t start = line.find(kNamePart);
  if (start == std::string_view::npos) {
    return {};
  }
  const std::string_view after = line.substr(start + kNamePart.size());
  return after.substr(0, after.find(kIpPart));
}

// The text after the first " - IP: " (up to a second one), or nothing without that part.
std::optional<std::string_view> address_of(std::string_view line) {
  const std::size_t start = line.find(kIpPart);
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view after = line.substr(start + kIpPart.size());
  return after.substr(0, after.find(kIpPart));
}

bool is_second_choice(std::string_view name) {
  const std::string lowered = to_lower(name);
  for (std::string_view prefix : kSecondChoicePrefixes) {
    if (std::string_view(lowered).starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

std::optional<NetworkInfo> first_usable(const std::vector<std::string>& lines,
                                        bool skip_second_choice) {
  for (const std::string& line : lines) {
    if (!contains(line, kIpPart) || contains(line, kNoIpMarker) || contains(line, "127.0.0.1")) {
      continue;
    }
    const std::string_view name = name_of(line);
    if (skip_second_choice && is_second_choice(name)) {
      continue;
    }
    return NetworkInfo{std::string(name), std::string(address_of(line).value_or(""))};
  }
  return std::nullopt;
}

NetworkInfo resolve_auto(const std::vector<std::string>& lines) {
  if (auto preferred = first_usable(lines, true)) {
    return *preferred;
  }
  if (auto any = first_usable(lines, false)) {
    return *any;
  }
  return {std::string(kAutoNotFound), std::string(kAutoNotFound)};
}

NetworkInfo resolve_address(std::string_view address, const std::vector<std::string>& lines) {
  // A substring test: 10.0.0.1 also matches a line for 10.0.0.15 that comes first.
  const std::string wanted = std::string(kIpPart) + std::string(address);
  for (const std::string& line : lines) {
    if (contains(line, wanted)) {
      return {std::string(name_of(line)), std::string(address)};
    }
  }
  return {std::string(kNotFound), std::string(address)};
}

NetworkInfo resolve_name(std::string_view name, std::string_view lowered,
                         const std::vector<std::string>& lines) {
  // A substring test on the lower-cased line: en1 also matches en10.
  const std::string wanted = "interface: " + std::string(lowered);
  for (const std::string& line : lines) {
    if (!contains(to_lower(line), wanted)) {
      continue;
    }
    const std::size_t ip_part = line.find(kIpPart);
    const std::string_view address = ip_part == std::string::npos
                                         ? kNoIpMarker
                                         : std::string_view(line).substr(ip_part + kIpPart.size());
    if (address == kNoIpMarker) {
      return {std::string(name), std::string(kNotFound)};
    }
    return {std::string(name), std::string(address)};
  }
  return {std::string(name), std::string(kNotFound)};
}

}  // namespace

NetworkInfo NetworkInfo::resolve_from_lines(std::string_view setting,
                                            const std::vector<std::string>& lines) {
  const std::string lowered = to_lower(setting);
  if (lowered == "auto") {
    return resolve_auto(lines);
  }
  if (contains(setting, ".")) {
    return resolve_address(setting, lines);
  }
  return resolve_name(setting, lowered, lines);
}

NetworkInfo NetworkInfo::resolve_interface(std::string_view setting) {
  return resolve_from_lines(setting, get_network_interfaces_info());
}

}  // namespace quorvel
