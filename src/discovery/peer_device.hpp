#pragma once
// PeerDevice: one remote network port as another machine announces it, and the shapes
// in which the discovery queries hand peers to the reports. Plain values; copy freely.

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel {

struct PeerDevice {
  std::string hostname;  // TXT "hostname", "unknown" when absent
  std::string ip;        // first IPv4 address, else the first of any family, else "unknown"
  std::string device;    // TXT "device", "unknown" when absent
  std::string mode;      // TXT "mode", "unknown" when absent
  std::uint16_t port = 0;

  bool operator==(const PeerDevice&) const = default;
};

// A machine that announces a given port, and the mode it announces it with.
struct RemotePeer {
  std::string hostname;
  std::string mode;

  bool operator==(const RemotePeer&) const = default;
};

// A port announced by other machines, with every machine that announces it.
struct RemoteDevice {
  std::string device;
  std::vector<RemotePeer> peers;  // sorted by host name

  bool operator==(const RemoteDevice&) const = default;
};

}  // namespace quorvel
