/*
 * Covers the way from an argument vector to option values, and the integer syntax used on that
 * way. The fixture registers the daemon's flags in one application; parse() runs it and returns
 * either the values or the error message, so a table row can state either outcome. The values are
 * read through free functions that take no application, so they must be read right after the parse
 * that set them. The last test calls flags::ParseInt64 directly for bases, underscores and range.
 */
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "lib/flags/application.h"
#include "lib/flags/int64_text.h"
#include "src/config/flags.h"
#include "src/exporter/flags.h"
#include "src/server/options.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Every option value after a successful parse; the initialisers are the
// values with no arguments at all.
struct Values {
  std::string scrapeUri;
  bool insecure = false;
  std::string config = "/etc/quensa-exporter/vantrel.yaml";
  std::chrono::nanoseconds interval = 1s;
  std::int64_t size = 100;
  bool useRatelimit = false;
  bool help = false;
  // Compares all fields, so a field added later takes part without further code.
  bool operator==(const Values&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Values. Without it a failure would not show the fields by name.
void PrintTo(const Values& v, std::ostream* os) {
  *os << "scrape_uri=" << v.scrapeUri << " insecure=" << v.insecure << " config=" << v.config
      << " interval=" << v.interval.count() << "ns size=" << v.size
      << " use_ratelimit=" << v.useRatelimit << " help=" << v.help;
}

// The daemon's table, registered the way process start does it.
class ParseTest : public ::testing::Test {
 protected:
  ParseTest() {
    config::RegisterFlags(app);
    exporter::RegisterFlags(app);
    server::RegisterFlags(app);
  }

  // Values after a successful parse, or the error message.
  std::variant<Values, std::string> parse(const std::vector<std::string>& args) {
    auto outcome = app.Parse(args);
    if (!outcome) return outcome.error().Message;
    const server::RateLimitOptions rate = server::RateLimitFlags();
    // Positional, so the order must follow the fields of Values; two swapped bools would still
    // compile.
    Values v{config::ScrapeUriFlag(), config::InsecureFlag(), exporter::ConfigFileFlag(),
             rate.Interval,           rate.Size,              rate.Use,
             outcome->Help};
    // A help row therefore checks only that help was reached: "--config a --help" expects the
    // default config, not "a".
    if (v.help) v = Values{.help = true};  // values are not applied once help is reached
    return v;
  }

  // GoogleTest builds a new fixture for each test, but the rows of one table share this
  // application.
  flags::Application app{"/usr/sbin/vantrel"};
};

TEST_F(ParseTest, ArgumentVectors) {
  struct Case {
    std::vector<std::string> args;
    std::variant<Values, std::string> want;  // a string: the error message
  };
  // A separate token that starts with a dash is not taken as a value, so -5 needs the = form or a
  // preceding --. Short options take their value only from the next token: in -sc the c follows s
  // directly, so s has none. Arguments are handled from left to right, so --help hides later
  // mistakes but not earlier ones. After the first plain argument everything is left over and
  // reported together, with --config=/a split in two, -sc split into -s -c, and the -- dropped.
  const Case cases[] = {
      {{}, Values{}},
      {{"--config", "/tmp/a.yaml"}, Values{.config = "/tmp/a.yaml"}},
      {{"--config=/tmp/a.yaml"}, Values{.config = "/tmp/a.yaml"}},
      {{"-c", "/tmp/a.yaml"}, Values{.config = "/tmp/a.yaml"}},
      {{"-c=/tmp/a.yaml"}, "expected argument for flag '-c'"},
      {{"-c/tmp/a.yaml"}, "expected argument for flag '-c'"},
      {{"--config", "-x"}, "expected argument for flag '--config'"},
      {{"--config=-x"}, Values{.config = "-x"}},
      {{"--config="}, Values{.config = ""}},
      {{"--config"}, "expected argument for flag '--config'"},
      {{"--config", "a", "--config=b"}, Values{.config = "b"}},  // last one wins
      {{"-sc", "x"}, "expected argument for flag '-s'"},
      {{"-s", "http://h/", "--use_ratelimit"}, Values{.scrapeUri = "http://h/", .useRatelimit = true}},
      {{"--insecure"}, Values{.insecure = true}},
      {{"--insecure", "--no-insecure"}, Values{}},
      {{"--insecure=true"}, "unexpected argument 'true'"},
      {{"--no-config"}, "unknown long flag '--no-config'"},
      {{"--no-"}, "unknown long flag '--no-'"},
      {{"---config"}, "unknown long flag '---config'"},
      {{"-h"}, "unknown short flag '-h'"},
      {{"-\xc3\xa9"}, "unknown short flag '-\xc3\xa9'"},  // one character, two bytes
      {{"-\xff"}, "unknown short flag '-\xff'"},
      {{"--version"}, "unknown long flag '--version'"},
      {{"--help", "--bogus", "x"}, Values{.help = true}},
      {{"--config", "a", "--help"}, Values{.help = true}},
      {{"--bogus", "--help"}, "unknown long flag '--bogus'"},
      {{"--no-help"}, Values{}},
      {{"-"}, Values{}},
      {{"--"}, Values{}},
      {{"--", "a"}, "unexpected argument 'a'"},
      {{"--", "--help"}, "unexpected argument '--help'"},
      {{"--config", "--", "-x"}, Values{.config = "-x"}},  // after --, -x is a plain value
      {{""}, "unexpected argument ''"},
      {{"x", "--help"}, "unexpected arguments 'x --help'"},
      // Left-over options are written back piece by piece, with their dashes.
      {{"x", "--config=/a", "-sc", "--", "y"}, "unexpected arguments 'x --config /a -s -c y'"},
      {{"--rate_limit_size=0x10"}, Values{.size = 16}},
      {{"--rate_limit_size=-0b1_0"}, Values{.size = -2}},
      {{"--rate_limit_size", "-5"}, "expected argument for flag '--rate_limit_size'"},
      {{"--rate_limit_size=ten"}, "strconv.ParseInt: parsing \"ten\": invalid syntax"},
      {{"--rate_limit_size="}, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {{"--rate_limit_interval=90s"}, Values{.interval = 90s}},
      {{"--rate_limit_interval=5"}, "time: missing unit in duration \"5\""},
  };
  for (const Case& c : cases) {
    std::string trace;
    // The brackets show where each argument ends and make an empty one visible as [].
    for (const std::string& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(parse(c.args), c.want);
  }
}

TEST_F(ParseTest, EachParseStartsFromEmptyValues) {
  ASSERT_TRUE(app.Parse(std::vector<std::string>{"-s", "http://h/", "--insecure", "--use_ratelimit"}));
  // The explicit variant type is needed because the comparison of variants is a template and does
  // not convert a bare Values.
  EXPECT_EQ(parse({}), (std::variant<Values, std::string>(Values{})));
}

// No recursion and no quadratic work: a huge vector ends in the usual error.
TEST_F(ParseTest, HugeArgumentVectors) {
  std::vector<std::string> many(1'000'000, "--insecure");
  EXPECT_EQ(parse(many), (std::variant<Values, std::string>(Values{.insecure = true})));

  // The error sits in the last element, so the parser has to get through all the others first.
  many.back() = "--bogus";
  EXPECT_EQ(parse(many), (std::variant<Values, std::string>("unknown long flag '--bogus'")));

  // A single token of a million short options; the first s already fails, as more letters follow
  // it instead of a value.
  std::vector<std::string> run{"-" + std::string(1'000'000, 's')};
  EXPECT_EQ(parse(run), (std::variant<Values, std::string>("expected argument for flag '-s'")));

  std::vector<std::string> rest(200'000, "x");
  auto got = parse(rest);
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  // The message joins 200,000 one-letter arguments with 199,999 blanks, which makes 2 * 200,000 -
  // 1 characters between the quotes.
  EXPECT_EQ(std::get<std::string>(got).size(), std::string("unexpected arguments ''").size() + 2 * 200'000 - 1);
}

TEST(ParseInt64Test, Texts) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;  // nullopt: rejected
  };
  // A leading 0 alone means octal, so 010 is 8 and 08 is rejected. An underscore may stand between
  // digits or right after a base prefix, but not first, last or doubled. The negative limit
  // reaches one further than the positive one, and sixteen hex f digits are out of range instead
  // of wrapping to -1.
  const Case cases[] = {
      {"0", 0},
      {"+5", 5},
      {"-17", -17},
      {"0x1F", 31},
      {"0X_1f", 31},
      {"010", 8},
      {"0o17", 15},
      {"0b101", 5},
      {"1_000_000", 1'000'000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"0xffffffffffffffff", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"0x", std::nullopt},
      {"08", std::nullopt},
      {"0b2", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = flags::ParseInt64(c.text);
    // Turning the result into an optional drops the reason for a rejection; the two checks after
    // the loop tell bad syntax from a value out of range.
    EXPECT_EQ(got ? std::optional(*got) : std::nullopt, c.want);
  }
  EXPECT_EQ(flags::ParseInt64("1__0").error().Message, "strconv.ParseInt: parsing \"1__0\": invalid syntax");
  EXPECT_EQ(flags::ParseInt64("-9223372036854775809").error().Message,
            "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range");
}

}  // namespace
}  // namespace vantrel
