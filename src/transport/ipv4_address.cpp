/*
 * Converts between dotted text and the socket structures; parse_ipv4 does the checking, and
 * ipv4_endpoint passes its error on unchanged.
 */
#include "transport/ipv4_address.hpp"

#include <arpa/inet.h>

#include <array>

namespace quorvel {

Result<in_addr> parse_ipv4(std::string_view text) {
  // inet_pton needs a terminated string; anything longer than a dotted quad is invalid.
  std::array<char, INET_ADDRSTRLEN> terminated{};
  in_addr address{};
  // At most 15 characters are copied into the 16 zeroed bytes, so a terminator remains. An
  // embedded NUL is refused because inet_pton would stop there and accept the part before it.
  if (text.size() < terminated.size() && text.find('\0') == std::string_view::npos) {
    text.copy(terminated.data(), text.size());
    if (::inet_pton(AF_INET, terminated.data(), &address) == 1) {
      return address;
    }
  }
  return Error{"invalid IPv4 address: \"" + std::string(text) + "\""};
}

Result<sockaddr_in> ipv4_endpoint(std::string_view ip, std::uint16_t port) {
  auto address = parse_ipv4(ip);
  if (!address) {
    return address.error();
  }
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  // The port needs converting to network byte order; inet_pton has already stored the address that
  // way.
  endpoint.sin_port = htons(port);
  endpoint.sin_addr = *address;
  return endpoint;
}

std::string ipv4_text(const in_addr& address) {
  std::array<char, INET_ADDRSTRLEN> text{};
  ::inet_ntop(AF_INET, &address, text.data(), static_cast<socklen_t>(text.size()));
  return text.data();
}

std::string ipv4_text(const sockaddr_in& endpoint) { return ipv4_text(endpoint.sin_addr); }

}  // namespace quorvel
