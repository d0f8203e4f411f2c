#include "tui_toolkit/input_decoder.hpp"

#include <cstdint>
#include <optional>

#include "base/text.hpp"

namespace quorvel::tui {
namespace {

constexpr char kEsc = '\x1b';
// Longest escape sequence kept while waiting for its end; a longer one is dropped.
constexpr std::size_t kMaxSequence = 64;
// Numbers in sequences saturate here (no terminal has more rows or columns).
constexpr unsigned kMaxNumber = 100000;

// One step of decoding: how many bytes were used (0: wait for more) and the event
// they make, if any.
struct Step {
  std::size_t consumed = 0;
  std::optional<InputEvent> event;
  bool overlong = false;  // a CSI sequence past the bound: the rest of it is discarded
};

constexpr Step wait_for_more() { return {}; }
Step dropped(std::size_t consumed) { return {consumed, std::nullopt}; }
Step made(std::size_t consumed, InputEvent event) { return {consumed, event}; }
Step overlong(std::size_t consumed) { return {consumed, std::nullopt, true}; }

unsigned char byte_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// The parameters of a CSI sequence: decimal numbers separated by ";" (an empty one is
// 0; a ":" sub-parameter is skipped).
std::vector<unsigned> parse_parameters(std::string_view text) {
  std::vector<unsigned> numbers;
  unsigned value = 0;
  bool in_sub_parameter = false;
  for (const char c : text) {
    if (c == ';') {
      numbers.push_back(value);
      value = 0;
      in_sub_parameter = false;
    } else if (c == ':') {
      in_sub_parameter = true;
    } else if (c >= '0' && c <= '9' && !in_sub_parameter) {
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > kMaxNumber) {
        value = kMaxNumber;
      }
    }
  }
  numbers.push_back(value);
  return numbers;
}

// The xterm modifier parameter: 1 + (Shift 1, Alt 2, Control 4).
std::uint8_t modifiers_from_parameter(unsigned parameter) {
  if (parameter < 2) {
    return 0;
  }
  return static_cast<std::uint8_t>((parameter - 1) & (kShift | kAlt | kControl));
}

// A mouse report's button byte (without the X10 offset of 32), 1-based position.
MouseEvent mouse_event(unsigned code, unsigned column, unsigned row, bool released) {
  MouseEvent event;
  event.column = column > 0 ? static_cast<int>(column - 1) : 0;
  event.row = row > 0 ? static_cast<int>(row - 1) : 0;
  if ((code & 4U) != 0) {
    event.modifiers |= kShift;
  }
  if ((code & 8U) != 0) {
    event.modifiers |= kAlt;
  }
  if ((code & 16U) != 0) {
    event.modifiers |= kControl;
  }
  const unsigned low = code & 3U;
  if ((code & 64U) != 0) {
    constexpr MouseAction kWheel[] = {MouseAction::kWheelUp, MouseAction::kWheelDown,
                                      MouseAction::kWheelLeft, MouseAction::kWheelRight};
    event.action = kWheel[low];
    return event;
  }
  const auto button = static_cast<MouseButton>(low);  // 3 is "none"
  if ((code & 32U) != 0) {
    event.action = low == 3 ? MouseAction::kMove : MouseAction::kDrag;
    event.button = button;
  } else if (released || low == 3) {
    event.action = MouseAction::kRelease;
    event.button = released ? button : MouseButton::kNone;
  } else {
    event.action = MouseAction::kPress;
    event.button = button;
  }
  return event;
}

std::optional<InputEvent> key_for_tilde(const std::vector<unsigned>& parameters) {
  const std::uint8_t modifiers =
      modifiers_from_parameter(parameters.size() > 1 ? parameters[1] : 0);
  const auto function = [&](unsigned n) -> InputEvent {
    return KeyEvent{Key::kFunction, 0, static_cast<std::uint8_t>(n), modifiers};
  };
  switch (parameters[0]) {
    case 1:
    case 7:
      return key(Key::kHome, modifiers);
    case 2:
      return key(Key::kInsert, modifiers);
    case 3:
      return key(Key::kDelete, modifiers);
    case 4:
    case 8:
      return key(Key::kEnd, modifiers);
    case 5:
      return key(Key::kPageUp, modifiers);
    case 6:
      return key(Key::kPageDown, modifiers);
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return function(parameters[0] - 10);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return function(parameters[0] - 11);
    case 23:
    case 24:
      return function(parameters[0] - 12);
    default:
      return std::nullopt;
  }
}

// The key a final letter names in both CSI ("ESC [ 1;5A") and SS3 ("ESC O A") form.
std::optional<InputEvent> key_for_letter(char final, std::uint8_t modifiers) {
  switch (final) {
    case 'A':
      return key(Key::kUp, modifiers);
    case 'B':
      return key(Key::kDown, modifiers);
    case 'C':
      return key(Key::kRight, modifiers);
    case 'D':
      return key(Key::kLeft, modifiers);
    case 'H':
      return key(Key::kHome, modifiers);
    case 'F':
      return key(Key::kEnd, modifiers);
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      return KeyEvent{Key::kFunction, 0, static_cast<std::uint8_t>(final - 'P' + 1), modifiers};
    case 'Z':
      return key(Key::kBackTab, static_cast<std::uint8_t>(modifiers | kShift));
    default:
      return std::nullopt;
  }
}

// "ESC [ < b ; x ; y M" (press, motion) or "... m" (release).
Step decode_sgr_mouse(std::string_view s) {
  for (std::size_t i = 3; i < s.size(); ++i) {
    const char c = s[i];
    if (c == 'M' || c == 'm') {
      const auto p = parse_parameters(s.substr(3, i - 3));
      if (p.size() != 3) {
        return dropped(i + 1);
      }
      return made(i + 1, mouse_event(p[0], p[1], p[2], c == 'm'));
    }
    if (!((c >= '0' && c <= '9') || c == ';')) {
      return dropped(i);  // not a mouse report after all; what follows is read anew
    }
    if (i + 1 >= kMaxSequence) {
      return overlong(i + 1);
    }
  }
  return wait_for_more();
}

// "ESC [ M" and three bytes: button, column and row, each plus 32.
Step decode_x10_mouse(std::string_view s) {
  if (s.size() < 6) {
    return wait_for_more();
  }
  const unsigned code = byte_at(s, 3) >= 32 ? byte_at(s, 3) - 32U : 0U;
  const unsigned column = byte_at(s, 4) >= 32 ? byte_at(s, 4) - 32U : 0U;
  const unsigned row = byte_at(s, 5) >= 32 ? byte_at(s, 5) - 32U : 0U;
  return made(6, mouse_event(code, column, row, false));
}

Step decode_csi(std::string_view s) {
  if (s.size() < 3) {
    return wait_for_more();
  }
  if (s[2] == '<') {
    return decode_sgr_mouse(s);
  }
  if (s[2] == 'M') {
    return decode_x10_mouse(s);
  }
  // Parameter and intermediate bytes (0x20-0x3F), then one final byte (0x40-0x7E).
  std::size_t i = 2;
  while (i < s.size() && byte_at(s, i) >= 0x20 && byte_at(s, i) <= 0x3F) {
    if (i + 1 >= kMaxSequence) {
      return overlong(i + 1);
    }
    ++i;
  }
  if (i == s.size()) {
    return wait_for_more();
  }
  const unsigned char final = byte_at(s, i);
  if (final < 0x40 || final > 0x7E) {
    return dropped(i);  // broken off by a control or non-ASCII byte, read anew
  }
  const std::string_view parameter_text = s.substr(2, i - 2);
  const std::size_t consumed = i + 1;
  if (parameter_text.find_first_not_of("0123456789;:") != std::string_view::npos) {
    return dropped(consumed);  // private or intermediate forms: nothing we use
  }
  const auto parameters = parse_parameters(parameter_text);
  std::optional<InputEvent> event;
  switch (final) {
    case '~':
      event = key_for_tilde(parameters);
      break;
    case 'I':
      event = FocusEvent{true};
      break;
    case 'O':
      event = FocusEvent{false};
      break;
    case 'M':  // urxvt mouse: "ESC [ b ; x ; y M", b with the X10 offset
      if (parameters.size() == 3) {
        event = mouse_event(parameters[0] >= 32 ? parameters[0] - 32 : 0, parameters[1],
                            parameters[2], false);
      }
      break;
    default:
      event = key_for_letter(static_cast<char>(final),
                             modifiers_from_parameter(parameters.size() > 1 ? parameters[1] : 0));
      break;
  }
  return {consumed, event};
}

// One key that is not an escape sequence: a control byte or a UTF-8 character.
Step decode_plain(std::string_view s) {
  const unsigned char b = byte_at(s, 0);
  switch (b) {
    case '\r':
    case '\n':
      return made(1, key(Key::kEnter));
    case '\t':
      return made(1, key(Key::kTab));
    case 0x7F:
    case 0x08:
      return made(1, key(Key::kBackspace));
    case 0x00:
      return made(1, char_key(U' ', kControl));
    default:
      break;
  }
  if (b >= 0x01 && b <= 0x1A) {
    return made(1, char_key(U'a' + (b - 1U), kControl));
  }
  if (b >= 0x1C && b <= 0x1F) {
    return made(1, char_key(U'4' + (b - 0x1CU), kControl));
  }
  if (b < 0x80) {
    return made(1, char_key(b));
  }
  // A UTF-8 character; wait when its lead byte announces more than has arrived.
  const std::size_t expected = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (s.size() < expected) {
    bool continuing = true;
    for (std::size_t i = 1; i < s.size(); ++i) {
      continuing = continuing && (byte_at(s, i) & 0xC0U) == 0x80U;
    }
    if (continuing) {
      return wait_for_more();
    }
  }
  std::size_t pos = 0;
  const char32_t c = next_code_point(s, pos);
  return made(pos, char_key(c));
}

Step decode_one(std::string_view s) {
  if (s[0] != kEsc) {
    return decode_plain(s);
  }
  if (s.size() < 2) {
    return wait_for_more();
  }
  switch (s[1]) {
    case '[':
      return decode_csi(s);
    case 'O': {
      if (s.size() < 3) {
        return wait_for_more();
      }
      return {3, key_for_letter(s[2], 0)};
    }
    case kEsc:
      return made(1, key(Key::kEscape));
    default:
      break;
  }
  // Alt: ESC before an ordinary key.
  const Step rest = decode_plain(s.substr(1));
  if (rest.consumed == 0) {
    return wait_for_more();
  }
  Step step{rest.consumed + 1, rest.event};
  if (step.event) {
    if (auto* k = std::get_if<KeyEvent>(&*step.event)) {
      k->modifiers |= kAlt;
    }
  }
  return step;
}

}  // namespace

