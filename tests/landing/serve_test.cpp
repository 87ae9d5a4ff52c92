// The page and icon handlers behind the real route table and HTTP server.
#include <gtest/gtest.h>

#include <string>

#include "tests/landing/page_server.h"
#include "tests/support/http_client.h"

namespace vantrel::server {
namespace {

using testing::HttpRequest;

class ServeTest : public ::testing::Test {
 protected:
  // PageServer has port 0 when its page or a route could not be set up; a fatal failure here keeps
  // the test body from running.
  void SetUp() override { ASSERT_NE(server.Port(), 0); }
  testing::PageServer server;
};

TEST_F(ServeTest, PageAndIconForEveryMethod) {
  // This one GET supplies the reference page for the comparisons in the loop.
  auto first = HttpRequest(server.Port(), "GET", "/");
  ASSERT_TRUE(first);
  const std::string html = first->Body;
  ASSERT_NE(html.find("<h1>vantrel</h1>"), std::string::npos);

  for (const std::string method : {"GET", "POST", "PUT", "DELETE", "HEAD"}) {
    SCOPED_TRACE(method);
    const bool head = method == "HEAD";
    // A query, even an empty one, must change neither the route nor the page.
    for (const std::string target : {"/", "/?x=1&y=<2>", "/?"}) {
      auto got = HttpRequest(server.Port(), method, target);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Status, 200) << target;
      EXPECT_EQ(got->Headers["content-type"], "text/html; charset=UTF-8");
      EXPECT_EQ(got->Headers.count("cache-control"), 0u);
      // HEAD has to announce the length a GET would have, although its own body is empty.
      EXPECT_EQ(got->Headers["content-length"], std::to_string(html.size()));
      EXPECT_EQ(got->Body, head ? "" : html);
    }
    auto icon = HttpRequest(server.Port(), method, "/favicon.ico");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->Status, 200);
    EXPECT_EQ(icon->Headers["content-type"], "image/x-icon");
    EXPECT_EQ(icon->Headers.count("cache-control"), 0u);
    // The icon's size: 22 bytes of directory, a 40-byte bitmap header, 4096 bytes of pixels and a
    // 128-byte mask.
    EXPECT_EQ(icon->Headers["content-length"], "4286");
    EXPECT_EQ(icon->Body, head ? "" : std::string(IconBytes()));
  }
}

TEST_F(ServeTest, OtherPathsAreNotFound) {
  // Near misses of routes and links. PageServer routes just the root and the icon, so these would
  // get the page if the root pattern matched as a prefix.
  for (const std::string target : {"/index.html", "/healthz/", "/metrics/x", "/favicon.ico/", "/a/?b"}) {
    for (const std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(method + " " + target);
      auto got = HttpRequest(server.Port(), method, target);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Status, 404);
      EXPECT_EQ(got->Headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(got->Headers["x-content-type-options"], "nosniff");
      EXPECT_EQ(got->Body, "404 page not found\n");
    }
  }
}

}  // namespace
}  // namespace vantrel::server
