/*
 * Decides whether console text carries colour and wraps it when it does. The environment is read
 * into a plain struct first, the decision is a pure function of that struct, and its answer is
 * cached for the process, so decide_colour can be fed any combination without touching real
 * variables.
 */
#include "base/styled_text.hpp"

#include <unistd.h>

#include <cstdlib>

namespace quorvel {
namespace {

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read once
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

}  // namespace

ColourEnvironment ColourEnvironment::of_this_process() {
  return ColourEnvironment{
      .stdout_is_terminal = ::isatty(STDOUT_FILENO) == 1,
      .no_color = environment_variable("NO_COLOR"),
      .term = environment_variable("TERM"),
      .clicolor = environment_variable("CLICOLOR"),
      .clicolor_force = environment_variable("CLICOLOR_FORCE"),
  };
}

bool decide_colour(const ColourEnvironment& env) {
  if (env.clicolor_force && *env.clicolor_force != "0") {
    return true;
  }
  // An absent CLICOLOR passes, because an empty optional differs from "0"; an absent TERM does
  // not. NO_COLOR counts by presence alone, even when empty.
  return env.stdout_is_terminal && !env.no_color && env.term && *env.term != "dumb" &&
         env.clicolor != "0";
}

bool colour_enabled() {
  static const bool enabled = decide_colour(ColourEnvironment::of_this_process());
  return enabled;
}

std::string always_styled(std::string_view text, Style style) {
  std::string out;
  out.reserve(style.sgr.size() + text.size() + kSgrReset.size());
  out.append(style.sgr).append(text).append(kSgrReset);
  return out;
}

std::string styled(std::string_view text, Style style) {
  return colour_enabled() ? always_styled(text, style) : std::string(text);
}

}  // namespace quorvel
