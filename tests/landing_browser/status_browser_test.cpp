// The status page as headless Chromium renders it from the real daemon, with
// real sets in a private network namespace, under the strictest
// Content-Security-Policy the web configuration can send. The DOM and the
// screenshot stay in the build's test-artifacts.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/browser.h"
#include "tests/support/daemon.h"
#include "tests/support/http_client.h"
#include "tests/support/netns.h"
#include "tests/support/netns_environment.h"

#ifndef VANTREL_ARTIFACT_DIR
#define VANTREL_ARTIFACT_DIR "test-artifacts"
#endif

namespace vantrel::testing {
namespace {

constexpr std::uint16_t kPort = 9115;

[[maybe_unused]] auto* const netnsEnv = ::testing::AddGlobalTestEnvironment(new PrivateNetnsEnvironment);

void run(const std::string& command) { ASSERT_EQ(Shell(command), 0) << command; }

class StatusBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << kChromium << " is not installed";
    std::filesystem::create_directories(artifacts);
    run("ipset flush && ipset destroy");
    run("ipset create full hash:ip maxelem 100 && "
        "for i in $(seq 1 97); do ipset add full 10.0.0.$i; done");
    run("ipset create filling hash:ip maxelem 10 && for i in $(seq 1 9); do ipset add filling 10.1.0.$i; done");
    run("ipset create '<b>&\"x' hash:ip maxelem 10 && ipset add '<b>&\"x' 192.0.2.1");
    run("ipset create ports bitmap:port range 0-1023 && ipset add ports 80");
    run("ipset create empty hash:ip");
    // No style and no script may run: the page must not need either.
    WriteFile(dir + "/web.yml",
              "http_server_config:\n  headers:\n    Content-Security-Policy: \"default-src 'none'\"\n");
    WriteFile(dir + "/c.yaml", "port: 9115\nlog:\n  log_path: " + dir +
                                   "/v.log\nweb:\n  status_page: true\n  config_file: web.yml\n");
    daemon = std::make_unique<Daemon>(std::vector<std::string>{VANTREL_BINARY, "--config", dir + "/c.yaml"});
    ASSERT_TRUE(WaitForPort(kPort, 10000)) << daemon->Stderr();
    auto page = HttpGet(kPort, "/sets");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->Headers["content-security-policy"], "default-src 'none'");
  }
  void TearDown() override { Shell("ipset flush && ipset destroy"); }

  bool chromium(const std::string& action, const std::string& out) {
    return RunChromium(action, fmt::format("http://127.0.0.1:{}/sets", kPort), out, artifacts);
  }

  std::string artifacts = VANTREL_ARTIFACT_DIR;
  TempDir tmp;
  const std::string& dir = tmp.Path();
  std::unique_ptr<Daemon> daemon;
};

TEST_F(StatusBrowserTest, RenderedDocument) {
  const std::string out = artifacts + "/status-dom.html";
  ASSERT_TRUE(chromium("--dump-dom", out));
  const std::string dom = ReadFile(out);
  // The name arrived as text: serialised back with its markup escaped, and
  // no <b> element made of it.
  const std::vector<std::string> rows{
      "<tr class=\"fill-red\"><td class=\"name\">full</td>",
      "<tr class=\"fill-amber\"><td class=\"name\">filling</td>",
      "<tr class=\"fill-green\"><td class=\"name\">&lt;b&gt;&amp;\"x</td>",
      "<tr class=\"fill-none\"><td class=\"name\">ports</td>",
      "<tr class=\"fill-green\"><td class=\"name\">empty</td>",
  };
  std::size_t last = 0;
  for (const std::string& row : rows) {
    const auto at = dom.find(row);
    ASSERT_NE(at, std::string::npos) << row << "\n" << dom;
    EXPECT_GT(at, last) << row << " out of fill order";
    last = at;
  }
  EXPECT_EQ(dom.find("<b>"), std::string::npos);
  EXPECT_NE(dom.find("value=\"0.97\">97.0 %</meter>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<td>0</td><td>65536</td>"), std::string::npos) << "the empty set, with its capacity";
  EXPECT_NE(dom.find("<meta http-equiv=\"refresh\" content=\"15\">"), std::string::npos);
}

// The bars keep their colours under the policy: Chromium paints meters
// itself, red above 95 %, amber above 80 %, green below.
TEST_F(StatusBrowserTest, Screenshot) {
  const std::string shot = artifacts + "/status.png";
  std::filesystem::remove(shot);
  ASSERT_TRUE(chromium(fmt::format("--screenshot={}", shot), "/dev/null"));
  auto image = DecodePng(ReadFile(shot));
  ASSERT_TRUE(image) << "not a PNG Chromium would write: " << shot;
  // Pixels of each colour, and the sum of their rows: the red bar is the
  // top row of the table, the amber one next, the green one after.
  struct Hue {
    int count = 0;
    double rows = 0;
    void add(std::uint32_t y) { ++count, rows += y; }
    double meanRow() const { return count ? rows / count : -1; }
  } red, amber, green;
  for (std::uint32_t y = 0; y < image->height; ++y) {
    for (std::uint32_t x = 0; x < image->width; ++x) {
      const std::uint8_t* px = image->at(x, y);
      const int r = px[0], g = px[1], b = px[2];
      if (r > 160 && g < 90 && b < 90) red.add(y);
      if (r > 200 && g > 120 && g < 220 && b < 80) amber.add(y);
      if (g > 90 && r < 90 && b < 90) green.add(y);
    }
  }
  EXPECT_GT(red.count, 50) << shot;
  EXPECT_GT(amber.count, 50) << shot;
  EXPECT_GT(green.count, 5) << shot;  // the green bar is 10 % long
  EXPECT_LT(red.meanRow(), amber.meanRow()) << shot;
  EXPECT_LT(amber.meanRow(), green.meanRow()) << shot;
}

}  // namespace
}  // namespace vantrel::testing
