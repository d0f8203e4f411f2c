/*
 * Walks UTF-8 text one code point at a time, with next_code_point as the single decoder beneath
 * validation, repair, trimming, splitting, counting and cutting. Forward scans keep a byte
 * position that the decoder moves by at least one, which is what ends their loops. Since an
 * ill-formed stretch is consumed as one unit, take_chars and char_count agree on where a character
 * ends. Case mapping goes through ICU, on text repaired first. Functions returning string_view
 * hand back parts of the caller's storage.
 */
#include "base/text.hpp"

#include <unicode/locid.h>

#include <unicode/unistr.h>
#include <charconv>

namespace quorvel {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

unsigned char byte_at(std::string_view text, std::size_t pos) {
  return static_cast<unsigned char>(text[pos]);
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// Valid range of the second byte of a sequence led by `lead` (Unicode Table 3-7).
bool second_byte_ok(unsigned char lead, unsigned char second) {
  // The narrowed ranges shut out over-long forms (E0, F0), surrogates (ED) and values above
  // U+10FFFF (F4); for instance ED A0 80 would be U+D800.
  switch (lead) {
    case 0xE0:
      return second >= 0xA0 && second <= 0xBF;
    case 0xED:
      return second >= 0x80 && second <= 0x9F;
    case 0xF0:
      return second >= 0x90 && second <= 0xBF;
    case 0xF4:
      return second >= 0x80 && second <= 0x8F;
    default:
      return is_continuation(second);
  }
}

std::string case_map(std::string_view text, bool upper) {
  const std::string valid = is_valid_utf8(text) ? std::string(text) : decode_utf8_lossy(text);
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(valid);
  // The root locale: language-neutral full mappings, final sigma included.
  if (upper) {
    unicode.toUpper(icu::Locale::getRoot());
  } else {
    unicode.toLower(icu::Locale::getRoot());
  }
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The caller must ensure pos < text.size(), as the lead byte is read unchecked. The lead gives the
// length and top bits, and each continuation byte adds six more: C3 A9 starts with 0x03, then
// (0x03 << 6) | 0x29 gives U+00E9.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const unsigned char lead = byte_at(text, pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0FU;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07U;
  } else {
    // A stray continuation byte, C0, C1 or anything from F5 up cannot lead a sequence, so it is
    // consumed alone.
    ++pos;
    return kReplacement;
  }
  std::size_t consumed = 1;
  for (; consumed < length; ++consumed) {
    if (pos + consumed >= text.size()) {
      break;
    }
    const unsigned char next = byte_at(text, pos + consumed);
    const bool ok = consumed == 1 ? second_byte_ok(lead, next) : is_continuation(next);
    if (!ok) {
      break;
    }
    value = (value << 6U) | (next & 0x3FU);
  }
  // Only bytes accepted so far are skipped; the one that broke the sequence is decoded afresh as a
  // possible lead. E2 82 at the end of the text moves pos by 2 and yields one U+FFFD, whereas ED
  // A0 80 moves it by 1.
  pos += consumed;
  return consumed == length ? value : kReplacement;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    // The decoder returns U+FFFD both for an error and for a genuine U+FFFD, so the bytes consumed
    // tell them apart.
    if (next_code_point(bytes, pos) == kReplacement &&
        bytes.substr(start, pos - start) != "\xEF\xBF\xBD") {
      return false;
    }
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(bytes, pos);
    if (c == kReplacement) {
      append_utf8(out, kReplacement);
    } else {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}

bool is_unshowable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) ||  // C0, DEL, C1
         c == 0x2028 || c == 0x2029 ||            // line and paragraph separators
         (c >= 0x202A && c <= 0x202E) ||          // bidirectional embeddings, overrides
         (c >= 0x2066 && c <= 0x2069);            // bidirectional isolates
}

std::string printable_line(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(bytes, pos);
    if (c == kReplacement || is_unshowable(c)) {
      append_utf8(out, kReplacement);
    } else {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_whitespace(next_code_point(text, next))) {
      break;
    }
    begin = next;
  }
  // From the end backwards, so that trimming costs only the white space it removes.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(byte_at(text, start))) {
      --start;
    }
    std::size_t decoded_end = start;
    const char32_t last = next_code_point(text, decoded_end);
    // A sequence that does not end exactly here is ill-formed: not white space.
    if (decoded_end != end || !is_unicode_whitespace(last)) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  // npos means no piece is open, so a run of white space closes at most one piece and no empty
  // ones arise.
  std::size_t piece_start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (is_unicode_whitespace(next_code_point(text, pos))) {
      if (piece_start != std::string_view::npos) {
        pieces.push_back(text.substr(piece_start, start - piece_start));
        piece_start = std::string_view::npos;
      }
    } else if (piece_start == std::string_view::npos) {
      piece_start = start;
    }
  }
  if (piece_start != std::string_view::npos) {
    pieces.push_back(text.substr(piece_start));
  }
  return pieces;
}

std::string to_lower(std::string_view text) { return case_map(text, false); }

std::string to_upper(std::string_view text) { return case_map(text, true); }

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    next_code_point(text, pos);
  }
  return count;
}

std::string_view take_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < max_chars && pos < text.size(); ++taken) {
    next_code_point(text, pos);
  }
  return text.substr(0, pos);
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t count = char_count(text);
  // Compared first because the subtraction is unsigned and would wrap for text wider than width.
  if (count < width) {
    out.append(width - count, ' ');
  }
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  const std::size_t count = char_count(text);
  std::string out(count < width ? width - count : 0, ' ');
  out.append(text);
  return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  // Only one plus is dropped, so "++1" and "+-1" stop here.
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without an error, so "1x" is caught by the end
  // pointer; 4294967296 is caught by the error code.
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The caller supplies a valid code point, no surrogate and at most U+10FFFF, as the branches
// choose by size alone. U+FFFD takes the three-byte branch and gives EF BF BD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0U | (c >> 6U)));
    out.push_back(static_cast<char>(0x80U | (c & 0x3FU)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0U | (c >> 12U)));
    out.push_back(static_cast<char>(0x80U | ((c >> 6U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | (c & 0x3FU)));
  } else {
    out.push_back(static_cast<char>(0xF0U | (c >> 18U)));
    out.push_back(static_cast<char>(0x80U | ((c >> 12U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | ((c >> 6U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | (c & 0x3FU)));
  }
}

}  // namespace quorvel
