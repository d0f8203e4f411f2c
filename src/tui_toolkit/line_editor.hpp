#pragma once
// A one-line text editor with the usual terminal bindings:
//   characters insert at the cursor; Backspace / Ctrl+H and Delete remove one character;
//   Left / Ctrl+B and Right / Ctrl+F move by one, Home / Ctrl+A and End / Ctrl+E to the
//   ends, Alt+B / Ctrl+Left and Alt+F / Ctrl+Right by a word; Ctrl+K deletes to the end,
//   Ctrl+U to the start, Ctrl+W and Alt+Backspace the word before the cursor, Alt+D the
//   word after it.
// The text is kept as code points, so the cursor never lands inside a UTF-8 character.

#include <cstddef>
#include <string>
#include <string_view>

#include "tui_toolkit/input_event.hpp"

namespace quorvel::tui {

class LineEditor {
 public:
  LineEditor() = default;
  // Holds `text` with the cursor at its end.
  explicit LineEditor(std::string_view text);

  // Applies one key; false when the key has no binding here (nothing changed).
  bool apply(const KeyEvent& event);

  std::string text() const;
  // The cursor as a count of code points from the start.
  std::size_t cursor() const { return cursor_; }
  const std::u32string& code_points() const { return text_; }

 private:
  void insert(char32_t c);
  std::size_t word_start_before(std::size_t from) const;
  std::size_t word_end_after(std::size_t from) const;

  std::u32string text_;
  std::size_t cursor_ = 0;
};

}  // namespace quorvel::tui
