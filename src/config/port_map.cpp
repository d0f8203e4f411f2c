/*
 * A vector keeps the order and a hash index finds positions in it, which stay valid because
 * entries are never removed or reordered.
 */
#include "config/port_map.hpp"

namespace quorvel {

void PortMap::insert_or_assign(std::string name, MidiPortConfig port) {
  if (auto found = index_.find(name); found != index_.end()) {
    entries_[found->second].second = std::move(port);
    return;
  }
  // Index first: the next line moves `name` away.
  index_.emplace(name, entries_.size());
  entries_.emplace_back(std::move(name), std::move(port));
}

const MidiPortConfig* PortMap::find(const std::string& name) const {
  auto found = index_.find(name);
  return found == index_.end() ? nullptr : &entries_[found->second].second;
}

}  // namespace quorvel
