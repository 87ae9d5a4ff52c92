#pragma once

// The landing page and the icon on the real route table and HTTP server,
// routed as the daemon routes them, on 127.0.0.1 and a port the kernel picks.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/http/mux.h"
#include "lib/http/server.h"
#include "src/server/favicon.h"
#include "src/server/landing_page.h"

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

    httpServer = std::make_unique<http::Server>("127.0.0.1:0", mux.AsHandler());
    auto bound = std::make_shared<std::promise<std::uint16_t>>();
    auto boundFuture = bound->get_future();
    thread = std::thread([this, bound] {
      auto told = std::make_shared<std::atomic<bool>>(false);
      auto served = httpServer->ListenAndServe([bound, told](std::uint16_t p) {
        if (!told->exchange(true)) bound->set_value(p);
      });
      if (!told->exchange(true)) bound->set_value(0);  // never listened
      (void)served;
    });
    port = boundFuture.get();
    if (port == 0) ADD_FAILURE() << "the server did not listen";
  }

  ~PageServer() {
    if (thread.joinable()) {
      (void)httpServer->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      thread.join();
    }
  }

  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::uint16_t Port() const { return port; }

 private:
  http::Mux mux;
  std::unique_ptr<http::Server> httpServer;
  std::thread thread;
  std::uint16_t port = 0;
};

}  // namespace vantrel::testing
