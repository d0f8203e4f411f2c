#include "base/errno_text.hpp"

#include <array>
#include <cstring>

namespace quorvel {
namespace {

// strerror_r comes in two forms: GNU returns the text, POSIX fills the buffer.
[[maybe_unused]] const char* text_of(const char* gnu_text, const char* /*buffer*/) {
  return gnu_text;
}
[[maybe_unused]] const char* text_of(int /*posix_result*/, const char* buffer) { return buffer; }

}  // namespace

std::string errno_text(int error) {
  std::array<char, 256> buffer{};
  return text_of(::strerror_r(error, buffer.data(), buffer.size()), buffer.data());
}

}  // namespace quorvel
