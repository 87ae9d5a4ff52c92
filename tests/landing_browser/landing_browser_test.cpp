// The landing page as a real browser renders it: headless Chromium loads it
// from the HTTP server on loopback, and the DOM, the computed styles and a
// screenshot are checked. The screenshot stays in the build's test-artifacts.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/landing/page_server.h"
#include "tests/support/daemon.h"
#include "tests/support/netns.h"

#ifndef VANTREL_ARTIFACT_DIR
#define VANTREL_ARTIFACT_DIR "test-artifacts"
#endif

namespace vantrel::server {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

// Reads the styles the page ends up with from a same-origin frame and writes
// them into this document, which --dump-dom then prints.
constexpr std::string_view kProbePage = R"(<!DOCTYPE html>
<html><body>
<iframe id="page" src="/" width="1024" height="768"></iframe>
<pre id="probe"></pre>
<script>
document.getElementById("page").onload = function () {
  var doc = this.contentDocument, win = this.contentWindow;
  var h1 = doc.querySelector("h1"), li = doc.querySelector("li"), a = doc.querySelector("a");
  var s = function (e) { return win.getComputedStyle(e); };
  var box = h1.getBoundingClientRect();
  document.getElementById("probe").textContent = [
    "h1.color=" + s(h1).color,
    "h1.animation=" + s(h1).animationName,
    "h1.centre=" + Math.round(box.left + box.width / 2),
    "body.background=" + s(doc.body).backgroundImage,
    "body.textAlign=" + s(doc.body).textAlign,
    "li.background=" + s(li).backgroundColor,
    "li.radius=" + s(li).borderTopLeftRadius,
    "li.listStyle=" + s(li).listStyleType,
    "a.color=" + s(a).color,
    "view.width=" + doc.documentElement.clientWidth,
  ].join("\n");
};
</script>
</body></html>
)";

struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, rows top-down
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const { return &rgb[(y * width + x) * 3]; }
};

std::uint32_t be32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 2])) << 8 |
         static_cast<std::uint8_t>(s[at + 3]);
}

// Just enough PNG for a browser screenshot: 8-bit RGB or RGBA, not interlaced.
std::optional<Image> decodePng(const std::string& png) {
  if (png.size() < 8 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
  Image image;
  int channels = 0;
  std::string idat;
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
      idat.append(png, pos + 8, len);
    }
    pos += 12 + len;
  }
  if (channels == 0) return std::nullopt;
  const std::size_t stride = static_cast<std::size_t>(image.width) * channels;
  std::vector<std::uint8_t> raw((stride + 1) * image.height);
  uLongf rawLen = raw.size();
  if (uncompress(raw.data(), &rawLen, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      rawLen != raw.size()) {
    return std::nullopt;
  }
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
          const int p = left + up - upLeft;
          const int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - upLeft);
          predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
          break;
        }
        default: return std::nullopt;
      }
      cur[i] = static_cast<std::uint8_t>(line[1 + i] + predicted);
    }
    for (std::uint32_t x = 0; x < image.width; ++x) {
      image.rgb.insert(image.rgb.end(), &cur[x * channels], &cur[x * channels] + 3);
    }
    std::swap(prev, cur);
  }
  return image;
}

class LandingBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << kChromium << " is not installed";
    server = std::make_unique<testing::PageServer>(std::vector<std::pair<std::string, http::Handler>>{
        {"/probe", [](const http::Request&, http::Response& rs) {
           rs.Set("Content-Type", "text/html; charset=UTF-8");
           rs.Body = kProbePage;
         }}});
    ASSERT_NE(server->Port(), 0);
    std::filesystem::create_directories(artifacts);
  }

  // Runs Chromium on a fresh profile with the given action; its standard
  // output goes to `out`. True when it exited with status 0.
  bool chromium(const std::string& action, const std::string& path, const std::string& out) {
    profile = testing::TempDir();
    const std::string command = fmt::format(
        "timeout 120 {} --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
        "--disable-background-networking --disable-component-update --disable-sync "
        "--user-data-dir={} --window-size=1024,768 {} http://127.0.0.1:{}{} >{} 2>>{}/chromium.log",
        kChromium, profile.Path(), action, server->Port(), path, out, artifacts);
    return testing::Shell(command) == 0;
  }

  std::unique_ptr<testing::PageServer> server;
  std::string artifacts = VANTREL_ARTIFACT_DIR;
  testing::TempDir profile;
};

