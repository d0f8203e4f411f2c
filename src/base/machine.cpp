#include "base/machine.hpp"

#include <limits.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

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

Uuid new_uuid_v4() {
  Uuid uuid{};
  std::size_t filled = 0;
  while (filled < uuid.size()) {
    const ssize_t got = ::getrandom(uuid.data() + filled, uuid.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (errno != EINTR) {
      std::abort();  // no random source at all: identifiers would collide
    }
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
