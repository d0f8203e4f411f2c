#pragma once
// Terminal input as events: key presses and mouse reports. Terminals report key presses
// only, so every KeyEvent is a press.

#include <cstdint>
#include <variant>

namespace quorvel::tui {

enum class Key : std::uint8_t {
  kChar,  // a character, in KeyEvent::character
  kEnter,
  kTab,
  kBackTab,
  kBackspace,
  kEscape,
  kInsert,
  kDelete,
  kLeft,
  kRight,
  kUp,
  kDown,
  kHome,
  kEnd,
  kPageUp,
  kPageDown,
  kFunction,  // F1 to F12, the number in KeyEvent::function_number
};

// Modifier bits of a key or mouse event.
enum KeyModifier : std::uint8_t {
  kShift = 1U << 0U,
  kAlt = 1U << 1U,
  kControl = 1U << 2U,
};

struct KeyEvent {
  Key key = Key::kChar;
  char32_t character = 0;  // for kChar: the character (lower case for Ctrl+letter)
  std::uint8_t function_number = 0;
  std::uint8_t modifiers = 0;

  bool operator==(const KeyEvent&) const = default;
};

enum class MouseAction : std::uint8_t {
  kPress,
  kRelease,
  kDrag,
  kMove,
  kWheelUp,
  kWheelDown,
  kWheelLeft,
  kWheelRight,
};

enum class MouseButton : std::uint8_t { kLeft, kMiddle, kRight, kNone };

struct MouseEvent {
  MouseAction action = MouseAction::kPress;
  MouseButton button = MouseButton::kNone;
  int column = 0;  // 0-based
  int row = 0;     // 0-based
  std::uint8_t modifiers = 0;

  bool operator==(const MouseEvent&) const = default;
};

// The terminal window gained or lost focus.
struct FocusEvent {
  bool gained = false;

  bool operator==(const FocusEvent&) const = default;
};

using InputEvent = std::variant<KeyEvent, MouseEvent, FocusEvent>;

// Shorthands for tests and key tables.
constexpr KeyEvent key(Key k, std::uint8_t modifiers = 0) { return {k, 0, 0, modifiers}; }
constexpr KeyEvent char_key(char32_t c, std::uint8_t modifiers = 0) {
  return {Key::kChar, c, 0, modifiers};
}

}  // namespace quorvel::tui