void InputDecoder::feed(std::string_view bytes, std::vector<InputEvent>& out) {
  pending_.append(bytes);
  std::size_t start = 0;
  while (start < pending_.size()) {
    if (discarding_) {
      // The rest of an overlong sequence: its parameter bytes, then its final byte.
      const auto b = static_cast<unsigned char>(pending_[start]);
      if (b >= 0x20 && b <= 0x3F) {
        ++start;
        continue;
      }
      discarding_ = false;
      if (b >= 0x40 && b <= 0x7E) {
        ++start;
      }
      continue;
    }
    const Step step = decode_one(std::string_view(pending_).substr(start));
    if (step.consumed == 0) {
      break;
    }
    if (step.event) {
      out.push_back(*step.event);
    }
    discarding_ = step.overlong;
    start += step.consumed;
  }
  pending_.erase(0, start);
}

void InputDecoder::flush(std::vector<InputEvent>& out) {
  discarding_ = false;
  if (pending_.empty()) {
    return;
  }
  if (pending_[0] != kEsc) {
    out.push_back(char_key(U'\uFFFD'));  // a UTF-8 character cut short
  } else if (pending_.size() == 1) {
    out.push_back(key(Key::kEscape));
  } else if (pending_.size() == 2) {
    std::size_t pos = 1;
    out.push_back(char_key(next_code_point(pending_, pos), kAlt));
  }
  pending_.clear();
}

}  // namespace quorvel::tui
