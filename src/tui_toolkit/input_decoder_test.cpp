/*
 * Checks the decoder from outside, as bytes in and events out, with events compared by value. The
 * table test runs each row through decode(), which builds a new decoder and flushes it, so no row
 * depends on the one before. The other tests call feed() themselves, because they are about the
 * state kept between calls.
 */
#include "tui_toolkit/input_decoder.hpp"

#include <gtest/gtest.h>

namespace quorvel::tui {

// GoogleTest calls this to print an event when a comparison fails. Argument-dependent lookup finds
// it through the variant's member types, so it has to stay in their namespace and outside the
// unnamed one.
void PrintTo(const InputEvent& event, std::ostream* os) {
  if (const auto* k = std::get_if<KeyEvent>(&event)) {
    *os << "Key{" << static_cast<int>(k->key) << ", U+" << std::hex
        << static_cast<unsigned>(k->character) << std::dec << ", F" << int{k->function_number}
        << ", mods " << int{k->modifiers} << "}";
  } else if (const auto* m = std::get_if<MouseEvent>(&event)) {
    *os << "Mouse{action " << static_cast<int>(m->action) << ", button "
        << static_cast<int>(m->button) << ", " << m->column << "," << m->row << ", mods "
        << int{m->modifiers} << "}";
  } else {
    *os << "Focus{" << std::get<FocusEvent>(event).gained << "}";
  }
}

namespace {

std::vector<InputEvent> decode(std::string_view bytes) {
  InputDecoder decoder;
  std::vector<InputEvent> events;
  decoder.feed(bytes, events);
  decoder.flush(events);
  return events;
}

// Column and row are 0-based here while the reports count from 1: ESC [<0;10;5M is expected as
// column 9, row 4.
MouseEvent mouse(MouseAction action, MouseButton button, int column, int row,
                 std::uint8_t modifiers = 0) {
  return {action, button, column, row, modifiers};
}

// A key's modifier parameter is 1 plus the KeyModifier bits, so 5 is Control and 3 is Alt. In a
// mouse button code 16 is Control, 32 is motion and 64 is the wheel, so 18 is the right button (2)
// with Control. urxvt adds 32 to the button code, making wheel up 96, and X10 adds 32 to all three
// bytes, so space, ! and " mean button 0, column 1, row 2.
TEST(InputDecoder, DecodesEachKindOfInput) {
  struct Case {
    // A hex escape takes in every hex digit after it, so rows with a letter such as b or f right
    // after \x1b split the literal in two.
    std::string_view bytes;
    std::vector<InputEvent> events;
  } cases[] = {
      // Text and control keys
      {"a\xc3\xa9\xf0\x9f\x8e\xb9", {char_key(U'a'), char_key(U'\u00e9'), char_key(U'\U0001F3B9')}},
      {"\r\n\t\x7f\x08",
       {key(Key::kEnter), key(Key::kEnter), key(Key::kTab), key(Key::kBackspace),
        key(Key::kBackspace)}},
      {"\x03\x04\x01\x17",
       {char_key(U'c', kControl), char_key(U'd', kControl), char_key(U'a', kControl),
        char_key(U'w', kControl)}},
      {"\x1b", {key(Key::kEscape)}},
      {"\x1b\x1b", {key(Key::kEscape), key(Key::kEscape)}},
      // Alt is an ESC prefix; Ctrl+Alt+C is not plain Ctrl+C
      {"\x1b"
       "b\x1b"
       "f",
       {char_key(U'b', kAlt), char_key(U'f', kAlt)}},
      {"\x1b\x03", {char_key(U'c', kAlt | kControl)}},
      {"\x1b\x7f", {key(Key::kBackspace, kAlt)}},
      // CSI and SS3 keys
      {"\x1b[A\x1b[B\x1b[C\x1b[D",
       {key(Key::kUp), key(Key::kDown), key(Key::kRight), key(Key::kLeft)}},
      {"\x1bOA\x1bOH\x1bOF\x1bOP",
       {key(Key::kUp), key(Key::kHome), key(Key::kEnd), KeyEvent{Key::kFunction, 0, 1, 0}}},
      {"\x1b[5~\x1b[6~", {key(Key::kPageUp), key(Key::kPageDown)}},
      {"\x1b[1~\x1b[4~\x1b[7~\x1b[8~\x1b[H\x1b[F",
       {key(Key::kHome), key(Key::kEnd), key(Key::kHome), key(Key::kEnd), key(Key::kHome),
        key(Key::kEnd)}},
      {"\x1b[2~\x1b[3~", {key(Key::kInsert), key(Key::kDelete)}},
      {"\x1b[1;5C\x1b[1;3D\x1b[5;2~",
       {key(Key::kRight, kControl), key(Key::kLeft, kAlt), key(Key::kPageUp, kShift)}},
      {"\x1b[15~\x1b[24~", {KeyEvent{Key::kFunction, 0, 5, 0}, KeyEvent{Key::kFunction, 0, 12, 0}}},
      {"\x1b[Z", {key(Key::kBackTab, kShift)}},
      {"\x1b[I\x1b[O", {FocusEvent{true}, FocusEvent{false}}},
      // SGR mouse: press, release, drag, motion, wheel, modifiers
      {"\x1b[<0;10;5M\x1b[<0;10;5m",
       {mouse(MouseAction::kPress, MouseButton::kLeft, 9, 4),
        mouse(MouseAction::kRelease, MouseButton::kLeft, 9, 4)}},
      {"\x1b[<32;3;4M\x1b[<35;3;4M",
       {mouse(MouseAction::kDrag, MouseButton::kLeft, 2, 3),
        mouse(MouseAction::kMove, MouseButton::kNone, 2, 3)}},
      {"\x1b[<64;1;1M\x1b[<65;1;1M",
       {mouse(MouseAction::kWheelUp, MouseButton::kNone, 0, 0),
        mouse(MouseAction::kWheelDown, MouseButton::kNone, 0, 0)}},
      {"\x1b[<18;300;200M", {mouse(MouseAction::kPress, MouseButton::kRight, 299, 199, kControl)}},
      // urxvt and X10 mouse
      {"\x1b[96;7;8M", {mouse(MouseAction::kWheelUp, MouseButton::kNone, 6, 7)}},
      {"\x1b[M !\"", {mouse(MouseAction::kPress, MouseButton::kLeft, 0, 1)}},
      // Unknown or broken sequences are dropped whole; what follows still decodes
      {"\x1b[?1;2cx", {char_key(U'x')}},
      {"\x1b[99~y", {char_key(U'y')}},
      {"\x1b[<1;2\x03", {char_key(U'c', kControl)}},
      {"\x1b[12\xc3\xa9", {char_key(U'\u00e9')}},
      {"\xff"
       "a",
       {char_key(U'\ufffd'), char_key(U'a')}},
      // Cut off at the end: flushed as it stands
      {"\x1b[", {char_key(U'[', kAlt)}},
      {"\x1b[1;5", {}},
      {"\xe2\x82", {char_key(U'\ufffd')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(decode(c.bytes), c.events);
  }
}

TEST(InputDecoder, SequencesMayArriveInAnyPieces) {
  const std::string bytes = "\x1b[5~\x1b[<65;12;3M\xe2\x86\x91\x1bOB";
  const std::vector<InputEvent> whole = decode(bytes);
  // Without this count the comparison below would also pass if both ways of feeding lost the same
  // event.
  ASSERT_EQ(whole.size(), 4U);
  InputDecoder decoder;
  std::vector<InputEvent> events;
  for (const char byte : bytes) {
    decoder.feed(std::string_view(&byte, 1), events);
  }
  // No flush has run here, so the last byte of each sequence alone must complete it.
  EXPECT_FALSE(decoder.has_pending());
  EXPECT_EQ(events, whole);
}

TEST(InputDecoder, ALoneEscapeWaitsForTheTerminalToGoQuiet) {
  InputDecoder decoder;
  std::vector<InputEvent> events;
  decoder.feed("\x1b", events);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(decoder.has_pending());
  decoder.feed("[6~", events);
  EXPECT_EQ(events, std::vector<InputEvent>{key(Key::kPageDown)}) << "it was Page Down after all";
}

TEST(InputDecoder, AnEndlessSequenceIsNotHeldForEver) {
  InputDecoder decoder;
  std::vector<InputEvent> events;
  decoder.feed("\x1b[" + std::string(10000, '1'), events);
  decoder.feed("~z", events);  // "~" ends the overlong sequence
  // If the decoder went back to plain text at its size bound, the digits left over would appear as
  // characters before the z.
  EXPECT_EQ(events, std::vector<InputEvent>{char_key(U'z')});
  EXPECT_FALSE(decoder.has_pending());
}

}  // namespace
}  // namespace quorvel::tui
