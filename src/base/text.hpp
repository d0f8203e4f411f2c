#pragma once
// Text helpers over UTF-8 strings. "Character" means a Unicode code point: report
// columns count characters, not bytes and not display width. Bytes that are not valid
// UTF-8 count as one character each and are never split further.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t code_point);

// Decodes the code point at `pos` and advances `pos` past it. An ill-formed sequence
// yields U+FFFD and advances past its maximal subpart (at least one byte).
char32_t next_code_point(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view bytes);

// Replaces each ill-formed subsequence by U+FFFD; valid text comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// A character that a terminal or a text view acts on instead of showing it: the C0 and
// C1 controls and DEL (line breaks, tab, ESC), the line and paragraph separators, and
// the bidirectional embedding, override and isolate controls (which reorder the rest
// of a line).
bool is_unshowable(char32_t code_point);

// Outside text made fit for one line of a report: each ill-formed subsequence and each
// unshowable character becomes U+FFFD, so the character count is that of the text.
std::string printable_line(std::string_view bytes);

// Removes Unicode white space at both ends.
std::string_view trim(std::string_view text);

// The pieces between runs of Unicode white space; none is empty.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Full Unicode case mapping (one character may become several: "ß" upper-cases to
// "SS"; a capital sigma at the end of a word lower-cases to the final "ς").
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

std::string to_lower_ascii(std::string_view text);

std::size_t char_count(std::string_view text);

// The first `max_chars` characters of `text` (all of it when shorter).
std::string_view take_chars(std::string_view text, std::size_t max_chars);

// `text` followed (pad_right) or preceded (pad_left) by spaces up to `width` characters.
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);

// An unsigned 32-bit decimal number: digits with one optional leading "+", 0 to
// 4294967295. Anything else (a sign "-", a lone "+", letters, a larger value) is nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace quorvel
