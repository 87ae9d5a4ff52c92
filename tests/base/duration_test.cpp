#include "lib/base/duration.h"

#include <gtest/gtest.h>

#include <optional>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(ParseDurationTest, Texts) {
  struct Case {
    std::string_view text;
    std::optional<std::chrono::nanoseconds> want;  // nullopt: rejected
  };
  const Case cases[] = {
      {"1h30m", 90min},
      {"1.5s", 1500ms},
      {"-2m", -2min},
      {"+5s", 5s},
      {"0", 0s},
      {"-0", 0s},
      {"168h", 168h},
      {"300ms", 300ms},
      {"1us", 1us},
      {"1\u00b5s", 1us},
      {"1\u03bcs", 1us},
      {"2ns", 2ns},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds(INT64_MAX)},
      {"-2562047h47m16.854775808s", std::chrono::nanoseconds(INT64_MIN)},
      {"2562047h47m16.854775808s", std::nullopt},
      {"9223372036854775808ns", std::nullopt},
      {"10", std::nullopt},
      {"1d", std::nullopt},
      {"7d", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {".s", std::nullopt},
      {"1 s", std::nullopt},
      {"s", std::nullopt},
      {"1.2.3s", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.want);
  }
}

TEST(ParseDurationTest, ErrorsQuoteTheText) {
  EXPECT_EQ(ParseDuration("7d").error().Message, R"(time: unknown unit "d" in duration "7d")");
  EXPECT_EQ(ParseDuration("5").error().Message, R"(time: missing unit in duration "5")");
  EXPECT_EQ(ParseDuration("").error().Message, R"(time: invalid duration "")");
}

}  // namespace
}  // namespace vantrel
