/*
 * Builds the whole file in memory: rows get a filter byte, are wrapped in a zlib stream, and go
 * out as one data chunk between header and end chunks. Two checksums cover different bytes: the
 * CRC a chunk's type and data, the Adler-32 the filtered rows before wrapping. Chunk fields and
 * the Adler-32 are big-endian, but stored block lengths are little-endian.
 */
#include "tray/png_writer.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace quorvel::tray {
namespace {

// CRC-32 (ISO-HDLC, reflected polynomial 0xEDB88320), as PNG chunks carry it.
constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
  // Each entry is the effect of shifting one byte value out, bit by bit. For 128, seven shifts
  // leave 1 and the eighth gives 0xEDB88320.
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) {
      c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1U) : c >> 1U;
    }
    table[n] = c;
  }
  return table;
}();

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  // Starting from all ones makes leading zero bytes change the result.
  std::uint32_t c = 0xFFFFFFFFU;
  for (std::uint8_t byte : bytes) {
    c = kCrcTable[(c ^ byte) & 0xFFU] ^ (c >> 8U);
  }
  return c ^ 0xFFFFFFFFU;
}

std::uint32_t adler32(std::span<const std::uint8_t> bytes) {
  constexpr std::uint32_t kModulus = 65521;
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (std::uint8_t byte : bytes) {
    // Reducing both sums at each byte keeps them below 65536, so they fit the two halves of the
    // result. The single byte 97 gives a = b = 98, or 0x00620062.
    a = (a + byte) % kModulus;
    b = (b + a) % kModulus;
  }
  return (b << 16U) | a;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  // Highest byte first: 22 becomes 0, 0, 0, 22.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> static_cast<unsigned>(shift)));
  }
}

// Length, type, data, then the CRC of type and data.
void put_chunk(std::vector<std::uint8_t>& out, std::string_view type,
               std::span<const std::uint8_t> data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  // An index stays valid when the inserts below reallocate the vector; an iterator would not. It
  // also leaves the length field out of the CRC.
  const std::size_t type_at = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  put_u32(out, crc32(std::span(out).subspan(type_at)));
}

// A zlib stream of stored deflate blocks (at most 65535 bytes each).
std::vector<std::uint8_t> zlib_stored(std::span<const std::uint8_t> raw) {
  constexpr std::size_t kMaxStored = 65535;
  std::vector<std::uint8_t> out = {0x78, 0x01};  // deflate, 32K window; header check valid
  std::size_t at = 0;
  // The body runs at least once, so empty input still gets the final block that a deflate stream
  // must have. 80100 bytes give blocks of 65535 and 14565, with only the second marked last.
  do {
    const std::size_t length = std::min(kMaxStored, raw.size() - at);
    const bool last = at + length == raw.size();
    out.push_back(last ? 1 : 0);  // BFINAL, BTYPE 00 (stored)
    const auto len = static_cast<std::uint16_t>(length);
    // The complement is computed as an int; the cast keeps its low 16 bits, so 1 gives 0xFFFE.
    const auto nlen = static_cast<std::uint16_t>(~len);
    out.push_back(static_cast<std::uint8_t>(len & 0xFFU));
    out.push_back(static_cast<std::uint8_t>(len >> 8U));
    out.push_back(static_cast<std::uint8_t>(nlen & 0xFFU));
    out.push_back(static_cast<std::uint8_t>(nlen >> 8U));
    out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
               raw.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  } while (at < raw.size());
  put_u32(out, adler32(raw));
  return out;
}

}  // namespace

std::vector<std::uint8_t> encode_png(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                     std::uint32_t height) {
  // Widened before multiplying, so a large width cannot wrap in 32 bits.
  const std::size_t row_bytes = std::size_t{width} * 4;
  // Each row starts with its filter type, 0 (none).
  std::vector<std::uint8_t> filtered;
  filtered.reserve((row_bytes + 1) * height);
  for (std::size_t row = 0; row < height; ++row) {
    filtered.push_back(0);
    // The span must hold all the rows: subspan does not check its range.
    const auto line = rgba.subspan(row * row_bytes, row_bytes);
    filtered.insert(filtered.end(), line.begin(), line.end());
  }

  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  put_u32(header, width);
  put_u32(header, height);
  // 8 bits per channel, colour type 6 (RGBA), deflate, adaptive filters, no interlace.
  header.insert(header.end(), {8, 6, 0, 0, 0});
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", zlib_stored(filtered));
  put_chunk(png, "IEND", {});
  return png;
}

}  // namespace quorvel::tray
