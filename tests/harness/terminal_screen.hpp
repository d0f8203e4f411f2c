#pragma once
// TerminalScreen: a small model of what a terminal shows, fed with a program's output.
// It knows what a full-screen program of this project writes: text, cursor moves (CUP),
// erase-display, SGR (colours are ignored), and the private modes it sets and resets
// (alternate screen, mouse reporting, cursor visibility). Each character takes one cell.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing_support {

class TerminalScreen {
 public:
  TerminalScreen(int columns, int rows);

  void feed(std::string_view bytes);

  // Row y (0-based) of the screen now shown, trailing blanks removed.
  std::string row(int y) const;
  // Whether private mode `number` (as in ESC "[?" number "h") is set; all start reset.
  bool mode(int number) const;
  bool alternate_screen() const { return mode(1049); }
  bool cursor_visible() const { return !hidden_cursor_; }

 private:
  using Grid = std::vector<std::vector<std::string>>;  // one UTF-8 character per cell
  Grid& shown() { return mode(1049) ? alternate_ : main_; }
  const Grid& shown() const { return mode(1049) ? alternate_ : main_; }
  Grid blank() const;
  void put(std::string character);
  void control_sequence(std::string_view parameters, char final);

  int columns_;
  int rows_;
  Grid main_;
  Grid alternate_;
  int x_ = 0;
  int y_ = 0;
  bool hidden_cursor_ = false;
  std::map<int, bool> modes_;
  std::string pending_;  // an unfinished escape sequence or UTF-8 character
};

}  // namespace quorvel::testing_support
