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

// A set name or message holding control characters can neither split a line
// nor recolour a terminal: in the file each is escaped, in the message (whose
// own final line end stays) and in a text field, which is then quoted too;
// valid UTF-8 is kept as it is, and so are backslashes in the message. The
// console never splits either.
TEST_F(FormatterTest, ControlCharactersAreEscaped) {
  const std::string head = "[INFO] 2024-03-01T12:00:00Z  : ";
  struct Case {
    const char* name;
    std::string text;
    std::string escaped;  // as the message
    std::string field;    // as a field value
  };
  const Case cases[] = {
      {"LF", "a\nb", R"(a\nb)", R"("a\nb")"},
      {"CR", "a\rb", R"(a\rb)", R"("a\rb")"},
      {"a forged line", "x\n[ERROR] 2024-03-01T12:00:00Z  :  forged", R"(x\n[ERROR] 2024-03-01T12:00:00Z  :  forged)",
       R"("x\n[ERROR] 2024-03-01T12:00:00Z  :  forged")"},
      {"NUL", std::string("a\0b", 3), R"(a\x00b)", R"("a\x00b")"},
      {"ESC", "\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)", R"("\x1b[31mred\x1b[0m")"},
      {"tab", "a\tb", R"(a\tb)", R"("a\tb")"},
      {"DEL and other C0", "\x7f\x01\x0b", R"(\x7f\x01\x0b)", R"("\x7f\x01\v")"},
      {"C1 control", "a\u009b2J", R"(a\u009b2J)", R"("a\u009b2J")"},
      {"line separator", "a\u2028b", R"(a\u2028b)", R"("a\u2028b")"},
      {"bytes that are not UTF-8", "a\xff\x9b\xc3", R"(a\xff\x9b\xc3)", R"("a\xff\x9b\xc3")"},
      {"valid UTF-8 kept", "caf\u00e9 \u65e5\u672c \U0001F600", "caf\u00e9 \u65e5\u672c \U0001F600",
       "caf\u00e9 \u65e5\u672c \U0001F600"},
      {"backslashes", R"(C:\n\x1b)", R"(C:\n\x1b)", R"("C:\\n\\x1b")"},
  };
  Formatter f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Time when = At(0ns);
    EXPECT_EQ(f.Format(Entry{Level::Info, when, c.text, {}, std::nullopt}).value(),
              head + " " + c.escaped + "\n");
    EXPECT_EQ(f.Format(Entry{Level::Info, when, c.text + "\n", {}, std::nullopt}).value(),
              head + " " + c.escaped + "\n\n");
    EXPECT_EQ(f.Format(Entry{Level::Info, when, "m", {{"set", c.text}}, std::nullopt}).value(),
              head + "set=" + c.field + "  m\n");

    for (const Entry& e : {Entry{Level::Info, when, c.text, {{"set", c.text}}, std::nullopt}}) {
      for (const std::string& line : {ConsoleFormatter::Plain(e), ConsoleFormatter::Coloured(e)}) {
        EXPECT_EQ(line.find_first_of(std::string("\n\r\0", 3)), line.size() - 1) << line;
      }
      EXPECT_NE(ConsoleFormatter::Coloured(e).find(" " + c.escaped + " "), std::string::npos);
    }
  }
  // Only one final line end is the message's own: a CR before it, or a
  // second one, is escaped.
  EXPECT_EQ(f.Format(Entry{Level::Info, At(0ns), "x\r\n", {}, std::nullopt}).value(), head + " x\\r\n\n");
  EXPECT_EQ(f.Format(Entry{Level::Info, At(0ns), "x\n\n", {}, std::nullopt}).value(), head + " x\\n\n\n");
}

// A field value that could read as more than one value, or as the start of
// the message, is quoted: a set named "x entries=99" must not log a second
// entries field. Values without such characters, today's error texts among
// them, are written bare as they always were.
TEST_F(FormatterTest, FieldValuesThatCouldForgeAreQuoted) {
  struct Case {
    std::string value;
    std::string_view want;
  };
  const Case cases[] = {
      {"x entries=99", R"("x entries=99")"},
      {"=", R"("=")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b)", R"("a\\b")"},
      {"x  forged message", R"("x  forged message")"},
      {"x ", R"("x ")"},
      {"soft\u00adhyphen", R"("soft\u00adhyphen")"},
      {"blacklist", "blacklist"},
      {"", ""},
      {"12.345ms", "12.345ms"},
      {" leading blank", " leading blank"},
      {"ipset list: operation not permitted", "ipset list: operation not permitted"},
      {"open /var/log/x.log: no such file or directory", "open /var/log/x.log: no such file or directory"},
      {"rename /a b/x.log /a b/x.log.1: read-only file system", "rename /a b/x.log /a b/x.log.1: read-only file system"},
      {"caf\u00e9 [v4]:80 50% #1 'q' ~{}", "caf\u00e9 [v4]:80 50% #1 'q' ~{}"},
  };
  Formatter f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto line = f.Format(Entry{Level::Info, At(0ns), "m", {{"set", c.value}, {"entries", std::int64_t{0}}}, std::nullopt});
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, fmt::format("[INFO] 2024-03-01T12:00:00Z  : set={} entries=0  m\n", c.want));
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
