#pragma once
// What one code point becomes on the screen: how many columns it takes, and the visible
// stand-in for a control character. Text that reaches a cell may come from other
// machines or other processes, so no control character is ever passed to the terminal:
// C0 controls show as their Unicode "control picture" (ESC as U+241B), DEL as U+2421
// and C1 controls as U+FFFD.

namespace quorvel::tui {

// The code point itself, or its visible stand-in when it is a control character.
char32_t visible_glyph(char32_t code_point);

// Columns the code point takes on a terminal: 0 for combining and other zero-width
// characters, 2 for East Asian wide and full-width characters (emoji included), else 1.
int glyph_width(char32_t code_point);

}  // namespace quorvel::tui
