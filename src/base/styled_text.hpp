#pragma once
// Styled console text: a text wrapped in an SGR colour sequence and the reset "ESC[0m".
//
// Whether the sequences are written is decided once per process from standard output
// and the environment (decide_colour); when colour is off, styled() returns the bare
// text. always_styled() ignores the decision (the MIDI monitor line needs that).

#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

struct Style {
  std::string_view sgr;  // the opening sequence
};

inline constexpr Style kRed{"\x1b[31m"};
inline constexpr Style kGreen{"\x1b[32m"};
inline constexpr Style kYellow{"\x1b[33m"};
inline constexpr Style kCyan{"\x1b[36m"};
inline constexpr Style kWhite{"\x1b[37m"};
inline constexpr Style kGrey{"\x1b[38;5;8m"};
inline constexpr Style kTeal{"\x1b[38;5;38m"};
inline constexpr Style kOrange{"\x1b[38;5;208m"};
inline constexpr Style kBold{"\x1b[1m"};
inline constexpr std::string_view kSgrReset = "\x1b[0m";

// What the colour decision looks at; absent variables are nullopt.
struct ColourEnvironment {
  bool stdout_is_terminal = false;
  std::optional<std::string> no_color;
  std::optional<std::string> term;
  std::optional<std::string> clicolor;
  std::optional<std::string> clicolor_force;

  static ColourEnvironment of_this_process();
};

// On when CLICOLOR_FORCE is set to anything but "0"; otherwise only when standard
// output is a terminal, NO_COLOR is absent, TERM is set and not "dumb", and CLICOLOR
// is not "0".
bool decide_colour(const ColourEnvironment& environment);

// The decision for this process, taken on first use and kept.
bool colour_enabled();

std::string styled(std::string_view text, Style style);
std::string always_styled(std::string_view text, Style style);

}  // namespace quorvel
