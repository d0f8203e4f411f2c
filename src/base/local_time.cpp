/*
 * Formats time points as local clock text. Both forms take hours, minutes and seconds from
 * local_tm(); the millisecond form writes its digits by hand straight into the caller's string,
 * and the returning variant wraps that appending one.
 */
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
  std::string out;
  append_local_time_hms_millis(out, when);
  return out;
}

void append_local_time_hms_millis(std::string& out, std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
  // The remainder is negative before the epoch: -250 becomes 750, keeping the value in 0 to 999 as
  // the digit arithmetic needs.
  if (millis < 0) {
    millis += 1000;
  }
  const std::tm parts = local_tm(when);
  const auto append_digits = [&out](long long value, int places) {
    char digits[3];
    // Fills from the right, so short values get leading zeros: 7 in three places gives 007. The
    // buffer limits places to 3.
    for (int i = places - 1; i >= 0; --i, value /= 10) {
      digits[i] = static_cast<char>('0' + value % 10);
    }
    out.append(digits, static_cast<std::size_t>(places));
  };
  append_digits(parts.tm_hour, 2);
  out.push_back(':');
  append_digits(parts.tm_min, 2);
  out.push_back(':');
  append_digits(parts.tm_sec, 2);
  out.push_back('.');
  append_digits(millis, 3);
}

}  // namespace quorvel
