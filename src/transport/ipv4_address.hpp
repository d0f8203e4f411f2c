#pragma once
// IPv4 addresses between their dotted text form and the socket structures. Pure
// functions: safe from any thread.

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel {

// Strict dotted-quad form ("10.0.0.2"); anything else, such as the marker "not found",
// is an error that names the text.
Result<in_addr> parse_ipv4(std::string_view text);

// The socket address of `ip` (dotted text) and `port`.
Result<sockaddr_in> ipv4_endpoint(std::string_view ip, std::uint16_t port);

// The dotted text of an address, without the port.
std::string ipv4_text(const in_addr& address);
std::string ipv4_text(const sockaddr_in& endpoint);

}  // namespace quorvel
