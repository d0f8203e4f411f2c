#pragma once
// SequenceCounters: a transport's per-port-name packet counters. The first packet of a
// name is 0, then +1 per packet, wrapping from 4,294,967,295 to 0. The key is the exact
// name (case kept), so "Port" and "port" count apart although they share a device hash.
// The hash is kept beside the counter, so the send path computes it once per name.
//
// Safe from any thread: the map is locked only for the counter update.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/mutex.hpp"

namespace quorvel {

class SequenceCounters {
 public:
  struct Ticket {
    std::uint32_t sequence;
    std::uint32_t device_hash;
  };

  // The next sequence number of `port_name`, with the name's device hash. Allocates only
  // the first time a name is seen.
  Ticket next(std::string_view port_name);

  // Sets the last number used for `port_name`, as if that many packets had been sent
  // (the next one carries last + 1). For tests of the wrap-around.
  void set_last(std::string_view port_name, std::uint32_t last);

 private:
  struct Entry {
    std::uint32_t last;
    std::uint32_t device_hash;
  };
  // Looks names up by string_view without building a std::string.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>{}(name);
    }
  };

  Mutex mutex_;
  std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> entries_ GUARDED_BY(mutex_);
};

}  // namespace quorvel
