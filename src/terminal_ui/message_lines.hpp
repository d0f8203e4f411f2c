#pragma once
// Console log messages as styled display lines: a Plain line's SGR colour sequences
// become styled spans; the other kinds are shown whole in one palette colour, or after
// the prompt (Command). Pure.

#include <string_view>
#include <vector>

#include "console_log/console_log.hpp"
#include "tui_toolkit/span.hpp"

namespace quorvel {

// The prompt shown before the input line and before echoed commands: ten columns.
inline constexpr std::string_view kPrompt = "Quorvel > ";

tui::Line msg_to_line(const LogMessage& message);

// Splits text at its ESC "[" … "m" sequences and applies each sequence's SGR parameters
// to the text after it. Never empty: a text with no visible part gives one empty span.
std::vector<tui::Span> ansi_to_spans(std::string_view text);

}  // namespace quorvel
