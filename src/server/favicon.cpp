#include "src/server/favicon.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace vantrel::server {
namespace {

constexpr int kSide = 32;
constexpr int kSamples = 4;  // per axis: 16 samples a pixel give the edges partial alpha
constexpr std::uint8_t kBlue = 0xd9, kGreen = 0x44, kRed = 0x00;

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// Squared distance from (px, py) to the segment (ax, ay)-(bx, by).
double segmentDistance2(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  const double ex = px - (ax + t * dx), ey = py - (ay + t * dy);
  return ex * ex + ey * ey;
}

// Shape coordinates: x right, y down, the image spanning 0..32.
bool covered(double x, double y) {
  // A tile from 1 to 31 with corners rounded to a radius of 7.
  constexpr double lo = 1, hi = 31, radius = 7;
  if (x < lo || x > hi || y < lo || y > hi) return false;
  const double cx = std::clamp(x, lo + radius, hi - radius);
  const double cy = std::clamp(y, lo + radius, hi - radius);
  if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > radius * radius) return false;
  // The "V", two strokes meeting at the bottom, is cut out.
  constexpr double halfWidth = 2.4;
  constexpr double limit = halfWidth * halfWidth;
  if (segmentDistance2(x, y, 9.5, 8.5, 16, 24) <= limit) return false;
  if (segmentDistance2(x, y, 22.5, 8.5, 16, 24) <= limit) return false;
  return true;
}

std::uint8_t alphaAt(int column, int row) {
  int hits = 0;
  for (int sy = 0; sy < kSamples; ++sy) {
    for (int sx = 0; sx < kSamples; ++sx) {
      if (covered(column + (sx + 0.5) / kSamples, row + (sy + 0.5) / kSamples)) ++hits;
    }
  }
  return static_cast<std::uint8_t>((hits * 255 + kSamples * kSamples / 2) / (kSamples * kSamples));
}

std::string buildIcon() {
  constexpr std::uint32_t pixelBytes = kSide * kSide * 4;
  constexpr std::uint32_t maskBytes = kSide * (kSide / 8);  // rows of 32 bits need no padding
  constexpr std::uint32_t imageBytes = 40 + pixelBytes + maskBytes;

  std::string out;
  out.reserve(kIconSize);
  // ICONDIR: reserved, type 1 (icon), one image.
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  // ICONDIRENTRY: 32x32, no palette, 1 plane, 32 bpp, size, offset.
  out += static_cast<char>(kSide);
  out += static_cast<char>(kSide);
  out += '\0';
  out += '\0';
  put16(out, 1);
  put16(out, 32);
  put32(out, imageBytes);
  put32(out, 6 + 16);
  // BITMAPINFOHEADER: the height counts the colour image and the mask.
  put32(out, 40);
  put32(out, kSide);
  put32(out, kSide * 2);
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);  // BI_RGB
  put32(out, pixelBytes + maskBytes);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);

  // Rows are stored bottom-up, pixels as B, G, R, A.
  std::string mask;
  for (int row = kSide - 1; row >= 0; --row) {
    std::uint32_t maskRow = 0;
    for (int column = 0; column < kSide; ++column) {
      const std::uint8_t alpha = alphaAt(column, row);
      if (alpha == 0) {
        out.append(4, '\0');
        maskRow |= 0x80000000u >> column;  // transparent for readers without alpha
      } else {
        out += static_cast<char>(kBlue);
        out += static_cast<char>(kGreen);
        out += static_cast<char>(kRed);
        out += static_cast<char>(alpha);
      }
    }
    // The mask's bits run from the most significant bit of the first byte.
    for (int shift = 24; shift >= 0; shift -= 8) mask += static_cast<char>((maskRow >> shift) & 0xff);
  }
  out += mask;
  return out;
}

}  // namespace

std::string_view IconBytes() {
  static const std::string icon = buildIcon();
  return icon;
}

void favicon::ServeHTTP(const http::Request&, http::Response& response) const {
  response.Status = 200;
  response.Set("Content-Type", "image/x-icon");
  response.Body.assign(body);
}

http::Handler FaviconHandler() {
  return [icon = favicon{}](const http::Request& request, http::Response& response) {
    icon.ServeHTTP(request, response);
  };
}

}  // namespace vantrel::server
