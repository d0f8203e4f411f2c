/*
 * Hands out packet numbers per port name from one locked map; the lookup and the update happen
 * under the same lock, so two callers cannot get the same number.
 */
#include "transport/sequence_counters.hpp"

#include "transport/device_hash.hpp"

namespace quorvel {

SequenceCounters::Ticket SequenceCounters::next(std::string_view port_name) {
  MutexLock lock(mutex_);
  auto found = entries_.find(port_name);
  if (found == entries_.end()) {
    const std::uint32_t hash = device_hash(port_name);
    // The entry stores the number just handed out, so the next call returns 1.
    entries_.emplace(std::string(port_name), Entry{0, hash});
    return {0, hash};
  }
  ++found->second.last;  // unsigned: wraps from 2^32 - 1 to 0
  return {found->second.last, found->second.device_hash};
}

void SequenceCounters::set_last(std::string_view port_name, std::uint32_t last) {
  MutexLock lock(mutex_);
  auto found = entries_.find(port_name);
  if (found == entries_.end()) {
    entries_.emplace(std::string(port_name), Entry{last, device_hash(port_name)});
  } else {
    found->second.last = last;
  }
}

}  // namespace quorvel
