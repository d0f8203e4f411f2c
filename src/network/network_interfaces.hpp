#pragma once
// The machine's interfaces as the console reports and the resolution read them: one
// line per interface from a fresh run of ifconfig. Blocks while ifconfig runs; may be
// called from any thread (the child inherits the calling thread's network namespace).

#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

inline constexpr std::string_view kIfconfigNotStarted = "Error: Cannot execute ifconfig command";
inline constexpr std::string_view kIfconfigFailed = "Error: ifconfig command failed";

// "Interface: <name> - IP: <address or no IP>" per interface, or the single error line
// when ifconfig cannot be started or does not exit with status 0.
std::vector<std::string> get_network_interfaces_info();

// The same with the programs to try, in order; the first one that starts is used.
std::vector<std::string> interface_lines_from_command(const std::vector<std::string>& programs);

}  // namespace quorvel
