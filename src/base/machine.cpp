#include "base/machine.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.hpp"

namespace quorvel {

std::string machine_name() {
  std::array<char, HOST_NAME_MAX + 1> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0 || buffer[0] == '\0') {
    return "LocalHost";
  }
  return std::string(buffer.data());
}

std::optional<std::string> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {  // NOLINT
    return std::string(home);
  }
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> storage(16384);
  if (::getpwuid_r(::getuid(), &entry, storage.data(), storage.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

namespace {

// Fills `out` from getrandom(); false when the kernel or a sandbox refuses the call
// (ENOSYS on an old kernel, EPERM under a seccomp filter).
bool fill_from_getrandom(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool fill_from_urandom(std::span<std::uint8_t> out) {
  const UniqueFd device(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!device) {
    return false;
  }
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::read(device.get(), out.data() + filled, out.size() - filled);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31U);
}

// No random source at all: the identifiers only need to differ between engines and
// transports (they are not secrets), so both clocks, the process id, an address that
// address-space randomisation moves and a per-process counter are mixed instead.
void fill_from_clocks(std::span<std::uint8_t> out) {
  static std::atomic<std::uint64_t> counter{0};
  const auto now = [](auto clock) {
    return static_cast<std::uint64_t>(clock.time_since_epoch().count());
  };
  std::uint64_t state = now(std::chrono::system_clock::now());
  state ^= std::rotl(now(std::chrono::steady_clock::now()), 21);
  state ^= static_cast<std::uint64_t>(::getpid()) << 40U;
  state ^= std::rotl(reinterpret_cast<std::uintptr_t>(&counter), 7);  // NOLINT
  state ^= counter.fetch_add(1, std::memory_order_relaxed) * 0xD1B54A32D192ED03ULL;
  for (std::size_t i = 0; i < out.size(); i += sizeof(std::uint64_t)) {
    const std::uint64_t word = splitmix64(state);
    std::memcpy(out.data() + i, &word, std::min(sizeof word, out.size() - i));
  }
}

}  // namespace

Uuid new_uuid_v4() {
  Uuid uuid{};
  if (!fill_from_getrandom(uuid) && !fill_from_urandom(uuid)) {
    fill_from_clocks(uuid);
  }
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0FU) | 0x40U);  // version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3FU) | 0x80U);  // RFC 4122 variant
  return uuid;
}

std::string format_uuid(const Uuid& uuid) {
  std::string out;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out.push_back('-');
    }
    fmt::format_to(std::back_inserter(out), "{:02x}", uuid[i]);
  }
  return out;
}

}  // namespace quorvel
