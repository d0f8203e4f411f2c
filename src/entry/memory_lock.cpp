/*
 * Decides from the soft lock limit and the effective capabilities whether to lock, then asks the
 * kernel; a refusal at either step becomes a message for the console, so start-up goes on.
 */
#include "entry/memory_lock.hpp"

#include <fmt/format.h>
#include <linux/capability.h>
#include <sys/mman.h>

#include <cerrno>
#include <fstream>
#include <string_view>

#include "base/errno_text.hpp"

namespace quorvel {
namespace {

// Whether CAP_IPC_LOCK is among the process's effective capabilities.
bool holds_ipc_lock() {
  std::ifstream status("/proc/self/status");
  std::string line;
  constexpr std::string_view kEffective = "CapEff:";
  while (std::getline(status, line)) {
    if (line.starts_with(kEffective)) {
      // The mask is hexadecimal and a capability's number is its bit position: CAP_IPC_LOCK is 14,
      // so 0000000000004000 gives true.
      const unsigned long long effective = std::stoull(line.substr(kEffective.size()), nullptr, 16);
      return ((effective >> CAP_IPC_LOCK) & 1U) != 0;
    }
  }
  return false;
}

std::string limit_text(rlim_t limit) {
  constexpr rlim_t kKiB = 1024;
  constexpr rlim_t kMiB = kKiB * kKiB;
  // Whole units, rounded down: 65536 bytes give "64 KiB", 1572864 give "1 MiB".
  return limit >= kMiB ? fmt::format("{} MiB", limit / kMiB) : fmt::format("{} KiB", limit / kKiB);
}

}  // namespace

bool memory_lock_allowed(rlim_t limit, bool may_exceed_limit) {
  return limit == RLIM_INFINITY || may_exceed_limit;
}

std::optional<std::string> lock_engine_memory() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
    // A limit that cannot be read counts as zero, so only the capability can still allow the lock.
    limit.rlim_cur = 0;
  }
  if (!memory_lock_allowed(limit.rlim_cur, holds_ipc_lock())) {
    return fmt::format(
        "Memory not locked: the memory lock limit is {} (ulimit -l); MIDI runs as usual unless "
        "the machine swaps",
        limit_text(limit.rlim_cur));
  }
  if (::mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) != 0) {
    return fmt::format("Memory not locked: {}; MIDI runs as usual unless the machine swaps",
                       errno_text(errno));
  }
  return std::nullopt;
}

}  // namespace quorvel
