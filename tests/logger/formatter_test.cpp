#include "src/logger/formatter.h"

#include <stdlib.h>

#include <ctime>

#include <gtest/gtest.h>

namespace vantrel::logger {
namespace {

using namespace std::chrono;

// Runs the formatter in a fixed time zone, restoring the old one after.
class FormatterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = ::getenv("TZ")) oldTz = tz;
    UseZone("UTC0");
  }
  void TearDown() override {
    if (oldTz) {
      ::setenv("TZ", oldTz->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static void UseZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  std::optional<std::string> oldTz;
};

// 2024-03-01T12:00:00Z plus the given fraction.
Time At(nanoseconds frac) { return Time(seconds(1709294400)) + duration_cast<Time::duration>(frac); }

TEST_F(FormatterTest, TimeText) {
  struct Case {
    const char* zone;
    nanoseconds frac;
    std::string_view want;
  };
  const Case cases[] = {
      {"UTC0", 0ns, "2024-03-01T12:00:00Z"},
      {"UTC0", 500ms, "2024-03-01T12:00:00.5Z"},
      {"UTC0", 123456789ns, "2024-03-01T12:00:00.123456789Z"},
      {"UTC0", 120us, "2024-03-01T12:00:00.00012Z"},
      {"IST-5:30", 0ns, "2024-03-01T17:30:00+05:30"},
      {"BRT3", 10ms, "2024-03-01T09:00:00.01-03:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    UseZone(c.zone);
    EXPECT_EQ(Rfc3339Nano(At(c.frac)), c.want);
  }
}

TEST_F(FormatterTest, Lines) {
  const Caller caller{"/src/vantrel/src/metrics/ipset.cpp", 42};
  const Time when = At(500ms);
  struct Case {
    const char* name;
    Entry entry;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain", {Level::Info, when, "started", {}, caller},
       "[INFO] 2024-03-01T12:00:00.5Z  [/src/vantrel/src/metrics/ipset.cpp:42]:  started\n"},
      {"error field left out", {Level::Error, when, "Failed to list ipsets", {{"error", Error{"boom"}}}, caller},
       "[ERROR] 2024-03-01T12:00:00.5Z  [/src/vantrel/src/metrics/ipset.cpp:42]:  Failed to list ipsets\n"},
      {"text and integer fields in their order",
       {Level::Debug, when, "listed", {{"set", std::string("blacklist")}, {"entries", std::int64_t{-3}}}, caller},
       "[DEBUG] 2024-03-01T12:00:00.5Z  [/src/vantrel/src/metrics/ipset.cpp:42]: set=blacklist entries=-3  listed\n"},
      {"bool kept, double left out",
       {Level::Warning, when, "w", {{"ratio", 0.5}, {"ok", true}}, caller},
       "[WARNING] 2024-03-01T12:00:00.5Z  [/src/vantrel/src/metrics/ipset.cpp:42]: ok=true  w\n"},
      {"time field", {Level::Info, when, "t", {{"at", At(0ns)}}, caller},
       "[INFO] 2024-03-01T12:00:00.5Z  [/src/vantrel/src/metrics/ipset.cpp:42]: at=2024-03-01 12:00:00 +0000 UTC  t\n"},
      {"message ending in a line end", {Level::Info, when, "Shutting down server...\n", {}, caller},
       "[INFO] 2024-03-01T12:00:00.5Z  [/src/vantrel/src/metrics/ipset.cpp:42]:  Shutting down server...\n\n"},
      {"no caller", {Level::Info, when, "m", {}, std::nullopt}, "[INFO] 2024-03-01T12:00:00.5Z  :  m\n"},
      {"level without a word", {static_cast<Level>(9), when, "m", {}, std::nullopt},
       "[UNKNOWN] 2024-03-01T12:00:00.5Z  :  m\n"},
      // Placeholders in the message: those filled before it stay as text, and
      // the template's own %extends% comes first.
      {"placeholders in the message",
       {Level::Info, when, "%time% %levelname% %extends%", {{"k", std::string("v")}}, std::nullopt},
       "[INFO] 2024-03-01T12:00:00.5Z  : k=v  %time% %levelname% %extends%\n"},
      // A field value holding %extends% takes the next field.
      {"placeholder in a field value",
       {Level::Info, when, "m", {{"a", std::string("<%extends%>")}, {"b", std::string("x")}}, std::nullopt},
       "[INFO] 2024-03-01T12:00:00.5Z  : a=<b=x > %extends% m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Formatter f;
    auto line = f.Format(c.entry);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, c.want);
  }
}

TEST_F(FormatterTest, CustomLayouts) {
  Formatter f;
  f.TimestampFormat = "%Y/%m/%d %H:%M";
  f.LogFormat = "%levelname%|%time%|%message%|%message%";
  auto line = f.Format(Entry{Level::Info, At(0ns), "hi", {}, std::nullopt});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "INFO|2024/03/01 12:00|hi|%message%");
}

}  // namespace
}  // namespace vantrel::logger
