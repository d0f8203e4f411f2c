#pragma once
// The system clock in microseconds, as the packets' time stamps and the steady play times
// count it. Safe from any thread, real-time ones included: a read of the clock (the
// system serves it from user memory), no lock, no allocation.

#include <cstdint>

namespace quorvel {

// Microseconds since the Unix epoch on the system clock (whole seconds * 1,000,000 +
// nanoseconds / 1,000); 0 when the clock reads earlier than the epoch.
std::uint64_t wall_clock_us() noexcept;

}  // namespace quorvel
