#include "network/network_interfaces.hpp"

#include "base/spawn.hpp"
#include "network/ifconfig_parser.hpp"

namespace quorvel {

std::vector<std::string> interface_lines_from_command(const std::vector<std::string>& programs) {
  for (const std::string& program : programs) {
    auto run = run_and_capture(program, {});
    if (!run) {
      continue;
    }
    if (run->exit_status != 0) {
      return {std::string(kIfconfigFailed)};
    }
    return interface_lines_from_ifconfig(run->standard_output);
  }
  return {std::string(kIfconfigNotStarted)};
}

std::vector<std::string> get_network_interfaces_info() {
  // ifconfig lives in sbin, which an ordinary user's PATH often leaves out on Linux.
  return interface_lines_from_command({"ifconfig", "/usr/sbin/ifconfig", "/sbin/ifconfig"});
}

}  // namespace quorvel
