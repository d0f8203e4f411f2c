// Feeds arbitrary datagrams to the session message parser: nothing may be read outside
// the datagram, a name taken must be valid UTF-8 within its bound, and whatever is taken
// must build into bytes that parse back into the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "base/text.hpp"
#include "session/session_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = quorvel::parse_session_message(std::span(data, size));
  if (!parsed) {
    return 0;
  }
  if (const auto* exchange = std::get_if<quorvel::SessionExchange>(&*parsed)) {
    if (!quorvel::is_valid_utf8(exchange->name) ||
        exchange->name.size() > quorvel::kMaxSessionNameBytes) {
      std::abort();
    }
  }
  const auto built = quorvel::build_session_message(*parsed);
  const auto again = quorvel::parse_session_message(built);
  if (!again || *again != *parsed) {
    std::abort();
  }
  return 0;
}
