#pragma once
// The events a DNS-SD browse delivers, as plain values, so that their handling can be
// driven by a test without an mDNS library. Texts are the bytes as received: nothing
// here promises UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel {

struct TxtProperty {
  std::string key;
  std::optional<std::string> value;  // nullopt: the key stood alone, without "="
  bool operator==(const TxtProperty&) const = default;
};

struct PeerAddress {
  bool ipv4 = true;
  std::string text;  // as shown: "10.0.0.2", "fe80::1%eth0"
  bool operator==(const PeerAddress&) const = default;
};

// A service instance was resolved (or its records changed).
struct ServiceResolved {
  std::string full_name;  // "{instance}.{service type}"
  std::vector<TxtProperty> txt;
  std::vector<PeerAddress> addresses;  // in the order the library found them
  std::uint16_t port = 0;
  bool operator==(const ServiceResolved&) const = default;
};

// A service instance went away (goodbye or expiry).
struct ServiceRemoved {
  std::string service_type;
  std::string full_name;
};

// Anything else (search started or stopped, instance seen but not yet resolved).
struct OtherBrowseEvent {
  std::string what;
};

// The network already had a machine of this engine's name, so the engine now announces
// itself under another: announcements of `new_name` are its own from here on, and those
// of `old_name` another machine's. Every instance still known is resolved again after it.
struct OwnNameChanged {
  std::string old_name;
  std::string new_name;
};

using BrowseEvent = std::variant<ServiceResolved, ServiceRemoved, OtherBrowseEvent, OwnNameChanged>;

}  // namespace quorvel
