#include "src/server/favicon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace vantrel::server {
namespace {

std::uint32_t le(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

TEST(FaviconTest, IcoStructure) {
  const std::string_view ico = IconBytes();
  ASSERT_EQ(ico.size(), 4286u);
  // ICONDIR
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u);  // icon
  EXPECT_EQ(le(ico, 4, 2), 1u);  // one image
  // ICONDIRENTRY
  EXPECT_EQ(le(ico, 6, 1), 32u);
  EXPECT_EQ(le(ico, 7, 1), 32u);
  EXPECT_EQ(le(ico, 10, 2), 1u);   // planes
  EXPECT_EQ(le(ico, 12, 2), 32u);  // bits per pixel
  const std::uint32_t imageSize = le(ico, 14, 4), offset = le(ico, 18, 4);
  EXPECT_EQ(offset, 22u);
  EXPECT_EQ(offset + imageSize, ico.size());
  // BITMAPINFOHEADER: the height covers the colour image and the mask.
  EXPECT_EQ(le(ico, 22, 4), 40u);
  EXPECT_EQ(le(ico, 26, 4), 32u);
  EXPECT_EQ(le(ico, 30, 4), 64u);
  EXPECT_EQ(le(ico, 34, 2), 1u);
  EXPECT_EQ(le(ico, 36, 2), 32u);
  EXPECT_EQ(le(ico, 38, 4), 0u);  // uncompressed
}

TEST(FaviconTest, PixelsAndMask) {
  const std::string_view ico = IconBytes();
  constexpr std::size_t pixels = 22 + 40, mask = pixels + 4096;
  // Rows are stored bottom-up; (column, row) counts from the top left.
  auto pixel = [&](int column, int row) { return pixels + (static_cast<std::size_t>(31 - row) * 32 + column) * 4; };
  auto alpha = [&](int column, int row) { return static_cast<std::uint8_t>(ico[pixel(column, row) + 3]); };

  int clear = 0, partial = 0, opaque = 0;
  for (int row = 0; row < 32; ++row) {
    for (int column = 0; column < 32; ++column) {
      SCOPED_TRACE(::testing::Message() << column << "," << row);
      const std::size_t at = pixel(column, row);
      const std::uint8_t a = alpha(column, row);
      if (a == 0) {
        ++clear;
      } else {
        // One colour everywhere: #0044d9 as B, G, R.
        EXPECT_EQ(static_cast<std::uint8_t>(ico[at]), 0xd9);
        EXPECT_EQ(static_cast<std::uint8_t>(ico[at + 1]), 0x44);
        EXPECT_EQ(static_cast<std::uint8_t>(ico[at + 2]), 0x00);
        ++(a == 255 ? opaque : partial);
      }
      // The mask marks exactly the fully transparent pixels, first pixel in
      // the top bit.
      const auto maskByte = static_cast<std::uint8_t>(ico[mask + (31 - row) * 4 + column / 8]);
      EXPECT_EQ((maskByte >> (7 - column % 8)) & 1, a == 0 ? 1 : 0);
    }
  }
  EXPECT_GT(clear, 0);
  EXPECT_GT(partial, 0);
  EXPECT_GT(opaque, 0);
  // The corners are clear, and the picture is the right way up: between the
  // arms of the "V" near the top is blue, its point near the bottom is cut out.
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(16, 9), 255);
  EXPECT_EQ(alpha(16, 23), 0);
}

}  // namespace
}  // namespace vantrel::server
