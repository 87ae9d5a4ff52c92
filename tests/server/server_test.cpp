#include "src/server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/http/server.h"
#include "src/logger/logger.h"
#include "tests/support/http_client.h"

namespace vantrel::server {
namespace {

using namespace std::chrono_literals;

class Capture : public logger::Output {
 public:
  std::expected<std::size_t, Error> Write(std::string_view line) override {
    std::lock_guard lock(mu);
    text.append(line);
    return line.size();
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }

 private:
  std::mutex mu;
  std::string text;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { logger::SetOutput(capture); }
  void TearDown() override { logger::SetOutput(nullptr); }
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
};

TEST_F(ServerTest, ExitSetsTheSignalOnceFromManyThreads) {
  Server s("vantrel", "1.0.0", exporter::kDefaultConfig, nullptr);
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      s.Exit();
      calls++;
    });
  }
  for (auto& t : threads) t.join();
  s.ExitSignal.Wait();
  EXPECT_TRUE(s.ExitSignal.IsSet());
  EXPECT_EQ(calls, 16);
}

// A request still running at the one-second deadline: Stop reports the
// timeout and returns without waiting for it.
TEST_F(ServerTest, StopDoesNotWaitForASlowRequest) {
  Server s("vantrel", "1.0.0", exporter::kDefaultConfig, nullptr);
  std::atomic<bool> started{false}, release{false};
  s.server = std::make_unique<http::Server>("127.0.0.1:0", [&](const http::Request&, http::Response&) {
    started = true;
    while (!release) std::this_thread::sleep_for(5ms);
  });
  std::promise<std::uint16_t> port;
  std::thread serving([&] {
    auto served = s.server->ListenAndServe([&](std::uint16_t p) { port.set_value(p); });
    EXPECT_FALSE(served);
    EXPECT_EQ(served.error(), http::kErrServerClosed);
  });
  std::uint16_t p = port.get_future().get();
  std::thread client([&] { testing::HttpGet(p, "/slow"); });
  while (!started) std::this_thread::sleep_for(1ms);

  s.Stop();
  EXPECT_FALSE(release.load()) << "Stop waited for the request";
  std::string log = capture->Text();
  EXPECT_NE(log.find("level=warning msg=\"Server shutdown timed out\""), std::string::npos) << log;
  EXPECT_EQ(log.find("Server gracefully stopped"), std::string::npos) << log;

  release = true;
  serving.join();
  s.server.reset();  // closes the connection the client still waits on
  client.join();
}

}  // namespace
}  // namespace vantrel::server
