/*
 * Edits one line held as code points, with cursor_ as an index between characters. apply() turns a
 * key into a cursor move or an edit, and the word keys share two scanners, one for each direction.
 * After every call cursor_ lies between 0 and text_.size(), which the erase and insert calls need,
 * since a start position beyond the end throws.
 */
#include "tui_toolkit/line_editor.hpp"

#include "base/text.hpp"

namespace quorvel::tui {
namespace {

// A word is a run of letters, digits and anything else that is not white space or
// ASCII punctuation, as in most shells.
bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
           c == U'_';
  }
  // Beyond ASCII everything but white space counts, so an é joins a word and so does a long dash.
  return !is_unicode_whitespace(c);
}

}  // namespace

LineEditor::LineEditor(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    text_.push_back(next_code_point(text, pos));
  }
  cursor_ = text_.size();
}

std::string LineEditor::text() const {
  std::string out;
  for (const char32_t c : text_) {
    append_utf8(out, c);
  }
  return out;
}

void LineEditor::insert(char32_t c) {
  text_.insert(cursor_, 1, c);
  ++cursor_;
}

// Skips separators first, then the word itself. In "midi monitor  on" from 14 it steps over two
// spaces to 12 and then to 5, the m of monitor. Testing from > 0 first keeps from - 1 from
// wrapping at the start.
std::size_t LineEditor::word_start_before(std::size_t from) const {
  while (from > 0 && !is_word_char(text_[from - 1])) {
    --from;
  }
  while (from > 0 && is_word_char(text_[from - 1])) {
    --from;
  }
  return from;
}

// Stops at the end of a word, not at the start of the next: from 4 in "midi monitor on" it returns
// 12, so Alt+D takes the space along with the word.
std::size_t LineEditor::word_end_after(std::size_t from) const {
  while (from < text_.size() && !is_word_char(text_[from])) {
    ++from;
  }
  while (from < text_.size() && is_word_char(text_[from])) {
    ++from;
  }
  return from;
}

// True means the key is bound, even when nothing moved, as for Backspace at the start.
bool LineEditor::apply(const KeyEvent& event) {
  const bool control = (event.modifiers & kControl) != 0;
  const bool alt = (event.modifiers & kAlt) != 0;
  switch (event.key) {
    case Key::kChar:
      if (!control && !alt) {
        if (event.character < 0x20 || (event.character >= 0x7F && event.character <= 0x9F)) {
          return false;  // control characters never enter the line
        }
        insert(event.character);
        return true;
      }
      if (control && !alt) {
        switch (event.character) {
          case U'a':
            cursor_ = 0;
            return true;
          case U'e':
            cursor_ = text_.size();
            return true;
          case U'b':
            cursor_ = cursor_ > 0 ? cursor_ - 1 : 0;
            return true;
          case U'f':
            cursor_ = cursor_ < text_.size() ? cursor_ + 1 : cursor_;
            return true;
          case U'h':
            // Passing no modifiers makes this delete one character; the alt branch below would
            // take a word.
            return apply(key(Key::kBackspace));
          case U'k':
            text_.erase(cursor_);
            return true;
          case U'u':
            text_.erase(0, cursor_);
            cursor_ = 0;
            return true;
          case U'w': {
            const std::size_t start = word_start_before(cursor_);
            // The erase comes before the cursor moves because its length is measured from the old
            // cursor.
            text_.erase(start, cursor_ - start);
            cursor_ = start;
            return true;
          }
          default:
            return false;
        }
      }
      if (alt && !control) {
        switch (event.character) {
          case U'b':
            cursor_ = word_start_before(cursor_);
            return true;
          case U'f':
            cursor_ = word_end_after(cursor_);
            return true;
          case U'd':
            text_.erase(cursor_, word_end_after(cursor_) - cursor_);
            return true;
          default:
            return false;
        }
      }
      return false;
    case Key::kBackspace:
      if (alt) {
        const std::size_t start = word_start_before(cursor_);
        text_.erase(start, cursor_ - start);
        cursor_ = start;
      } else if (cursor_ > 0) {
        text_.erase(--cursor_, 1);
      }
      return true;
    case Key::kDelete:
      if (cursor_ < text_.size()) {
        text_.erase(cursor_, 1);
      }
      return true;
    case Key::kLeft:
      cursor_ = control || alt ? word_start_before(cursor_) : (cursor_ > 0 ? cursor_ - 1 : 0);
      return true;
    case Key::kRight:
      cursor_ = control || alt ? word_end_after(cursor_)
                               : (cursor_ < text_.size() ? cursor_ + 1 : cursor_);
      return true;
    case Key::kHome:
      cursor_ = 0;
      return true;
    case Key::kEnd:
      cursor_ = text_.size();
      return true;
    // Enter, Tab and Escape end up here, so the caller learns that they are still unhandled.
    default:
      return false;
  }
}

}  // namespace quorvel::tui
