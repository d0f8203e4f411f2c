#include "base/local_time.hpp"

#include <fmt/format.h>

#include <ctime>

namespace quorvel {
namespace {

std::tm local_tm(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  ::localtime_r(&seconds, &parts);
  return parts;
}

}  // namespace

std::string local_time_hms(std::chrono::system_clock::time_point when) {
  const std::tm parts = local_tm(when);
  return fmt::format("{:02}:{:02}:{:02}", parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::string local_time_hms_millis(std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
  return fmt::format("{}.{:03}", local_time_hms(when), millis < 0 ? millis + 1000 : millis);
}

}  // namespace quorvel
