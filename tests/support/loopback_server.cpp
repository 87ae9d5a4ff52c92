/*
 * Runs an HTTP server on a background thread for the life of the object, either one it owns or one
 * the caller keeps alive. start hands the bound port back from that thread through one promise,
 * and the result of ListenAndServe through another. Shutdown, Served and the destructor all rely
 * on the shared future of the second.
 */
#include "tests/support/loopback_server.h"

#include <gtest/gtest.h>

#include <atomic>

namespace vantrel::testing {

LoopbackServer::LoopbackServer(http::Handler handler, http::ServerOptions options, std::string address)
    : owned(std::make_unique<http::Server>(http::ServerSetup{.Address = std::move(address),
                                                             .Handler = std::move(handler),
                                                             .Options = options,
                                                             .ErrorLog =
                                                                 [this](std::string_view line) {
                                                                   // Lines can arrive on another thread while a test
                                                                   // reads the log, so ErrorLog takes the same lock.
                                                                   std::lock_guard lock(logMutex);
                                                                   log.emplace_back(line);
                                                                 }})),
      server(owned.get()) {
  start();
}

LoopbackServer::LoopbackServer(http::Server& server) : server(&server) { start(); }

void LoopbackServer::start() {
  served = servedPromise.get_future().share();
  // Shared with the thread, because start can give up after 30 s while the thread still has to set
  // the value.
  auto bound = std::make_shared<std::promise<std::uint16_t>>();
  std::future<std::uint16_t> boundPort = bound->get_future();
  thread = std::thread([this, bound] {
    auto told = std::make_shared<std::atomic<bool>>(false);
    auto result = server->ListenAndServe([bound, told](std::uint16_t p) {
      // A promise accepts one value and a second set_value throws; the exchange lets only the
      // first caller set it.
      if (!told->exchange(true)) bound->set_value(p);
    });
    if (!told->exchange(true)) bound->set_value(0);  // never listened
    servedPromise.set_value(std::move(result));
  });
  if (boundPort.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the server did not listen within 30 s";
    return;
  }
  port = boundPort.get();
  if (port == 0) ADD_FAILURE() << "the server did not listen: " << served.get().error().Message;
}

std::expected<void, Error> LoopbackServer::Shutdown(std::chrono::steady_clock::duration deadline) {
  auto done = server->Shutdown(std::chrono::steady_clock::now() + deadline);
  // Waits until ListenAndServe has returned too, so Served no longer blocks afterwards.
  served.wait();
  return done;
}

std::expected<void, Error> LoopbackServer::Served() { return served.get(); }

std::vector<std::string> LoopbackServer::ErrorLog() {
  std::lock_guard lock(logMutex);
  return log;
}

LoopbackServer::~LoopbackServer() {
  // A zero wait just asks whether serving has ended; if not, Shutdown must come first or the join
  // could block forever.
  if (served.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    (void)server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }
  if (thread.joinable()) thread.join();
}

}  // namespace vantrel::testing
