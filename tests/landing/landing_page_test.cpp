/*
 * Renders the landing page by calling its handler directly, without a server, and checks the HTML
 * as text. The render helper builds a page from a stylesheet, a name, links and a version, sends
 * it one GET for the root path and returns the body. The tests compare that body whole or search
 * it for fragments that include tabs and newlines, so a change in the template's white space fails
 * them too. The built-in stylesheet is also searched directly for its animations, media queries
 * and gradient.
 */
#include "src/server/landing_page.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vantrel::server {
namespace {

// The order counts: WholeDocument expects the list items in this sequence.
const std::vector<LandingPageLinks> kLinks = {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}};

std::string render(std::string css, std::string name, std::vector<LandingPageLinks> links,
                   std::string version) {
  auto page = NewLandingPage(std::move(css), std::move(name), std::move(links), std::move(version));
  // The message is evaluated only when the check fails, so error() is not called on a good page.
  // EXPECT does not leave the function, hence the separate return before page is dereferenced.
  EXPECT_TRUE(page.has_value()) << page.error().Message;
  if (!page) return {};
  http::Request request{.Method = "GET", .Target = "/", .Path = "/"};
  http::Response response;
  (*page)->ServeHTTP(request, response);
  EXPECT_EQ(response.Status, 200);
  return response.Body;
}

// Moves on by one character after a hit, so overlapping matches count as well: "aa" is found twice
// in "aaa".
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(LandingPageTest, WholeDocument) {
  const std::string want = std::string(
                               "<!DOCTYPE html>\n"
                               "<html>\n"
                               "<head>\n"
                               "\t<meta charset=\"UTF-8\">\n"
                               "\t<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
                               "\t<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">\n"
                               "\t<title>vantrel</title>\n"
                               "\t<style>\n") +
                           std::string(kDefaultLandingPageCSS) +
                           "\n"
                           "\t</style>\n"
                           "</head>\n"
                           "<body>\n"
                           "\t<h1>vantrel</h1>\n"
                           "\t<ul>\n"
                           "\t\t<li><a href=\"/metrics\">Metrics</a></li>\n"
                           "\t\t<li><a href=\"/healthz\">Health Check</a></li>\n"
                           "\t</ul>\n"
                           "\t<p class=\"version\">Version: 1.4.2</p>\n"
                           "</body>\n"
                           "</html>\n";
  EXPECT_EQ(render("", "vantrel", kLinks, "1.4.2"), want);
}

// Values go in verbatim: no HTML escaping, and braces are never read as
// template fields.
TEST(LandingPageTest, ValuesInsertedVerbatim) {
  const std::string page =
      render("", "a<b \"c\" & {Version}", {{"/prom/metrics?x=\"1\"&y=<2>", "M<e>trics"}, {"/healthz", "{}"}},
             "2.0 <beta> {Name}");
  for (std::string_view want : {
           "\t<title>a<b \"c\" & {Version}</title>\n",
           "\t<h1>a<b \"c\" & {Version}</h1>\n",
           "\t\t<li><a href=\"/prom/metrics?x=\"1\"&y=<2>\">M<e>trics</a></li>\n"
           "\t\t<li><a href=\"/healthz\">{}</a></li>\n",
           "\t<p class=\"version\">Version: 2.0 <beta> {Name}</p>\n",
       }) {
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
}

TEST(LandingPageTest, EmptyLinkListGivesEmptyList) {
  // Without links the ul element stays, with no items between its tags.
  EXPECT_NE(render("", "x", {}, "1").find("\t<ul>\n\t</ul>\n"), std::string::npos);
}

TEST(LandingPageTest, Stylesheet) {
  const std::string custom = "body { color: red; } /* {CSS} */";
  const std::string page = render(custom, "x", kLinks, "1");
  EXPECT_NE(page.find("\t<style>\n" + custom + "\n\t</style>\n"), std::string::npos);
  // This name belongs to the built-in stylesheet, so its absence shows that a custom one replaces
  // it and is not merely added.
  EXPECT_EQ(page.find("gradientShift"), std::string::npos);

  const std::string_view css = kDefaultLandingPageCSS;
  for (std::string_view name : {"gradientShift", "bounce", "float", "pulse", "fadeInDown"}) {
    // The doubled brace is fmt's escape for a single one: for pulse the text searched for is
    // "@keyframes pulse {".
    EXPECT_EQ(count(css, fmt::format("@keyframes {} {{", name)), 1u) << name;
  }
  // fadeInUp is defined twice; the later one, which the page gets, pulses
  // between 0.7 and full opacity.
  EXPECT_EQ(count(css, "@keyframes fadeInUp {"), 2u);
  // rfind picks the last definition, the one CSS applies when a name is defined twice. The search
  // then runs to the end of the stylesheet, not just to the end of that block.
  EXPECT_NE(css.substr(css.rfind("@keyframes fadeInUp {")).find("opacity: 0.7"), std::string::npos);
  EXPECT_EQ(count(css, "@media (max-width: 768px)"), 2u);
  EXPECT_NE(css.find("linear-gradient(45deg, #6e7dff, #00b5e2)"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::server
