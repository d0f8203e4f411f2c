/*
 * Takes encoded files apart again and compares them with the source pixels, using zlib for the
 * CRCs and for inflating. One test covers the real icon, the other an image too large for one
 * stored block.
 */
#include "tray/png_writer.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "tray/tray_icon.hpp"

namespace quorvel::tray {
namespace {

constexpr std::size_t kSide = kIconSize;  // the icon's side, for index arithmetic

// The caller must make sure that four bytes are available from this position.
std::uint32_t read_u32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24U) | (std::uint32_t{bytes[at + 1]} << 16U) |
         (std::uint32_t{bytes[at + 2]} << 8U) | bytes[at + 3];
}

struct Chunk {
  std::string type;
  // A copy, so chunks stay valid after the encoded file is gone; the large image test passes a
  // temporary.
  std::vector<std::uint8_t> data;
};

// Splits the file into chunks, checking each CRC with zlib's, an independent source.
std::vector<Chunk> read_chunks(const std::vector<std::uint8_t>& png) {
  std::vector<Chunk> chunks;
  // Skips the 8-byte signature, which is not a chunk.
  std::size_t at = 8;
  // An empty chunk takes 12 bytes: length, type and CRC, 4 each.
  while (at + 12 <= png.size()) {
    const std::uint32_t length = read_u32(png, at);
    const auto* type = png.data() + at + 4;
    const uLong expected = ::crc32(0L, type, 4 + length);
    EXPECT_EQ(read_u32(png, at + 8 + length), expected) << "chunk at " << at;
    chunks.push_back({std::string(type, type + 4), {type + 4, type + 4 + length}});
    at += 12 + length;
  }
  // Fails if bytes are left over after the last complete chunk.
  EXPECT_EQ(at, png.size());
  return chunks;
}

TEST(PngWriterTest, IconRoundTripsThroughZlib) {
  const IconPixels pixels = panel_icon(make_icon());
  const auto png = encode_png(pixels, kIconSize, kIconSize);

  const std::vector<std::uint8_t> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  ASSERT_TRUE(std::equal(signature.begin(), signature.end(), png.begin()));
  const auto chunks = read_chunks(png);
  // Must stop the test on failure, since the chunks are indexed below.
  ASSERT_EQ(chunks.size(), 3U);
  EXPECT_EQ(chunks[0].type, "IHDR");
  EXPECT_EQ(chunks[0].data, (std::vector<std::uint8_t>{0, 0, 0, 22, 0, 0, 0, 22, 8, 6, 0, 0, 0}));
  EXPECT_EQ(chunks[1].type, "IDAT");
  EXPECT_EQ(chunks[2].type, "IEND");
  EXPECT_TRUE(chunks[2].data.empty());

  // zlib inflates the image data (checking the Adler-32 on the way) into filtered rows.
  std::vector<std::uint8_t> rows(kSide * (kSide * 4 + 1));
  // In: the room available. Out: the bytes written, here 22 * 89 = 1958.
  uLongf size = rows.size();
  ASSERT_EQ(::uncompress(rows.data(), &size, chunks[1].data.data(), chunks[1].data.size()), Z_OK);
  ASSERT_EQ(size, rows.size());
  for (std::size_t row = 0; row < kSide; ++row) {
    // Each row is 88 pixel bytes plus its filter byte, so row 1 starts at 89.
    const std::size_t start = row * (kSide * 4 + 1);
    EXPECT_EQ(rows[start], 0) << "filter of row " << row;
    EXPECT_TRUE(std::equal(rows.begin() + static_cast<std::ptrdiff_t>(start + 1),
                           rows.begin() + static_cast<std::ptrdiff_t>(start + 1 + kSide * 4),
                           pixels.begin() + static_cast<std::ptrdiff_t>(row * kSide * 4)))
        << "row " << row;
  }
}

TEST(PngWriterTest, LargeImageSpansSeveralStoredBlocks) {
  // 200 x 100 RGBA: 80100 bytes of rows, more than one stored block holds.
  std::vector<std::uint8_t> pixels(std::size_t{200} * 100 * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    // Rows are 800 bytes and the values repeat every 256, so neighbouring rows start with
    // different values.
    pixels[i] = static_cast<std::uint8_t>(i * 7);
  }
  const auto chunks = read_chunks(encode_png(pixels, 200, 100));
  ASSERT_EQ(chunks.size(), 3U);
  std::vector<std::uint8_t> rows(std::size_t{100} * (200 * 4 + 1));
  uLongf size = rows.size();
  ASSERT_EQ(::uncompress(rows.data(), &size, chunks[1].data.data(), chunks[1].data.size()), Z_OK);
  EXPECT_EQ(size, rows.size());
  // The first pixel byte of the last row is at 801 * 99 + 1 = 79300, past 65535 and so in the
  // second block. It must equal source byte 79200.
  EXPECT_EQ(rows[std::size_t{200 * 4 + 1} * 99 + 1], pixels[std::size_t{200} * 4 * 99]);
}

}  // namespace
}  // namespace quorvel::tray
