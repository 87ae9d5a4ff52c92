/*
 * Pins down how request paths are cleaned, matched to routes or redirected, and which
 * registrations are refused. Routes are registered with Handle first, then requests go straight
 * into ServeHTTP without a socket. Each handler writes its own name as the body, so the response
 * alone tells which route ran. The last test covers header lookup on Request by itself.
 */
#include "lib/http/mux.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantrel::http {
namespace {

TEST(CleanPathTest, Paths) {
  struct Case {
    std::string_view path;
    std::string_view want;
  };
  // A trailing slash survives only if the input ends in one: "/a/." gives "/a", but "/a/./" gives
  // "/a/". In "/a/b/../../..//c/" two ".." remove b and a, the third has nothing left to remove at
  // the root, and c with its slash remains: "/c/". Three dots are an ordinary name.
  const Case cases[] = {
      {"", "/"},           {"/", "/"},          {"//healthz", "/healthz"},
      {"/a/./b/../c", "/a/c"}, {"/a/b/", "/a/b/"}, {"/a//b//", "/a/b/"},
      {"/..", "/"},        {"/../a", "/a"},     {"a/b", "/a/b"},
      {"/a/..", "/"},      {"/a/../", "/"},     {"/a/.", "/a"},
      {"/a/./", "/a/"},    {"/a/b/../../..//c/", "/c/"}, {"/...", "/..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CleanPath(c.path), c.want);
  }
}

Request makeRequest(std::string method, std::string target) {
  return NewRequest(std::move(method), std::move(target));
}

Handler named(std::string name) {
  // Captures the name by value, since the handler runs long after the parameter is gone.
  return [name](const Request&, Response& response) { response.Body = name; };
}

TEST(MuxTest, Routes) {
  Mux mux;
  // A pattern ending in a slash takes everything below it, the others just their exact path.
  // "/static/img/a.png" fits "/", "/static/" and "/static/img/", and the longest wins.
  for (std::string pattern : {"/metrics", "/healthz", "/", "/favicon.ico", "/static/", "/static/img/"}) {
    ASSERT_TRUE(mux.Handle(pattern, named(pattern))) << pattern;
  }
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string want;  // the route's name, or the Location of a redirect
  };
  // Matching uses the decoded path, but Location keeps the escapes: a decoded %3F would start a
  // query. "/%2e%2e/healthz" decodes to "/../healthz", which needs cleaning and so redirects,
  // while "/heal%74hz" decodes to a path that is already clean and is served directly.
  // "/static//img" is cleaned and given its slash in a single redirect. CONNECT skips the
  // cleaning, yet still gets the trailing-slash redirect.
  const Case cases[] = {
      {"GET", "/healthz", 200, "/healthz"},
      {"POST", "/healthz", 200, "/healthz"},
      {"HEAD", "/healthz", 200, "/healthz"},
      {"DELETE", "/metrics", 200, "/metrics"},
      {"GET", "/healthz/", 200, "/"},  // not the health route: the catch-all
      {"GET", "/healthzz", 200, "/"},
      {"GET", "/nothing/here", 200, "/"},
      {"GET", "/", 200, "/"},
      {"GET", "//healthz?x=1", 301, "/healthz?x=1"},
      {"GET", "//healthz", 301, "/healthz"},
      {"GET", "/a/./b/../c", 301, "/a/c"},
      {"POST", "/metrics/../healthz?a=b&c", 301, "/healthz?a=b&c"},
      {"GET", "/x/..", 301, "/"},
      {"GET", "/static/css/x.css", 200, "/static/"},
      {"GET", "/static/img/a.png", 200, "/static/img/"},
      {"GET", "/static/img/", 200, "/static/img/"},
      {"GET", "/static/img", 301, "/static/img/"},  // trailing-slash redirect
      {"GET", "/static?q=1", 301, "/static/?q=1"},
      {"GET", "/static//img", 301, "/static/img/"},
      {"CONNECT", "//healthz", 200, "/"},  // never rewritten
      {"CONNECT", "/static", 301, "/static/"},
      {"GET", "/heal%74hz", 200, "/healthz"},  // matched decoded
      {"GET", "/%2e%2e/healthz", 301, "/healthz"},
      {"GET", "/a%20b//c", 301, "/a%20b/c"},
      {"GET", "/q%3Fx/./", 301, "/q%3Fx/"},
      {"GET", "/bad%zz", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response response;
    mux.ServeHTTP(makeRequest(c.method, c.target), response);
    EXPECT_EQ(response.Status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(response.Get("Location").value_or(""), c.want);
      // Only GET redirects carry a body; the POST and CONNECT rows expect none.
      EXPECT_EQ(response.Body.empty(), c.method != "GET");
    } else if (c.status == 200) {
      EXPECT_EQ(response.Body, c.want);
    }
  }
}

TEST(MuxTest, NoRouteIsNotFound) {
  Mux mux;
  ASSERT_TRUE(mux.Handle("/healthz", named("h")));
  ASSERT_TRUE(mux.Handle("/metrics/", named("m")));
  // With no "/" route there is no catch-all. "/metricsx" shares letters with "/metrics/" but not
  // the slash. "/metrics" is absent here because it would be redirected to "/metrics/" until the
  // exact route is added below.
  for (std::string target : {"/", "/healthz/", "/other", "/metricsx"}) {
    SCOPED_TRACE(target);
    Response response;
    mux.ServeHTTP(makeRequest("GET", target), response);
    EXPECT_EQ(response.Status, 404);
    EXPECT_EQ(response.Body, "404 page not found\n");
    EXPECT_EQ(response.Get("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(response.Get("X-Content-Type-Options").value_or(""), "nosniff");
  }
  // An exact route and the same path with a slash coexist; the exact one wins.
  ASSERT_TRUE(mux.Handle("/metrics", named("exact")));
  Response response;
  mux.ServeHTTP(makeRequest("GET", "/metrics"), response);
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(response.Body, "exact");
}

TEST(MuxTest, RefusedRegistrations) {
  Mux mux;
  ASSERT_TRUE(mux.Handle("/healthz", named("h")));
  struct Case {
    std::string pattern;
    bool nullHandler;
    std::string want;
  };
  // The "/x" pattern is valid and unused, so its refusal can come only from the null handler.
  // "//metrics" could never match a cleaned request path.
  const Case cases[] = {
      {"", false, "http: invalid pattern \"\": empty"},
      {"metrics", false, "http: invalid pattern \"metrics\": path must begin with \"/\""},
      {"/healthz", false, "http: multiple registrations for \"/healthz\""},
      {"/x", true, "http: nil handler for \"/x\""},
      {"//metrics", false, "http: invalid pattern \"//metrics\": path is not in canonical form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto got = mux.Handle(c.pattern, c.nullHandler ? Handler() : named("x"));
    // Must stop the test on success, since error() may be read only when the result holds no
    // value.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message, c.want);
  }
  // The refused duplicate left the first registration in place.
  Response response;
  mux.ServeHTTP(makeRequest("GET", "/healthz"), response);
  EXPECT_EQ(response.Body, "h");
}

// A header a client split over lines is read whole, whatever the case of
// each line's name; lines of other names stay out.
TEST(RequestTest, GetAllTakesEveryLineOfTheNameInOrder) {
  Request request = NewRequest("GET", "/");
  request.Headers = {{"Accept", "text/html"}, {"Accept-Encoding", "gzip"}, {"ACCEPT", "application/json;q=0.5"},
                     {"accept", ""}};
  // "Accept-Encoding" begins with "Accept" but is a different name, so a prefix match would fail
  // here. The empty third value still counts as a line, whereas a name that is absent gives an
  // empty list.
  EXPECT_EQ(request.GetAll("accept"), (std::vector<std::string_view>{"text/html", "application/json;q=0.5", ""}));
  EXPECT_EQ(request.GetAll("Accept-Encoding"), (std::vector<std::string_view>{"gzip"}));
  EXPECT_TRUE(request.GetAll("Accept-Language").empty());
}

}  // namespace
}  // namespace vantrel::http
