#include "entry/other_engines.hpp"

#include <unistd.h>

#include "base/spawn.hpp"
#include "base/text.hpp"

namespace quorvel {

std::vector<std::string> other_engine_tokens(std::string_view pgrep_output, pid_t own_pid) {
  std::vector<std::string> others;
  for (std::string_view token : split_whitespace(pgrep_output)) {
    const auto number = parse_u32(token);
    if (number && static_cast<pid_t>(*number) == own_pid) {
      continue;
    }
    others.emplace_back(token);
  }
  return others;
}

std::optional<std::vector<std::string>> find_other_engines(Utf8Handling handling) {
  auto run = run_and_capture("pgrep", {"-x", "quorvel"});
  if (!run || run->standard_output.empty()) {
    return std::nullopt;
  }
  std::string output = std::move(run->standard_output);
  if (!is_valid_utf8(output)) {
    if (handling == Utf8Handling::kStrict) {
      return std::nullopt;
    }
    output = decode_utf8_lossy(output);
  }
  return other_engine_tokens(output, ::getpid());
}

std::string join_list(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items) {
    if (!joined.empty()) {
      joined += ", ";
    }
    joined += item;
  }
  return joined;
}

}  // namespace quorvel
