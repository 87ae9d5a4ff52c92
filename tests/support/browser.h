#pragma once

// Headless Chromium for page tests, and just enough PNG to read back the
// screenshots it takes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::testing {

inline constexpr const char* kChromium = "/usr/bin/chromium";

// Runs headless Chromium on a fresh profile, 1024x768, with `action`
// (--dump-dom, --screenshot=FILE) on url; its standard output goes to `out`
// and its standard error is appended to logDir/chromium.log. True when it
// exited with status 0 (within two minutes).
bool RunChromium(const std::string& action, const std::string& url, const std::string& out,
                 const std::string& logDir);

struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, rows top-down
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const { return &rgb[(y * width + x) * 3]; }
};

// A browser screenshot: 8-bit RGB or RGBA, not interlaced; nullopt otherwise.
std::optional<Image> DecodePng(const std::string& png);

}  // namespace vantrel::testing
