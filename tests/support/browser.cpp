/*
 * Runs a browser through the shell and turns PNG bytes back into plain RGB pixels. The two public
 * functions share no state; a caller can name a screenshot file in the action and later pass its
 * bytes to DecodePng. The decoder walks the chunks, inflates the joined image data, then undoes
 * the row filters from the top down.
 */
#include "tests/support/browser.h"

#include <zlib.h>

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace vantrel::testing {

bool RunChromium(const std::string& action, const std::string& url, const std::string& out,
                 const std::string& logDir) {
  // Removed on return, so no cookies or cache carry over to the next run.
  TempDir profile;
  const std::string command = fmt::format(
      "timeout 120 {} --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync "
      "--user-data-dir={} --window-size=1024,768 {} {} >{} 2>>{}/chromium.log",
      kChromium, profile.Path(), action, url, out, logDir);
  return Shell(command) == 0;
}

namespace {

std::uint32_t be32(const std::string& s, std::size_t at) {
  // Each byte goes through uint8_t first, since a negative char would sign-extend into the higher
  // bytes. Bytes 00 00 04 00 give 1024.
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 2])) << 8 |
         static_cast<std::uint8_t>(s[at + 3]);
}

}  // namespace

std::optional<Image> DecodePng(const std::string& png) {
  if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
  Image image;
  int channels = 0;
  std::string idat;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, hence 12 bytes besides
  // the data. The CRC is skipped, not checked.
  for (std::size_t pos = 8; pos + 12 <= png.size();) {
    const std::uint32_t len = be32(png, pos);
    const std::string type = png.substr(pos + 4, 4);
    if (pos + 12 + len > png.size()) return std::nullopt;
    if (type == "IHDR") {
      image.width = be32(png, pos + 8);
      image.height = be32(png, pos + 12);
      const int depth = png[pos + 16], colour = png[pos + 17], interlace = png[pos + 20];
      if (depth != 8 || interlace != 0 || (colour != 2 && colour != 6)) return std::nullopt;
      channels = colour == 2 ? 3 : 4;
    } else if (type == "IDAT") {
      // The chunks hold pieces of one zlib stream, so they are joined before inflating.
      idat.append(png, pos + 8, len);
    }
    pos += 12 + len;
  }
  if (channels == 0) return std::nullopt;
  const std::size_t stride = static_cast<std::size_t>(image.width) * channels;
  // Each row starts with a filter byte: 1024x768 RGB has a stride of 3072 and inflates to 3073 *
  // 768 = 2360064 bytes.
  std::vector<std::uint8_t> raw((stride + 1) * image.height);
  uLongf rawLen = raw.size();
  if (uncompress(raw.data(), &rawLen, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      rawLen != raw.size()) {
    return std::nullopt;
  }
  // The row above the first one counts as zeros.
  std::vector<std::uint8_t> prev(stride, 0), cur(stride);
  image.rgb.reserve(static_cast<std::size_t>(image.width) * image.height * 3);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* line = &raw[y * (stride + 1)];
    const int filter = line[0];
    for (std::size_t i = 0; i < stride; ++i) {
      const int left = i >= static_cast<std::size_t>(channels) ? cur[i - channels] : 0;
      const int up = prev[i];
      const int upLeft = i >= static_cast<std::size_t>(channels) ? prev[i - channels] : 0;
      int predicted = 0;
      switch (filter) {
        case 0: break;
        case 1: predicted = left; break;
        case 2: predicted = up; break;
        case 3: predicted = (left + up) / 2; break;
        case 4: {
          // Paeth: take the neighbour nearest to p, ties going to left, then up. With left 10, up
          // 20 and upLeft 12, p is 18, the distances are 8, 2 and 6, and up wins.
          const int p = left + up - upLeft;
          const int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - upLeft);
          predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
          break;
        }
        default: return std::nullopt;
      }
      // The sum wraps modulo 256, as the filter requires: 250 + 10 gives 4.
      cur[i] = static_cast<std::uint8_t>(line[1 + i] + predicted);
    }
    for (std::uint32_t x = 0; x < image.width; ++x) {
      image.rgb.insert(image.rgb.end(), &cur[x * channels], &cur[x * channels] + 3);
    }
    std::swap(prev, cur);
  }
  return image;
}

}  // namespace vantrel::testing
