#include "src/server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/http/mux.h"
#include "lib/http/server.h"
#include "lib/prom/registry.h"
#include "src/logger/logger.h"
#include "src/metrics/ipset.h"
#include "src/nftables/collector.h"
#include "src/server/http_setup.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/loopback_server.h"
#include "tests/support/netns_environment.h"

namespace vantrel::server {
namespace {

using namespace std::chrono_literals;

// Scrapes list the kernel's sets: never the host's.
[[maybe_unused]] auto* const netnsEnv = ::testing::AddGlobalTestEnvironment(new testing::PrivateNetnsEnvironment);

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
  void TearDown() override {
    logger::SetOutput(nullptr);
    logger::InitDefaultLog();
  }
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
};

// The main thread already waits when the signal watcher and the serving
// thread both call Exit: it wakes, and later calls neither block nor undo it.
TEST_F(ServerTest, ExitWakesAWaiterWhoeverCallsIt) {
  Server s("vantrel", "1.0.0", exporter::kDefaultConfig, nullptr);
  std::promise<void> woke;
  std::thread waiter([&] {
    s.ExitSignal.Wait();
    woke.set_value();
  });
  EXPECT_FALSE(s.ExitSignal.IsSet());
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) callers.emplace_back([&] { s.Exit(); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(woke.get_future().wait_for(10s), std::future_status::ready);
  waiter.join();
  s.Exit();
  s.ExitSignal.Wait();  // set stays set
  EXPECT_TRUE(s.ExitSignal.IsSet());
}

// A collector that holds its scrape until released.
class Stall : public prom::Collector {
 public:
  struct Flags {
    std::atomic<bool> started{false}, release{false};
  };
  explicit Stall(std::shared_ptr<Flags> flags) : flags(std::move(flags)) {}
  void Describe(const prom::DescSink&) override {}
  void Collect(const prom::SampleSink&, const prom::GatherContext&) override {
    flags->started = true;
    while (!flags->release) std::this_thread::sleep_for(5ms);
  }

 private:
  std::shared_ptr<Flags> flags;
};

// A request still running at the one-second deadline: Stop reports the
// timeout and returns without waiting for it. The server is set up as the
// daemon sets it up, from a configuration file.
TEST_F(ServerTest, StopDoesNotWaitForASlowRequest) {
  const testing::TempDir tmp;
  const std::string config = tmp / "vantrel.yaml";
  const std::string log = tmp / "vantrel.log";
  testing::WriteFile(config, "address: 127.0.0.1\nport: 0\nlog:\n  log_path: " + log + "\n");
  // Shared with the collector, whose worker is never joined: it may still
  // read them after this test's frame is gone.
  auto flags = std::make_shared<Stall::Flags>();
  auto registry = std::make_shared<prom::Registry>();
  ASSERT_TRUE(registry->Register(std::make_shared<Stall>(flags)));
  Server s("vantrel", "1.0.0", exporter::kDefaultConfig, registry);
  ASSERT_TRUE(s.SetUp(CommandLine{.ConfigFile = config}));
  auto serving = std::make_unique<testing::LoopbackServer>(*s.server);
  std::thread client([&, p = serving->Port()] { testing::HttpGet(p, "/metrics"); });
  while (!flags->started) std::this_thread::sleep_for(1ms);

  s.Stop();
  EXPECT_FALSE(flags->release.load()) << "Stop waited for the request";
  std::string text = testing::ReadFile(log);
  EXPECT_NE(text.find("Server shutdown timed out"), std::string::npos) << text;
  EXPECT_EQ(text.find("Server gracefully stopped"), std::string::npos) << text;

  flags->release = true;
  EXPECT_EQ(serving->Served(), std::unexpected(http::kErrServerClosed));
  serving.reset();
  s.server.reset();  // closes the connection the client still waits on
  client.join();
}

// The configuration in force changes in one call; the collectors follow it,
// and whoever holds the previous configuration still sees it unchanged.
TEST_F(ServerTest, ApplyPutsAConfigurationInForceWithTheCollectorsOptions) {
  exporter::Config initial = exporter::kDefaultConfig;
  initial.IPSet.Names = {"web"};
  Server s("vantrel", "1.0.0", initial, nullptr);
  EXPECT_EQ(s.Current()->File, initial);
  EXPECT_EQ(s.IPSetCollector->Options(), (metrics::IPSetOptions{.Names = {"web"}}));
  EXPECT_EQ(s.NftablesCollector->Options().Mode, nftables::Enabled::Off);

  std::shared_ptr<const Configuration> before = s.Current();
  exporter::Config changed = initial;
  changed.IPSet = {.Names = {"db", "mail"}, .CountMode = "auto", .ExtendedMetrics = true};
  changed.Nftables.Enabled = "auto";
  Configuration next = Configure(changed, {}, 1 << 16);
  next.Settings.ScrapeUri = "http://127.0.0.1:1/x";
  auto applied = std::make_shared<const Configuration>(next);
  s.Apply(applied);
  EXPECT_EQ(s.Current(), applied);
  EXPECT_EQ(s.IPSetCollector->Options(),
            (metrics::IPSetOptions{.Names = {"db", "mail"}, .Mode = metrics::CountMode::Auto, .ExtendedMetrics = true}));
  EXPECT_EQ(s.NftablesCollector->Options().Mode, nftables::Enabled::Auto);
  EXPECT_EQ(before->File, initial);
  EXPECT_EQ(before->Settings, config::Settings{});
}

// The HTTP step on its own: the routes it makes, and where in it the
// rate-limit middleware joins the chain.
TEST_F(ServerTest, SetupHttpServerRoutesAndAddsTheRateLimitAfterTheFirstRoutes) {
  struct Case {
    std::string metricsPath;
    std::string error;  // empty: set up
    std::size_t middlewares;
  };
  const Case cases[] = {
      {"/metrics", "", 1},
      {"metrics", "invalid metrics path \"metrics\": must begin with \"/\"", 0},
      {"/healthz", "invalid metrics path \"/healthz\": the path is taken by another route", 0},
      {"/", "invalid metrics path \"/\": the path is taken by another route", 1},
      {"/favicon.ico", "invalid metrics path \"/favicon.ico\": the path is taken by another route", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metricsPath);
    exporter::Config file = exporter::kDefaultConfig;
    file.Address = "127.0.0.1";
    file.Port = 0;
    file.MetricsPath = c.metricsPath;
    const Configuration config =
        Configure(file, {.ConfigFile = "/nonexistent/vantrel.yaml", .RateLimit = {.Use = true, .Interval = 1s, .Size = 5}},
                  1 << 16);
    std::vector<HandlerFunc> middlewares;
    auto serving = SetupHttpServer(
        {.Config = config, .Name = "vantrel", .Version = "1.0.0", .Registry = std::make_shared<prom::Registry>()},
        middlewares);
    EXPECT_EQ(middlewares.size(), c.middlewares);
    if (!c.error.empty()) {
      ASSERT_FALSE(serving);
      EXPECT_EQ(serving.error().Message, c.error);
      continue;
    }
    ASSERT_TRUE(serving) << serving.error().Message;
    EXPECT_FALSE(serving->WebConfig);
    testing::LoopbackServer loopback(*serving->Server);
    auto health = testing::HttpGet(loopback.Port(), "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->Body, "{\"status\":\"ok\",\"message\":\"vantrel is running normally.\"}\n");
    EXPECT_EQ(health->Headers["content-type"], "application/json");
    for (const char* path : {"/", "/favicon.ico"}) {
      auto got = testing::HttpGet(loopback.Port(), path);
      ASSERT_TRUE(got) << path;
      EXPECT_EQ(got->Status, 200) << path;
    }
  }
  EXPECT_NE(capture->Text().find("Server is running on 127.0.0.1:0"), std::string::npos) << capture->Text();
}

}  // namespace
}  // namespace vantrel::server
