#pragma once
// PortMap: the configured ports by section name, iterated in the order in which each
// name first appeared. Replacing a port keeps its place. Names are compared exactly
// (case kept), so "A" and "a" are two ports. A plain value; not synchronised.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/midi_port_config.hpp"

namespace quorvel {

class PortMap {
 public:
  using Entry = std::pair<std::string, MidiPortConfig>;
  using const_iterator = std::vector<Entry>::const_iterator;

  // Appends a new name at the end; a known name keeps its place and gets `port`.
  void insert_or_assign(std::string name, MidiPortConfig port);

  // The port of that name, or nullptr.
  const MidiPortConfig* find(const std::string& name) const;
  bool contains(const std::string& name) const { return find(name) != nullptr; }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  bool operator==(const PortMap& other) const { return entries_ == other.entries_; }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;  // name -> position in entries_
};

}  // namespace quorvel
