#include "session/ipv4_allow_list.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <optional>
#include <string>

#include "base/text.hpp"

namespace quorvel {
namespace {

constexpr std::uint8_t kMaxPrefixLength = 32;

std::uint32_t prefix_mask(std::uint8_t prefix_length) {
  return prefix_length == 0 ? 0 : ~std::uint32_t{0} << (kMaxPrefixLength - prefix_length);
}

std::optional<std::uint32_t> parse_dotted_quad(std::string_view text) {
  // inet_pton needs a terminated string and takes only the strict dotted quad.
  std::array<char, INET_ADDRSTRLEN> terminated{};
  if (text.size() >= terminated.size() || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  text.copy(terminated.data(), text.size());
  in_addr address{};
  if (::inet_pton(AF_INET, terminated.data(), &address) != 1) {
    return std::nullopt;
  }
  return ntohl(address.s_addr);
}

std::optional<std::uint8_t> parse_prefix_length(std::string_view text) {
  unsigned value = 0;
  const auto* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || text.size() > 2 || error != std::errc{} || stop != end ||
      value > kMaxPrefixLength) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

Result<Ipv4AllowList::Network> parse_network(std::string_view entry) {
  const auto slash = entry.find('/');
  const auto address = parse_dotted_quad(entry.substr(0, slash));
  const auto prefix_length = slash == std::string_view::npos
                                 ? std::optional<std::uint8_t>(kMaxPrefixLength)
                                 : parse_prefix_length(entry.substr(slash + 1));
  if (!address || !prefix_length) {
    return Error{"not an IPv4 address or network: \"" + printable_line(entry) + "\""};
  }
  return Ipv4AllowList::Network{.address = *address & prefix_mask(*prefix_length),
                                .prefix_length = *prefix_length};
}

}  // namespace

Result<Ipv4AllowList> Ipv4AllowList::parse(std::string_view text) {
  Ipv4AllowList list;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    auto network = parse_network(trim(text.substr(start, comma - start)));
    if (!network) {
      return network.error();
    }
    list.networks_.push_back(*network);
    if (comma == std::string_view::npos) {
      return list;
    }
    start = comma + 1;
  }
}

bool Ipv4AllowList::allows(const in_addr& address) const {
  const std::uint32_t host_order = ntohl(address.s_addr);
  for (const Network& network : networks_) {
    if ((host_order & prefix_mask(network.prefix_length)) == network.address) {
      return true;
    }
  }
  return false;
}

}  // namespace quorvel
