/*
 * Checks how a refused request is answered, from one failing record up to the handler built from
 * options. Served pushes a fresh request through a handler and keeps record and response together,
 * so a test sees both the answered flag and the reply. The tokens live behind the handler, so
 * successive Served objects made from the same handler drain one bucket. The fixture at the end
 * redirects the logger to a Capture, which lets the option cases compare what was logged with how
 * many requests then pass.
 */
#include "src/server/middleware.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/logger/logger.h"

namespace vantrel::server {
namespace {

using namespace std::chrono_literals;

// One middleware run on a fresh request; keeps the record and the answer.
struct Served {
  http::Request request{.Method = "GET", .Target = "/metrics", .Path = "/metrics"};
  http::Response response;
  // Holds the addresses of the two members above, so a copied Served would still point into the
  // object it was copied from.
  Request record{.Request = &request, .ResponseWriter = &response};

  explicit Served(const HandlerFunc& middleware) { middleware(record); }
};

TEST(MiddlewareTest, FailAnswersWithTheErrorText) {
  http::Response response;
  response.Set("Content-Type", "text/plain; charset=utf-8");
  Request record{.ResponseWriter = &response, .Error = ratelimit::kErrRateLimited};
  record.Fail(429);
  EXPECT_TRUE(record.answered);
  EXPECT_EQ(response.Status, 429);
  ASSERT_EQ(response.Headers.size(), 1u);  // replaced, not added
  EXPECT_EQ(response.Get("Content-Type"), "text/html");
  EXPECT_EQ(response.Body, "rate limited");

  // A middleware that forgot to set Error still gets its answer out.
  http::Response bare;
  Request noError{.ResponseWriter = &bare};
  noError.Fail(503);
  EXPECT_TRUE(noError.answered);
  EXPECT_EQ(bare.Status, 503);
  EXPECT_EQ(bare.Get("Content-Type"), "text/html");
  EXPECT_EQ(bare.Body, "");
}

TEST(MiddlewareTest, RatelimitAnswers429WhenEmpty) {
  // With an hour between tokens no refill lands during the test, so exactly the two initial tokens
  // can pass.
  auto made = ratelimit::NewRateLimiter(1h, 2);
  ASSERT_TRUE(made);
  HandlerFunc middleware = Ratelimit(std::move(*made));
  for (int i = 0; i < 2; ++i) {
    Served run(middleware);
    EXPECT_FALSE(run.record.answered);
    EXPECT_FALSE(run.record.Error);
    EXPECT_EQ(run.response.Status, 200);
    EXPECT_TRUE(run.response.Headers.empty());
  }
  Served refused(middleware);
  EXPECT_TRUE(refused.record.answered);
  // The limiter's error stays on the record, and the body below is that same error's text.
  EXPECT_EQ(refused.record.Error, ratelimit::kErrRateLimited);
  EXPECT_EQ(refused.response.Status, 429);
  EXPECT_EQ(refused.response.Get("Content-Type"), "text/html");
  EXPECT_EQ(refused.response.Body, "rate limited");
}

TEST(MiddlewareTest, WithoutLimiterEverythingPasses) {
  HandlerFunc middleware = Ratelimit(nullptr);
  for (int i = 0; i < 1000; ++i) {
    Served run(middleware);
    ASSERT_FALSE(run.record.answered);
    ASSERT_TRUE(run.response.Headers.empty());
  }
}

class Capture : public logger::Output {
 public:
  std::expected<std::size_t, Error> Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return line.size();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    // Returns a copy made under the lock, so the caller can go through it while further lines are
    // written.
    return lines;
  }

 private:
  std::mutex mu;
  std::vector<std::string> lines;
};

class SetupRateLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { logger::SetOutput(capture); }
  void TearDown() override { logger::SetOutput(nullptr); }
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
};

TEST_F(SetupRateLimitTest, Options) {
  struct Case {
    const char* name;
    bool on;
    std::chrono::nanoseconds interval;
    std::int64_t size;
    // 0 for no handler, 1 for a handler; an invalid limit still yields one, which lets everything
    // pass.
    std::size_t middlewares;
    int admitted;              // requests let through in a row; -1: all of them
    std::string_view logged;  // empty: nothing logged
  };
  const Case cases[] = {
      {"off", false, 1s, 100, 0, -1, ""},
      {"off, invalid values", false, 0ns, 0, 0, -1, ""},
      {"on", true, 1h, 3, 1, 3, ""},
      {"size zero", true, 1s, 0, 1, -1, "ratelimit middleware init error: limit must be greater than zero"},
      {"negative size", true, 1s, -1, 1, -1,
       "ratelimit middleware init error: limit must be greater than zero"},
      {"interval zero", true, 0ns, 3, 1, -1, "ratelimit middleware init error: invalid limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture is shared by all cases, so each case measures its own logging from the count at
    // its start.
    const std::size_t before = capture->Lines().size();

    std::optional<HandlerFunc> middleware =
        RateLimitMiddleware({.Use = c.on, .Interval = c.interval, .Size = c.size});
    ASSERT_EQ(middleware ? 1u : 0u, c.middlewares);

    const auto lines = capture->Lines();
    if (c.logged.empty()) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_NE(lines.back().find(c.logged), std::string::npos) << lines.back();
      EXPECT_NE(lines.back().find("level=error"), std::string::npos) << lines.back();
    }
    if (c.middlewares == 0) continue;
    // An unlimited handler is sampled with 50 requests. A limited one gets exactly its quota: for
    // "on", three pass here and the fourth, below, must be refused.
    const int tries = c.admitted < 0 ? 50 : c.admitted;
    for (int i = 0; i < tries; ++i) {
      ASSERT_FALSE(Served(*middleware).record.answered) << i;
    }
    if (c.admitted >= 0) {
      EXPECT_TRUE(Served(*middleware).record.answered);
    }
  }
}

}  // namespace
}  // namespace vantrel::server
