#pragma once
// Turns the bytes a terminal sends into input events: UTF-8 text, control keys,
// CSI and SS3 key sequences (arrows, Home/End, Page Up/Down, Insert/Delete, F1-F12, with
// their modifiers), Alt as an ESC prefix, focus reports, and mouse reports in the SGR,
// urxvt and X10 encodings, wheel included.
//
// Pure: bytes in, events out, so tests and the fuzzer feed it directly. Input may
// arrive in any pieces; an unfinished sequence waits for the next feed. A lone ESC is
// ambiguous until the terminal stays quiet, so the caller calls flush() after a short
// pause with nothing read: it becomes the Escape key. Sequences that mean nothing here
// are dropped whole. Never throws; a sequence is never held beyond a small bound.

#include <string>
#include <string_view>
#include <vector>

#include "tui_toolkit/input_event.hpp"

namespace quorvel::tui {

class InputDecoder {
 public:
  // Decodes what it can of the bytes seen so far and appends the events to `out`.
  void feed(std::string_view bytes, std::vector<InputEvent>& out);

  // The terminal stayed quiet: whatever is still waiting is decoded as it stands (a lone
  // ESC is the Escape key, ESC and one more byte is Alt with that key, an unfinished
  // longer sequence is dropped, a cut UTF-8 character is U+FFFD).
  void flush(std::vector<InputEvent>& out);

  // True when bytes wait for the rest of their sequence.
  bool has_pending() const { return !pending_.empty(); }

 private:
  std::string pending_;      // the start of a sequence still waiting for its end
  bool discarding_ = false;  // skipping the rest of an overlong sequence
};

}  // namespace quorvel::tui
