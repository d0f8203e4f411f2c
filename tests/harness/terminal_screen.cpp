/*
 * Plays a program's output into a grid of cells. feed cuts the bytes into characters, controls and
 * escape sequences, keeping an unfinished one for the next call; put and control_sequence change
 * the state. Mode 1049 alone selects the grid that writing, erasing and row work on, while both
 * grids share one cursor.
 */
#include "harness/terminal_screen.hpp"

#include <algorithm>

namespace quorvel::testing_support {
namespace {

// The result holds at least one number, which lets the caller read p[0] unchecked: empty
// parameters give {0}, "5;12" gives {5, 12}.
std::vector<int> numbers(std::string_view parameters) {
  std::vector<int> out{0};
  for (const char c : parameters) {
    if (c == ';') {
      out.push_back(0);
    } else if (c >= '0' && c <= '9') {
      out.back() = out.back() * 10 + (c - '0');
    }
  }
  return out;
}

std::size_t utf8_length(unsigned char lead) {
  return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

}  // namespace

TerminalScreen::TerminalScreen(int columns, int rows)
    : columns_(columns), rows_(rows), main_(blank()), alternate_(blank()) {}

TerminalScreen::Grid TerminalScreen::blank() const {
  return Grid(static_cast<std::size_t>(rows_),
              std::vector<std::string>(static_cast<std::size_t>(columns_), " "));
}

bool TerminalScreen::mode(int number) const {
  const auto it = modes_.find(number);
  return it != modes_.end() && it->second;
}

std::string TerminalScreen::row(int y) const {
  std::string text;
  for (const std::string& cell : shown().at(static_cast<std::size_t>(y))) {
    text += cell;
  }
  // On a blank row find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole text is
  // erased.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

void TerminalScreen::put(std::string character) {
  // Wrapping waits for the next character: in 80 columns the 80th leaves x_ at 80 on the same row,
  // and only the 81st moves down.
  if (x_ >= columns_) {  // auto-wrap at the right edge
    x_ = 0;
    y_ = std::min(y_ + 1, rows_ - 1);
  }
  shown()[static_cast<std::size_t>(y_)][static_cast<std::size_t>(x_)] = std::move(character);
  ++x_;
}

void TerminalScreen::control_sequence(std::string_view parameters, char final) {
  const bool is_private = !parameters.empty() && parameters.front() == '?';
  const std::vector<int> p = numbers(is_private ? parameters.substr(1) : parameters);
  switch (final) {
    case 'H':
    case 'f':
      // Parameters are row then column, counted from 1, with 0 or none meaning 1: "5;12" gives y_
      // 4 and x_ 11.
      y_ = std::clamp((p.size() > 0 && p[0] > 0 ? p[0] : 1) - 1, 0, rows_ - 1);
      x_ = std::clamp((p.size() > 1 && p[1] > 0 ? p[1] : 1) - 1, 0, columns_ - 1);
      return;
    case 'J':
      if (p[0] == 2) {
        shown() = blank();
      }
      return;
    case 'h':
    case 'l':
      if (is_private) {
        for (const int number : p) {
          // main_ is left alone, so its text shows again once 1049 is reset.
          if (number == 1049 && final == 'h') {
            alternate_ = blank();
          }
          if (number == 25) {
            hidden_cursor_ = final == 'l';
          } else {
            modes_[number] = final == 'h';
          }
        }
      }
      return;
    default:
      return;  // SGR and anything else: nothing to show
  }
}

void TerminalScreen::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::size_t i = 0;
  while (i < pending_.size()) {
    const auto c = static_cast<unsigned char>(pending_[i]);
    if (c == 0x1b) {
      if (i + 1 >= pending_.size()) {
        break;
      }
      if (pending_[i + 1] != '[') {
        i += 2;
        continue;
      }
      std::size_t end = i + 2;
      while (end < pending_.size() && !(pending_[end] >= 0x40 && pending_[end] <= 0x7e)) {
        ++end;
      }
      if (end >= pending_.size()) {
        break;
      }
      control_sequence(std::string_view(pending_).substr(i + 2, end - i - 2), pending_[end]);
      i = end + 1;
    } else if (c == '\r') {
      x_ = 0;
      ++i;
    } else if (c == '\n') {
      y_ = std::min(y_ + 1, rows_ - 1);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      ++i;  // other controls show nothing here
    } else {
      const std::size_t length = utf8_length(c);
      if (i + length > pending_.size()) {
        break;
      }
      put(pending_.substr(i, length));
      i += length;
    }
  }
  // Everything before i has been handled; a sequence split into ESC "[5" and ";12H" is scanned
  // again from its ESC when the rest arrives.
  pending_.erase(0, i);
}

}  // namespace quorvel::testing_support
