#pragma once
// SlotIndex: a set of at most `capacity` keys, each holding a slot number (0 to
// capacity - 1) from its insertion until it is erased, so that the caller keeps what
// belongs to a key in arrays of its own, indexed by slot. Every byte is taken when it is
// made: find, insert and erase never allocate. Open addressing with linear probing over
// a table at least twice the capacity; erase shifts the entries back, so no tombstones
// slow later look-ups.
//
// Thread contract: one owner, no lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace quorvel {

template <typename Key, typename Hash = std::hash<Key>>
class SlotIndex {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  explicit SlotIndex(std::size_t capacity)
      : keys_(capacity), used_(capacity, false), table_(table_size(capacity), kEmpty) {
    free_.reserve(capacity);
    for (std::size_t slot = capacity; slot > 0; --slot) {
      free_.push_back(slot - 1);  // slot 0 is taken first
    }
  }

  std::size_t capacity() const { return keys_.size(); }
  std::size_t size() const { return capacity() - free_.size(); }
  bool full() const { return free_.empty(); }
  bool used(std::size_t slot) const { return used_[slot]; }
  const Key& key(std::size_t slot) const { return keys_[slot]; }

  // The slot in use whose `rank(slot)` is least, or kNone when none is: the one to give
  // up when the set is full.
  template <typename Rank>
  std::size_t least_used(Rank&& rank) const {
    std::size_t least = kNone;
    for (std::size_t slot = 0; slot < capacity(); ++slot) {
      if (used_[slot] && (least == kNone || rank(slot) < rank(least))) {
        least = slot;
      }
    }
    return least;
  }

  // The slot of `key`, or kNone.
  std::size_t find(const Key& key) const {
    for (std::size_t at = home(key);; at = next(at)) {
      const std::uint32_t slot = table_[at];
      if (slot == kEmpty) {
        return kNone;
      }
      if (keys_[slot] == key) {
        return slot;
      }
    }
  }

  // A slot for `key`, which must not be in the set; kNone when it is full.
  std::size_t insert(const Key& key) {
    if (free_.empty()) {
      return kNone;
    }
    const std::size_t slot = free_.back();
    free_.pop_back();
    keys_[slot] = key;
    used_[slot] = true;
    std::size_t at = home(key);
    while (table_[at] != kEmpty) {
      at = next(at);
    }
    table_[at] = static_cast<std::uint32_t>(slot);
    return slot;
  }

  void erase(std::size_t slot) {
    std::size_t hole = home(keys_[slot]);
    while (table_[hole] != slot) {
      hole = next(hole);
    }
    // Entries after the hole that could not sit at their home move back into it.
    for (std::size_t at = next(hole); table_[at] != kEmpty; at = next(at)) {
      const std::size_t wanted = home(keys_[table_[at]]);
      const bool between =
          hole <= at ? (hole < wanted && wanted <= at) : (hole < wanted || wanted <= at);
      if (!between) {
        table_[hole] = table_[at];
        hole = at;
      }
    }
    table_[hole] = kEmpty;
    used_[slot] = false;
    free_.push_back(slot);
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

  static std::size_t table_size(std::size_t capacity) {
    std::size_t size = 2;
    while (size < 2 * capacity) {
      size *= 2;
    }
    return size;
  }
  std::size_t home(const Key& key) const { return Hash{}(key) & (table_.size() - 1); }
  std::size_t next(std::size_t at) const { return (at + 1) & (table_.size() - 1); }

  std::vector<Key> keys_;
  std::vector<bool> used_;
  std::vector<std::uint32_t> table_;  // slot numbers, or kEmpty
  std::vector<std::size_t> free_;     // slots not in use
};

}  // namespace quorvel
