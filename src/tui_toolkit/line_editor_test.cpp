/*
 * Drives the editor with key events and checks the resulting line. edit() builds an editor, places
 * the cursor with Left keys, applies the row's keys and returns the text with the cursor drawn as
 * a bar, so one string comparison covers both text and position. The last test looks at the UTF-8
 * text and at the return value of apply() instead.
 */
#include "tui_toolkit/line_editor.hpp"

#include <gtest/gtest.h>

namespace quorvel::tui {
namespace {

// Types `text` into an editor holding `initial` with the cursor at `cursor`, then applies
// `keys`; returns the text with "|" at the cursor.
std::string edit(std::string_view initial, std::size_t cursor, const std::vector<KeyEvent>& keys) {
  LineEditor editor(initial);
  // The constructor leaves the cursor at the end, so it is walked back. A requested position at or
  // beyond the length moves nothing.
  for (std::size_t i = editor.cursor(); i > cursor; --i) {
    editor.apply(key(Key::kLeft));
  }
  for (const KeyEvent& k : keys) {
    editor.apply(k);
  }
  std::u32string shown = editor.code_points();
  shown.insert(editor.cursor(), 1, U'|');
  std::string out;
  for (char32_t c : shown) {
    // A non-ASCII code point is drawn as é, so a U+009B that got into the line would show up and
    // fail its row.
    out += c < 0x80 ? std::string(1, static_cast<char>(c)) : "\u00e9";
  }
  return out;
}

TEST(LineEditor, Bindings) {
  struct Case {
    std::string_view name;
    std::string_view initial;
    std::size_t cursor;
    // Applied in order to one editor. With "ab" and cursor 1, two Lefts give 0 and 0, then three
    // Rights give 1, 2 and 2, which shows that both ends hold.
    std::vector<KeyEvent> keys;
    std::string_view expected;
  } cases[] = {
      {"insert", "ac", 1, {char_key(U'b')}, "ab|c"},
      {"insert a non-ASCII character", "", 0, {char_key(U'\u00e9'), char_key(U'x')}, "\u00e9x|"},
      {"control characters are not inserted",
       "a",
       1,
       {char_key(U'\x1b'), char_key(U'\u009b')},
       "a|"},
      {"backspace", "abc", 2, {key(Key::kBackspace)}, "a|c"},
      {"backspace at the start", "abc", 0, {key(Key::kBackspace)}, "|abc"},
      {"ctrl+h", "abc", 3, {char_key(U'h', kControl)}, "ab|"},
      {"delete", "abc", 1, {key(Key::kDelete)}, "a|c"},
      {"delete at the end", "abc", 3, {key(Key::kDelete)}, "abc|"},
      {"left and right stop at the ends",
       "ab",
       1,
       {key(Key::kLeft), key(Key::kLeft), key(Key::kRight), key(Key::kRight), key(Key::kRight)},
       "ab|"},
      {"home and end",
       "abc",
       1,
       {key(Key::kHome), char_key(U'>'), key(Key::kEnd), char_key(U'<')},
       ">abc<|"},
      {"ctrl+a and ctrl+e", "abc", 1, {char_key(U'a', kControl), char_key(U'e', kControl)}, "abc|"},
      {"ctrl+a", "abc", 2, {char_key(U'a', kControl)}, "|abc"},
      {"ctrl+k", "show ports", 4, {char_key(U'k', kControl)}, "show|"},
      {"ctrl+u", "show ports", 5, {char_key(U'u', kControl)}, "|ports"},
      {"ctrl+w", "midi monitor  on", 14, {char_key(U'w', kControl)}, "midi |on"},
      {"ctrl+w over punctuation", "a.b-c", 5, {char_key(U'w', kControl)}, "a.b-|"},
      {"alt+b",
       "midi monitor on",
       15,
       {char_key(U'b', kAlt), char_key(U'b', kAlt)},
       "midi |monitor on"},
      {"alt+f",
       "midi monitor on",
       0,
       {char_key(U'f', kAlt), char_key(U'f', kAlt)},
       "midi monitor| on"},
      {"alt+backspace", "midi monitor", 12, {key(Key::kBackspace, kAlt)}, "midi |"},
      {"alt+d", "midi monitor on", 4, {char_key(U'd', kAlt)}, "midi| on"},
      {"ctrl+left", "midi monitor", 12, {key(Key::kLeft, kControl)}, "midi |monitor"},
      {"unbound keys change nothing", "ab", 1, {char_key(U'z', kControl), key(Key::kTab)}, "a|b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(edit(c.initial, c.cursor, c.keys), c.expected);
  }
}

TEST(LineEditor, TextIsUtf8AndTheCursorCountsCharacters) {
  LineEditor editor("caf\u00e9");
  // The é takes two bytes in UTF-8, so the text is five bytes long while the cursor stands at 4.
  // One Backspace then removes both bytes.
  EXPECT_EQ(editor.cursor(), 4U);
  editor.apply(key(Key::kBackspace));
  EXPECT_EQ(editor.text(), "caf");
  // Page Up has no binding and reaches the default branch.
  EXPECT_FALSE(editor.apply(key(Key::kPageUp)));
}

}  // namespace
}  // namespace quorvel::tui
