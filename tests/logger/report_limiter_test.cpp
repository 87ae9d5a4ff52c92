#include "src/logger/report_limiter.h"

#include <gtest/gtest.h>

namespace vantrel::logger {
namespace {

using namespace std::chrono_literals;

// Failures at given times after the first: which are shown, and with what
// count of those left out before them.
TEST(ReportLimiterTest, AtMostOneASecond) {
  const std::string error = "write /x.log: no space left on device";
  const std::string line = "Failed to write to log, " + error;
  struct Case {
    std::chrono::milliseconds at;
    std::optional<std::string> want;  // nullopt: left out
  };
  const Case cases[] = {
      {0ms, line + "\n"},
      {1ms, std::nullopt},
      {500ms, std::nullopt},
      {999ms, std::nullopt},
      {1000ms, line + "; 3 earlier failures left out\n"},
      {1500ms, std::nullopt},
      // A second counted from the last line shown, not the last failure.
      {1999ms, std::nullopt},
      {2000ms, line + "; 2 earlier failures left out\n"},
      {9000ms, line + "\n"},
      {9001ms, std::nullopt},
      {60000ms, line + "; 1 earlier failure left out\n"},
  };
  ReportLimiter limiter;
  const ReportLimiter::Clock::time_point start{1h};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.count());
    EXPECT_EQ(limiter.Report(error, start + c.at), c.want);
  }
}

}  // namespace
}  // namespace vantrel::logger
