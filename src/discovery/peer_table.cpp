#include "discovery/peer_table.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quorvel {
namespace {

constexpr const char* kUnknown = "unknown";

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
}

// TXT keys are case-insensitive, and only a key's first occurrence counts. A key given
// without "=" is present with an empty value. Values are outside input shown on console
// lines: each bad byte sequence and each control character becomes U+FFFD.
std::string txt_value(const std::vector<TxtProperty>& txt, std::string_view key) {
  for (const TxtProperty& property : txt) {
    if (equal_ignoring_ascii_case(property.key, key)) {
      return printable_line(property.value.value_or(std::string()));
    }
  }
  return kUnknown;
}

std::string choose_ip(const std::vector<PeerAddress>& addresses) {
  for (const PeerAddress& address : addresses) {
    if (address.ipv4) {
      return printable_line(address.text);
    }
  }
  return addresses.empty() ? std::string(kUnknown) : printable_line(addresses.front().text);
}

// DNS names compare without regard to ASCII case, and the root's final dot is optional.
bool same_service_name(std::string_view a, std::string_view b) {
  if (a.ends_with('.')) {
    a.remove_suffix(1);
  }
  if (b.ends_with('.')) {
    b.remove_suffix(1);
  }
  return equal_ignoring_ascii_case(a, b);
}

std::string describe(const PeerDevice& peer) {
  return fmt::format("{} ({}) on {} [{}:{}]", peer.device, peer.mode, peer.hostname, peer.ip,
                     peer.port);
}

void sort_by_hostname(std::vector<RemotePeer>& peers) {
  std::stable_sort(peers.begin(), peers.end(), [](const RemotePeer& a, const RemotePeer& b) {
    return a.hostname < b.hostname;
  });
}

}  // namespace

std::string PeerTable::key_of(const PeerDevice& peer) {
  return fmt::format("{}@{}", peer.device, peer.hostname);
}

std::vector<LogMessage> PeerTable::apply(const BrowseEvent& event, bool announce_peers) {
  if (const auto* resolved = std::get_if<ServiceResolved>(&event)) {
    return on_resolved(*resolved, announce_peers);
  }
  if (const auto* removed = std::get_if<ServiceRemoved>(&event)) {
    return on_removed(*removed);
  }
  if (const auto* renamed = std::get_if<OwnNameChanged>(&event)) {
    // A peer that had the new name until now is taken for this engine's own from here on.
    own_hostname_ = renamed->new_name;
    std::erase_if(entries_,
                  [&](const auto& entry) { return entry.second.peer.hostname == own_hostname_; });
  }
  return {};
}

std::vector<LogMessage> PeerTable::on_resolved(const ServiceResolved& event, bool announce_peers) {
  PeerDevice peer{
      .hostname = txt_value(event.txt, "hostname"),
      .ip = choose_ip(event.addresses),
      .device = txt_value(event.txt, "device"),
      .mode = txt_value(event.txt, "mode"),
      .port = event.port,
  };
  if (peer.hostname == own_hostname_) {
    return {};  // our own announcement, or a machine with our name: neither is a peer
  }
  std::string key = key_of(peer);
  const bool is_new = !entries_.contains(key);
  if (is_new && entries_.size() >= capacity_) {
    // Known peers keep being served and updated; only newcomers wait for free room.
    if (std::exchange(full_reported_, true)) {
      return {};
    }
    return {LogMessage::warning(fmt::format(
        "Peer table full: {} ports known, announcements of further ports are ignored", capacity_))};
  }
  std::string line = "New peer found: " + describe(peer);
  // A known key is replaced in place: an address or mode change is not news.
  entries_.insert_or_assign(std::move(key), Entry{std::move(peer), event.full_name});
  if (is_new && announce_peers) {
    return {LogMessage::plain(std::move(line))};
  }
  return {};
}

std::vector<LogMessage> PeerTable::on_removed(const ServiceRemoved& event) {
  // Only the entry resolved under this very name goes: a key that merely occurs inside
  // the name ("a@h" inside "xa@h._quorvel._udp.local.") belongs to a port still present.
  std::vector<LogMessage> lines;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& entry = it->second;
    if (same_service_name(entry.service_name, event.full_name) &&
        entry.peer.hostname != own_hostname_) {
      lines.push_back(LogMessage::error("Peer disconnected: " + describe(entry.peer)));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return lines;
}

std::vector<std::string> PeerTable::unique_peer_ips() const {
  std::vector<std::string> ips;
  for (const auto& [key, entry] : entries_) {
    const PeerDevice& peer = entry.peer;
    if (peer.hostname != own_hostname_ && peer.ip != kUnknown &&
        std::find(ips.begin(), ips.end(), peer.ip) == ips.end()) {
      ips.push_back(peer.ip);
    }
  }
  return ips;
}

std::vector<RemotePeer> PeerTable::peers_for_device(std::string_view device) const {
  std::vector<RemotePeer> peers;
  for (const auto& [key, entry] : entries_) {
    const PeerDevice& peer = entry.peer;
    if (peer.device == device && peer.hostname != own_hostname_) {
      peers.push_back({peer.hostname, peer.mode});
    }
  }
  sort_by_hostname(peers);
  return peers;
}

std::vector<RemoteDevice> PeerTable::remote_only_devices(
    const std::set<std::string>& local_devices) const {
  std::vector<RemoteDevice> devices;
  for (const auto& [key, entry] : entries_) {
    const PeerDevice& peer = entry.peer;
    if (peer.hostname == own_hostname_ || local_devices.contains(peer.device)) {
      continue;
    }
    auto found = std::find_if(devices.begin(), devices.end(),
                              [&](const RemoteDevice& d) { return d.device == peer.device; });
    if (found == devices.end()) {
      devices.push_back({peer.device, {}});
      found = std::prev(devices.end());
    }
    found->peers.push_back({peer.hostname, peer.mode});
  }
  // std::string compares as unsigned bytes, a proper prefix first: UTF-8 byte order.
  std::stable_sort(
      devices.begin(), devices.end(),
      [](const RemoteDevice& a, const RemoteDevice& b) { return a.device < b.device; });
  for (RemoteDevice& device : devices) {
    sort_by_hostname(device.peers);
  }
  return devices;
}

std::vector<PeerDevice> PeerTable::peers() const {
  std::vector<std::pair<std::string, PeerDevice>> keyed;
  keyed.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) {
    keyed.emplace_back(key, entry.peer);
  }
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PeerDevice> out;
  out.reserve(keyed.size());
  for (auto& [key, peer] : keyed) {
    out.push_back(std::move(peer));
  }
  return out;
}

}  // namespace quorvel
