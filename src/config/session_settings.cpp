/*
 * Turns the text of a port's session keys into a control port, invitees and allowed networks, or
 * into one error that names the key and the faulty text. List values are cut at commas first, then
 * each entry goes through its own parser, and the first bad entry ends the work. Numbers pass
 * through one digits-only reader with a length limit, and its callers check the range. Once
 * parsed, the allowed networks decide who may join. No state is kept between calls.
 */
#include "config/session_settings.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace quorvel {
namespace {

constexpr std::size_t kMaxHostNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Empty text needs its own test, as std::all_of is true for an empty range.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_digit);
}

// Decimal digits only (no sign, no spaces), at most `max_digits` of them.
std::optional<std::uint32_t> parse_digits(std::string_view text, std::size_t max_digits) {
  // The length limit comes before the conversion: five digits give at most 99999, which fits 32
  // bits. Leading zeros count towards it, so "05004" passes as a session port and "005004" does
  // not.
  if (!all_digits(text) || text.size() > max_digits) {
    return std::nullopt;
  }
  return parse_u32(text);
}

std::string format_dotted_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24U) + "." + std::to_string((address >> 16U) & 0xFFU) + "." +
         std::to_string((address >> 8U) & 0xFFU) + "." + std::to_string(address & 0xFFU);
}

// The comma-separated entries of a list value, each trimmed; nullopt when one is empty
// (a doubled or trailing comma, which is more likely a slip than a wish).
std::optional<std::vector<std::string_view>> split_entries(std::string_view text) {
  // Views into the caller's text, valid only as long as that text is.
  std::vector<std::string_view> entries;
  if (text.empty()) {
    return entries;
  }
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a comma, npos makes substr take the whole rest.
    const std::string_view entry = trim(text.substr(0, comma));
    if (entry.empty()) {
      return std::nullopt;
    }
    entries.push_back(entry);
    if (comma == std::string_view::npos) {
      return entries;
    }
    // After a trailing comma the rest is empty, so the next round finds an empty entry and refuses
    // the list: "a:5004," fails on its second round.
    text.remove_prefix(comma + 1);
  }
}

Error bad_entry(std::string_view key, std::string_view entry, std::string_view reason) {
  return Error{std::string(key) + " entry '" + std::string(entry) + "' is not valid (" +
               std::string(reason) + ")"};
}

Error empty_entry(std::string_view key, std::string_view text) {
  return Error{std::string(key) + "=" + std::string(text) +
               " has an empty entry (entries are separated by commas)"};
}

Result<SessionInvitee> parse_invitee(std::string_view entry) {
  constexpr std::string_view kKey = "session_connect";
  // The last colon splits, so "[::1]:5004" gives the host "[::1]", which the host check refuses
  // for its brackets and colons.
  const std::size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos) {
    return bad_entry(kKey, entry, "an entry is host:port");
  }
  const std::string_view host = entry.substr(0, colon);
  if (!parse_dotted_ipv4(host) && !is_valid_host_name(host)) {
    return bad_entry(kKey, entry,
                     "the host is an IPv4 address or a host name of letters, digits, hyphens and "
                     "dots");
  }
  const auto port = parse_digits(entry.substr(colon + 1), 5);
  if (!port || *port == 0 || *port > 65535) {
    return bad_entry(kKey, entry, "the port is a number from 1 to 65535");
  }
  return SessionInvitee{std::string(host), static_cast<std::uint16_t>(*port)};
}

Result<Ipv4Network> parse_network(std::string_view entry) {
  constexpr std::string_view kKey = "session_allow";
  const std::size_t slash = entry.find('/');
  const auto address = parse_dotted_ipv4(entry.substr(0, slash));
  if (!address) {
    return bad_entry(kKey, entry,
                     "an entry is an IPv4 address, or a network such as 192.168.1.0/24");
  }
  if (slash == std::string_view::npos) {
    return Ipv4Network{*address, 32};
  }
  const auto prefix = parse_digits(entry.substr(slash + 1), 2);
  if (!prefix || *prefix > 32) {
    return bad_entry(kKey, entry, "the prefix after / is a number from 0 to 32");
  }
  const auto prefix_length = static_cast<std::uint8_t>(*prefix);
  const std::uint32_t network = *address & Ipv4Network::mask(prefix_length);
  if (network != *address) {
    // Most likely a host's address written where its network was meant.
    return bad_entry(kKey, entry,
                     "it has bits set beyond its prefix; the network is " +
                         format_dotted_ipv4(network) + "/" + std::to_string(*prefix));
  }
  return Ipv4Network{network, prefix_length};
}

}  // namespace

bool SessionSettings::admits(std::uint32_t host_order_address) const {
  return allowed.empty() ||
         std::any_of(allowed.begin(), allowed.end(), [&](const Ipv4Network& network) {
           return network.contains(host_order_address);
         });
}

std::optional<std::uint32_t> parse_dotted_ipv4(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = text.find('.');
    // The first three parts must be followed by a dot and the fourth must not; the two sides are
    // equal exactly when that is broken.
    if ((part < 3) == (dot == std::string_view::npos)) {
      return std::nullopt;  // fewer or more than four parts
    }
    const std::string_view digits = text.substr(0, dot);
    const auto value = parse_digits(digits, 3);
    if (!value || *value > 255 || (digits.size() > 1 && digits.front() == '0')) {
      return std::nullopt;
    }
    address = (address << 8U) | *value;
    text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
  }
  return address;
}

bool is_valid_host_name(std::string_view text) {
  if (text.empty() || text.size() > kMaxHostNameLength) {
    return false;
  }
  std::string_view last_label;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view label = text.substr(0, dot);
    const bool letters_digits_hyphens = std::all_of(label.begin(), label.end(), [](char c) {
      return is_ascii_letter(c) || is_ascii_digit(c) || c == '-';
    });
    // The empty test must stay ahead of front() and back(), which are undefined on an empty view.
    if (label.empty() || label.size() > kMaxLabelLength || !letters_digits_hyphens ||
        label.front() == '-' || label.back() == '-') {
      return false;
    }
    last_label = label;
    if (dot == std::string_view::npos) {
      break;
    }
    text.remove_prefix(dot + 1);
  }
  return !all_digits(last_label);
}

Result<std::uint16_t> parse_session_port(std::string_view text) {
  const auto port = parse_digits(text, 5);
  if (!port || *port < kLowestSessionPort || *port > kHighestSessionPort) {
    return Error{"session_port=" + std::string(text) +
                 " is not valid (session_port is a number from 1024 to 65534; the data port is "
                 "the next one)"};
  }
  return static_cast<std::uint16_t>(*port);
}

Result<std::vector<SessionInvitee>> parse_session_connect(std::string_view text) {
  const auto entries = split_entries(text);
  if (!entries) {
    return empty_entry("session_connect", text);
  }
  std::vector<SessionInvitee> invitees;
  for (const std::string_view entry : *entries) {
    auto invitee = parse_invitee(entry);
    if (!invitee) {
      return invitee.error();
    }
    invitees.push_back(std::move(*invitee));
  }
  return invitees;
}

Result<std::vector<Ipv4Network>> parse_session_allow(std::string_view text) {
  const auto entries = split_entries(text);
  if (!entries) {
    return empty_entry("session_allow", text);
  }
  std::vector<Ipv4Network> networks;
  for (const std::string_view entry : *entries) {
    auto network = parse_network(entry);
    if (!network) {
      return network.error();
    }
    networks.push_back(*network);
  }
  return networks;
}

}  // namespace quorvel
