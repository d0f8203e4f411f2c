/*
 * Both functions judge a resolution by the same exact comparison with marker texts, but
 * get_port_status looks at the configuration first, so a blank setting hides any resolution error.
 */
#include "network/port_status.hpp"

#include "base/text.hpp"
#include "network/ifconfig_parser.hpp"

namespace quorvel {
namespace {

bool unusable(const NetworkInfo& resolved) {
  const std::string_view interface = resolved.interface;
  const std::string_view ip = resolved.ip;
  return interface == "unknown" || interface == kNotFound || interface == kAutoNotFound ||
         ip == kNoIpMarker || ip == "0.0.0.0" || ip == kNotFound;
}

}  // namespace

std::string_view get_port_status(const MidiPortConfig& port, const NetworkInfo& resolved) {
  // Trimming makes a setting of white space alone count as blank.
  if (trim(port.mode).empty() || trim(port.network).empty()) {
    return kPortStatusMissing;
  }
  return unusable(resolved) ? kPortStatusError : kPortStatusOk;
}

std::string_view get_port_status_for_promotion(const NetworkInfo& resolved) {
  return unusable(resolved) ? kPortStatusError : kPortStatusOk;
}

}  // namespace quorvel
