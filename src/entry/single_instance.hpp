#pragma once
// The single-instance rule: an engine holds a TCP listener on 127.0.0.1:21928 for its
// whole life. Nothing is ever accepted on it; a second engine simply cannot bind.

#include <cstdint>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace quorvel {

inline constexpr std::uint16_t kSingleInstancePort = 21928;

class SingleInstanceLock {
 public:
  // Binds the loopback port; an error when it is taken (or cannot be bound at all).
  static Result<SingleInstanceLock> acquire(std::uint16_t port = kSingleInstancePort);

  // Closes the listener, freeing the port for the next engine.
  void release() { listener_.reset(); }

 private:
  explicit SingleInstanceLock(UniqueFd listener) : listener_(std::move(listener)) {}

  UniqueFd listener_;
};

}  // namespace quorvel
