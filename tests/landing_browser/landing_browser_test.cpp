// The landing page as a real browser renders it: headless Chromium loads it
// from the HTTP server on loopback, and the DOM, the computed styles and a
// screenshot are checked. The screenshot stays in the build's test-artifacts.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/landing/page_server.h"
#include "tests/support/browser.h"
#include "tests/support/daemon.h"
#include "tests/support/netns.h"

#ifndef VANTREL_ARTIFACT_DIR
#define VANTREL_ARTIFACT_DIR "test-artifacts"
#endif

namespace vantrel::server {
namespace {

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

class LandingBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(testing::kChromium)) GTEST_SKIP() << testing::kChromium << " is not installed";
    server = std::make_unique<testing::PageServer>(std::vector<std::pair<std::string, http::Handler>>{
        {"/probe", [](const http::Request&, http::Response& rs) {
           rs.Set("Content-Type", "text/html; charset=UTF-8");
           rs.Body = kProbePage;
         }}});
    ASSERT_NE(server->Port(), 0);
    std::filesystem::create_directories(artifacts);
  }

  // Runs Chromium on the page server with the given action; its standard
  // output goes to `out`. True when it exited with status 0.
  bool chromium(const std::string& action, const std::string& path, const std::string& out) {
    return testing::RunChromium(action, fmt::format("http://127.0.0.1:{}{}", server->Port(), path), out, artifacts);
  }

  std::unique_ptr<testing::PageServer> server;
  std::string artifacts = VANTREL_ARTIFACT_DIR;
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
  auto image = testing::DecodePng(testing::ReadFile(shot));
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
