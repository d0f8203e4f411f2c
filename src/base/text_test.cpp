/*
 * Pins the text helpers down with tables and single checks, mostly on input where bytes and
 * characters diverge: multi-byte letters, emoji, truncated or over-long sequences, surrogates.
 * Each table runs through one loop that traces the row's input or name into a failure. Several
 * expectations rest on the same rule, that an ill-formed stretch is one character, so a change to
 * the decoder can show up in counting, cutting, trimming and case mapping together.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(TextCasing, FullUnicodeMappings) {
  struct Case {
    std::string_view input;
    std::string_view lower;
    std::string_view upper;
  } cases[] = {
      {"MIDI_Sync", "midi_sync", "MIDI_SYNC"},
      // Capital sigma at a word's end becomes the final sigma, inside a word the medial.
      {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},
      {"ΣΑΣ ΣΑ", "σας σα", "ΣΑΣ ΣΑ"},
      {"straße", "straße", "STRASSE"},
      // Turkish dotted capital I: "i" plus a combining dot, not a Turkish-locale "i".
      {"İ", "i\u0307", "İ"},
      {"ﬁ", "ﬁ", "FI"},
      {"🎹 Keys", "🎹 keys", "🎹 KEYS"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(to_lower(c.input), c.lower);
    EXPECT_EQ(to_upper(c.input), c.upper);
  }
}

TEST(TextPrintableLine, EveryControlAndBadByteBecomesOneReplacementCharacter) {
  const std::string r = "\uFFFD";
  // The input and shown fields own their bytes, and the NUL row passes an explicit length of 6,
  // since a plain literal would end at the embedded zero.
  struct Case {
    std::string_view what;
    std::string input;
    std::string shown;
  } cases[] = {
      {"plain text and emoji stay", "keys 🎹 naïve", "keys 🎹 naïve"},
      {"line breaks", "a\nb\rc", "a" + r + "b" + r + "c"},
      {"an SGR sequence loses its ESC", "\x1b[31mred", r + "[31mred"},
      {"NUL, tab, DEL", std::string("a\0b\tc\x7F", 6), "a" + r + "b" + r + "c" + r},
      {"C1 CSI and NEL", "a\u009B2Jb\u0085", "a" + r + "2Jb" + r},
      {"line and paragraph separators", "a\u2028b\u2029", "a" + r + "b" + r},
      {"bidirectional override and isolate", "\u202Eabc\u2066", r + "abc" + r},
      {"invalid UTF-8", "\xC3\x28\xFF", r + "(" + r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // In the last row C3 is replaced alone, because 28 cannot continue it and stays as "(", while
    // FF is replaced by itself.
    EXPECT_EQ(printable_line(c.input), c.shown);
  }
}

TEST(TextCasing, AsciiOnlyLeavesOtherLettersAlone) {
  EXPECT_EQ(to_lower_ascii("LOCAL Ünï"), "local Ünï");
}

TEST(TextWhitespace, TrimAndSplitUseUnicodeWhiteSpace) {
  const std::string nbsp_ideographic = "\u00A0\u3000 port \t\u2003";
  EXPECT_EQ(trim(nbsp_ideographic), "port");
  EXPECT_EQ(trim(" \r\n"), "");
  EXPECT_EQ(trim("a\u200Bb"), "a\u200Bb") << "zero-width space is not white space";
  EXPECT_EQ(trim("x\u3000\u3000"), "x");
  EXPECT_EQ(trim("x\xE3\x80"), "x\xE3\x80") << "a cut-off sequence is kept, not trimmed";
  // Only the space goes: the two stray 80 bytes decode one at a time, so stepping back to the
  // first finds a sequence that stops before the end.
  EXPECT_EQ(trim("\x80\x80 "), "\x80\x80");
  EXPECT_EQ(trim("\u3000"), "");
  const auto words = split_whitespace("  midi\u00A0monitor \t on\u2028");
  ASSERT_EQ(words.size(), 3U);
  EXPECT_EQ(words[0], "midi");
  EXPECT_EQ(words[1], "monitor");
  EXPECT_EQ(words[2], "on");
  EXPECT_TRUE(split_whitespace(" \t ").empty());
}

TEST(TextColumns, CountPadAndCutByCharacters) {
  // The ü takes two bytes, so six bytes count as five characters and padding to 8 adds three
  // spaces.
  EXPECT_EQ(char_count("Bühne"), 5U);
  EXPECT_EQ(pad_right("Bühne", 8), "Bühne   ");
  EXPECT_EQ(pad_left("ß", 3), "  ß");
  EXPECT_EQ(pad_right("longer than", 4), "longer than") << "never cut by padding";
  // Six characters here are ten bytes: two for Ω, four ASCII, four for the emoji.
  EXPECT_EQ(take_chars("Ωmega🎹x", 6), "Ωmega🎹");
  EXPECT_EQ(take_chars("ab", 10), "ab");
  EXPECT_EQ(take_chars("日本語", 0), "");
}

TEST(TextUtf8, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    std::string_view bytes;
    std::string_view decoded;
    bool valid;
    // clang-format off
  } cases[] = {
      {"plain", "plain", true},
      {"\xC3\xA9", "é", true},
      {"a\xFF" "b", "a\uFFFD" "b", false},
      {"\xE2\x82", "\uFFFD", false},                 // truncated three-byte form: one U+FFFD
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", false},  // surrogate: each byte replaced
      {"\xC0\xAF", "\uFFFD\uFFFD", false},            // over-long form
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", false},  // beyond U+10FFFF
      {"\xEF\xBF\xBD", "\uFFFD", true},               // a real U+FFFD is valid text
  };
  // clang-format on
  for (const auto& c : cases) {
    // The raw bytes may not be UTF-8, so a printable form goes into the trace.
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.decoded);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

TEST(TextUtf8, InvalidBytesCountAsOneCharacterAndAreNeverSplit) {
  EXPECT_EQ(char_count("a\xFF\xFE"), 3U);
  // E2 82 waits for a third byte that x cannot be, so both bytes form one character and are taken
  // together.
  EXPECT_EQ(take_chars("\xE2\x82x", 1), "\xE2\x82");
  EXPECT_EQ(to_lower("A\xFF"), "a\uFFFD");
}

TEST(ParseU32, DigitsWithOneOptionalPlus) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> value;
    // clang-format off
  } cases[] = {
      {"0", 0U},          {"5", 5U},          {"+7", 7U},        {"007", 7U},
      {"4294967295", 4294967295U},            {"4294967296", std::nullopt},
      {"-1", std::nullopt}, {"+", std::nullopt}, {"++1", std::nullopt}, {"", std::nullopt},
      {"1x", std::nullopt}, {" 1", std::nullopt}, {"+-1", std::nullopt}, {"٣", std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The Arabic-Indic digit in the last row is refused because its first byte lies outside "0" to
    // "9".
    EXPECT_EQ(parse_u32(c.text), c.value);
  }
}

}  // namespace
}  // namespace quorvel
