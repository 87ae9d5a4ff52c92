#pragma once

// The landing page and the icon on the real route table and HTTP server,
// routed as the daemon routes them, on 127.0.0.1 and a port the kernel picks.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/http/mux.h"
#include "src/server/favicon.h"
#include "src/server/landing_page.h"
#include "tests/support/loopback_server.h"

namespace vantrel::testing {

class PageServer {
 public:
  // extra: more routes, for pages that only a test needs.
  explicit PageServer(std::vector<std::pair<std::string, http::Handler>> extra = {}) {
    auto page = server::NewLandingPage(
        "", "vantrel", {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}}, "1.0.0");
    if (!page) {
      ADD_FAILURE() << page.error().Message;
      return;
    }
    extra.emplace_back("/", [page = *page](const http::Request& rq, http::Response& rs) { page->ServeHTTP(rq, rs); });
    extra.emplace_back("/favicon.ico", server::FaviconHandler());
    for (auto& [pattern, handler] : extra) {
      if (auto routed = mux.Handle(pattern, std::move(handler)); !routed) {
        ADD_FAILURE() << routed.error().Message;
        return;
      }
    }

    serving.emplace(mux.AsHandler());
  }

  std::uint16_t Port() const { return serving ? serving->Port() : 0; }

 private:
  http::Mux mux;
  std::optional<LoopbackServer> serving;  // last: stops before the routes go
};

}  // namespace vantrel::testing