TEST_F(LandingBrowserTest, RenderedDocument) {
  const std::string out = artifacts + "/landing-dom.html";
  ASSERT_TRUE(chromium("--dump-dom", "/", out));
  const std::string dom = testing::ReadFile(out);
  EXPECT_NE(dom.find("<title>vantrel</title>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<h1>vantrel</h1>"), std::string::npos);
  const auto metrics = dom.find("<a href=\"/metrics\">Metrics</a>");
  const auto health = dom.find("<a href=\"/healthz\">Health Check</a>");
  ASSERT_NE(metrics, std::string::npos);
  ASSERT_NE(health, std::string::npos);
  EXPECT_LT(metrics, health);
  EXPECT_NE(dom.find("<p class=\"version\">Version: 1.0.0</p>"), std::string::npos);
}

TEST_F(LandingBrowserTest, ComputedStyles) {
  const std::string out = artifacts + "/landing-probe.html";
  ASSERT_TRUE(chromium("--dump-dom", "/probe", out));
  const std::string dom = testing::ReadFile(out);
  for (std::string_view want : {
           "h1.color=rgb(255, 255, 255)",
           "h1.animation=bounce",  // the animated pass wins over the static one
           "body.background=linear-gradient(45deg, rgb(110, 125, 255), rgb(0, 181, 226))",
           "body.textAlign=center",
           "li.background=rgba(255, 255, 255, 0.15)",
           "li.radius=20px",
           "li.listStyle=none",
           "a.color=rgb(255, 255, 255)",
       }) {
    EXPECT_NE(dom.find(want), std::string::npos) << want << "\n" << dom;
  }
  // The heading is centred in the frame.
  const auto centre = dom.find("h1.centre="), width = dom.find("view.width=");
  ASSERT_NE(centre, std::string::npos) << dom;
  ASSERT_NE(width, std::string::npos) << dom;
  const int c = std::stoi(dom.substr(centre + 10)), w = std::stoi(dom.substr(width + 11));
  EXPECT_NEAR(c, w / 2, 2);
}

TEST_F(LandingBrowserTest, Screenshot) {
  const std::string shot = artifacts + "/landing.png";
  std::filesystem::remove(shot);
  ASSERT_TRUE(chromium(fmt::format("--screenshot={}", shot), "/", "/dev/null"));
  auto image = decodePng(testing::ReadFile(shot));
  ASSERT_TRUE(image) << "not a PNG Chromium would write: " << shot;
  ASSERT_EQ(image->width, 1024u);
  ASSERT_EQ(image->height, 768u);

  // A blue gradient fills the page: both lower corners blue, and unlike.
  // (Kept above the bottom edge: headless Chromium's viewport is shorter
  // than the screenshot, and below it the background starts over.)
  const std::uint32_t y = image->height * 5 / 6;
  const std::uint8_t* left = image->at(2, y);
  const std::uint8_t* right = image->at(image->width - 30, y);  // clear of a scrollbar
  for (const std::uint8_t* px : {left, right}) {
    EXPECT_GT(px[2], 180) << int(px[0]) << "," << int(px[1]) << "," << int(px[2]);
    EXPECT_GT(px[2], px[0]);
  }
  EXPECT_GT(std::abs(left[0] - right[0]) + std::abs(left[1] - right[1]), 40);

  // White text (heading, links, version) in the middle of the page.
  int white = 0;
  for (std::uint32_t y = 0; y < image->height; ++y) {
    for (std::uint32_t x = 0; x < image->width; ++x) {
      const std::uint8_t* px = image->at(x, y);
      if (px[0] > 235 && px[1] > 235 && px[2] > 235) ++white;
    }
  }
  EXPECT_GT(white, 2000);
}

}  // namespace
}  // namespace vantrel::server
