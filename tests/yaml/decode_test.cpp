/*
 * Checks how YAML text is decoded into records over values that are already there. Absent or
 * unknown keys leave a field as it was, null empties it, and a value of the wrong type is noted
 * while decoding goes on, so such errors come out together in one message. Syntax, anchor, merge
 * and standard tag faults give a message of their own instead. Many tests go through decode(),
 * which starts from a copy of kDefaults; others call the library directly, and the last two feed
 * DecodeStream from a Reader.
 */
#include "lib/yaml/decode.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/yaml/record.h"

namespace vantrel {
namespace {

using namespace yaml::testing;

using namespace std::chrono_literals;
using yaml::testing::kDefaults;
using Names = std::vector<std::string>;

// config holds whatever was decoded even when error is set, which lets tests check that a failed
// field kept its default and that later fields were still read.
struct Decoded {
  Record config;
  std::string error;  // empty on success
};

// Decodes over the built-in defaults, as the first reading pass does.
Decoded decode(std::string_view text) {
  Decoded d{kDefaults, ""};
  if (auto done = yaml::Unmarshal(text, RecordFields(), d.config); !done) {
    d.error = done.error().Message;
  }
  return d;
}

// Builds the message for exactly one type error: the fixed heading, then the entry indented by two
// spaces with its line. Faults that stop decoding have no such heading and are compared as plain
// text.
std::string oneError(int line, std::string_view entry) {
  return "yaml: unmarshal errors:\n  line " + std::to_string(line) + ": " + std::string(entry);
}

TEST(DecodeTest, OnlyPortGivenKeepsEveryOtherDefault) {
  Decoded d = decode("port: 8080\n");
  ASSERT_EQ(d.error, "");
  Record want = kDefaults;
  want.Port = 8080;
  EXPECT_EQ(d.config, want);
}

TEST(DecodeTest, DefaultsStatedInFullDecodeToTheDefaults) {
  Decoded d = decode(R"(log:
  level: info
  log_path: /var/log/vantrel.log
  max_size: 10MB
  max_age: 168h
address: 0.0.0.0
port: 9115
metricsPath: /metrics
ipset:
  update_interval: 15
  names:
    - all
insecure: false
)");
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.config, kDefaults);
}

// A plain scalar gets its YAML type first and is then converted. 010 is octal 8, 9115.9 and
// -9115.9 lose their fraction towards zero, and null gives 0 rather than the default. Quoted
// digits are a string and refused, unless an !!int tag says otherwise. 09 is no valid octal number
// and counts as a string, while 9223372036854775808 is still an integer but one past the int64
// range.
TEST(DecodeTest, IntegerField) {
  struct Case {
    std::string_view value;
    std::optional<std::int64_t> want;  // nullopt: the error below
    std::string_view error = "";
  };
  const Case cases[] = {
      {"0x239b", 9115},
      {"0X239B", 9115},
      {"010", 8},
      {"0o17", 15},
      {"0b101", 5},
      {"-0b101", -5},
      {"9_115", 9115},
      {"0x_23_9b", 9115},
      {"+42", 42},
      {"-42", -42},
      {"0", 0},
      {"9115.9", 9115},
      {"-9115.9", -9115},
      {"1e3", 1000},
      {"1_0.5", 10},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"~", 0},
      {"", 0},
      {"!!int \"12\"", 12},
      {"!!float 12", 12},
      {"\"9115\"", std::nullopt, "cannot unmarshal !!str `9115` into int64"},
      {"'9115'", std::nullopt, "cannot unmarshal !!str `9115` into int64"},
      {"many", std::nullopt, "cannot unmarshal !!str `many` into int64"},
      {"09", std::nullopt, "cannot unmarshal !!str `09` into int64"},
      {"0x", std::nullopt, "cannot unmarshal !!str `0x` into int64"},
      {"yes", std::nullopt, "cannot unmarshal !!bool `yes` into int64"},
      {"9223372036854775808", std::nullopt, "cannot unmarshal !!int `9223372...` into int64"},
      {"1e19", std::nullopt, "cannot unmarshal !!float `1e19` into int64"},
      {"-.inf", std::nullopt, "cannot unmarshal !!float `-.inf` into int64"},
      {".nan", std::nullopt, "cannot unmarshal !!float `.nan` into int64"},
      {"2001-12-14", std::nullopt, "cannot unmarshal !!timestamp `2001-12-14` into int64"},
      {"!!str 12", std::nullopt, "cannot unmarshal !!str `12` into int64"},
      {"[1]", std::nullopt, "cannot unmarshal !!seq into int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Decoded d = decode("port: " + std::string(c.value) + "\n");
    if (c.want) {
      EXPECT_EQ(d.error, "");
      EXPECT_EQ(d.config.Port, *c.want);
    } else {
      EXPECT_EQ(d.error, oneError(1, c.error));
      EXPECT_EQ(d.config.Port, 9115);
    }
  }
}

// Text is read as a duration with units, quoted or not, so "24h" works but "3600" fails for lack
// of a unit. Unquoted, 3600 is a number, and 1.9 is cut to 1ns. There is no unit for days, so 7d
// is refused.
TEST(DecodeTest, DurationField) {
  struct Case {
    std::string_view value;
    std::optional<std::chrono::nanoseconds> want;
    std::string_view error = "";
  };
  const Case cases[] = {
      {"24h", 24h},
      {"\"24h\"", 24h},
      {"1h30m", 90min},
      {"-2m", -2min},
      {"3600", 3600ns},  // a bare number counts nanoseconds
      {"1.9", 1ns},
      {"0x10", 16ns},
      {"~", 0ns},
      {"7d", std::nullopt, "cannot unmarshal !!str `7d` into time.Duration"},
      {"\"3600\"", std::nullopt, "cannot unmarshal !!str `3600` into time.Duration"},
      {"on", std::nullopt, "cannot unmarshal !!bool `on` into time.Duration"},
      {"1e300", std::nullopt, "cannot unmarshal !!float `1e300` into time.Duration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Decoded d = decode("log:\n  max_age: " + std::string(c.value) + "\n");
    if (c.want) {
      EXPECT_EQ(d.error, "");
      EXPECT_EQ(d.config.Logging.MaxAge, *c.want);
    } else {
      EXPECT_EQ(d.error, oneError(2, c.error));
    }
  }
}

// Case matters, so the mixed yEs is a string, and so is a quoted yes without a !!bool tag. The
// number 1 is not taken as true.
TEST(DecodeTest, BoolField) {
  const char* truths[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                          "True", "TRUE", "on",  "On",  "ON",  "!!bool \"yes\""};
  const char* falsities[] = {"n",     "N",     "no",  "No",  "NO",  "false",
                             "False", "FALSE", "off", "Off", "OFF", "~"};
  for (const char* text : truths) {
    SCOPED_TRACE(text);
    Scrape s;
    EXPECT_TRUE(yaml::Unmarshal("insecure: " + std::string(text), ScrapeFields(), s));
    EXPECT_TRUE(s.Insecure);
  }
  for (const char* text : falsities) {
    SCOPED_TRACE(text);
    // Starts from true, so that a key that was skipped could not pass for false.
    Scrape s{.Insecure = true};
    EXPECT_TRUE(yaml::Unmarshal("insecure: " + std::string(text), ScrapeFields(), s));
    EXPECT_FALSE(s.Insecure);
  }
  struct Bad {
    const char* text;
    const char* entry;
  };
  const Bad bad[] = {
      {"1", "cannot unmarshal !!int `1` into bool"},
      {"maybe", "cannot unmarshal !!str `maybe` into bool"},
      {"\"yes\"", "cannot unmarshal !!str `yes` into bool"},
      {"yEs", "cannot unmarshal !!str `yEs` into bool"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    Scrape s;
    auto done = yaml::Unmarshal("insecure: " + std::string(b.text), ScrapeFields(), s);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message, oneError(1, b.entry));
  }
}

// A string field takes the scalar's text as written, not its typed value: 0x10 stays 0x10 and does
// not become 16. An unquoted ~ is null and gives an empty string, while a quoted one is that
// character.
TEST(DecodeTest, StringField) {
  struct Case {
    std::string_view value;
    std::optional<std::string> want;
    std::string_view error = "";
  };
  const Case cases[] = {
      {"5", "5"},
      {"yes", "yes"},
      {"0x10", "0x10"},
      {"2001-12-14", "2001-12-14"},
      {"\"~\"", "~"},
      {"~", ""},
      {"null", ""},
      {"", ""},
      {"'it''s'", "it's"},
      {"\"a\\tb\"", "a\tb"},
      {"!custom x", "x"},
      {"[debug]", std::nullopt, "cannot unmarshal !!seq into string"},
      {"{a: 1}", std::nullopt, "cannot unmarshal !!map into string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Decoded d = decode("log:\n  level: " + std::string(c.value) + "\n");
    if (c.want) {
      EXPECT_EQ(d.error, "");
      EXPECT_EQ(d.config.Logging.Level, *c.want);
    } else {
      EXPECT_EQ(d.error, oneError(2, c.error));
      EXPECT_EQ(d.config.Logging.Level, "info");
    }
  }
}

// A null item becomes an empty string, but a null list becomes an empty list. If the value is no
// list at all, the old names stay; if only some items are bad, the list is replaced by the good
// ones.
TEST(DecodeTest, StringListField) {
  struct Case {
    std::string_view text;
    Names want;
    std::string_view error = "";
  };
  const Case cases[] = {
      {"names: [a, b]", {"a", "b"}},
      {"names:\n  - blacklist\n  - whitelist", {"blacklist", "whitelist"}},
      {"names: []", {}},
      {"names: ~", {}},
      {"names: [a, ~, 1, yes, \"q\"]", {"a", "", "1", "yes", "q"}},
      {"names: a", {"all"}, "line 1: cannot unmarshal !!str `a` into []string"},
      {"names: {a: 1}", {"all"}, "line 1: cannot unmarshal !!map into []string"},
      // A bad item is left out; the others keep their order.
      {"names:\n  - a\n  - [b]\n  - c\n  - {d: 1}\n  - e",
       {"a", "c", "e"},
       "line 3: cannot unmarshal !!seq into string\n  line 5: cannot unmarshal !!map into string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Sets ipset = kDefaults.IPSet;
    yaml::Fields<Sets> fields("test.Sets");
    fields.Strings("names", &Sets::Names);
    auto done = yaml::Unmarshal(c.text, fields, ipset);
    EXPECT_EQ(done ? "" : done.error().Message,
              c.error.empty() ? "" : "yaml: unmarshal errors:\n  " + std::string(c.error));
    EXPECT_EQ(ipset.Names, c.want);
  }
}

// metricsPath differs from both spellings only in case, so neither matches. insecure: maybe is no
// error either, because the value under an unknown key is not converted.
TEST(DecodeTest, KeysMatchExactlyAndUnknownOnesAreSkipped) {
  Decoded d = decode(
      "metricspath: /other\nMetricsPath: /other\nscrape_uri: http://x\ninsecure: maybe\nextra: [1, "
      "{a: b}]\n");
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.config, kDefaults);

  // The same holds the other way round: Scrape does not know port and log, so one text can be
  // decoded once per field set.
  Scrape s;
  ASSERT_TRUE(
      yaml::Unmarshal("port: many\nlog: 5\nscrape_uri: http://x\n", ScrapeFields(), s));
  EXPECT_EQ(s, (Scrape{.ScrapeUri = "http://x"}));
}

// Null does not bring kDefaults back: a null log section equals Log{}, while address outside it
// keeps 0.0.0.0.
TEST(DecodeTest, NullEmptiesFieldsAndSectionsWithoutRestoringDefaults) {
  Decoded log = decode("log:\n");
  ASSERT_EQ(log.error, "");
  EXPECT_EQ(log.config.Logging, Log{});
  EXPECT_EQ(log.config.Address, "0.0.0.0");

  Decoded ipset = decode("ipset: ~\naddress: null\n");
  ASSERT_EQ(ipset.error, "");
  EXPECT_EQ(ipset.config.IPSet, Sets{});
  EXPECT_EQ(ipset.config.Address, "");

  // A document that is null as a whole empties the whole record.
  for (std::string_view text : {"~\n", "---\n", "--- null\n"}) {
    SCOPED_TRACE(text);
    Decoded d = decode(text);
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.config, Record{});
  }
}

// Text without any document is a success that changes nothing, unlike a document that is present
// but null, which empties the record.
TEST(DecodeTest, NoDocumentDecodesNothing) {
  for (std::string_view text : {"", "\n\n", "# only a comment\n  # another\n"}) {
    SCOPED_TRACE(text);
    Decoded d = decode(text);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.config, kDefaults);
  }
}

// A repeated key is applied again, so the last port wins and the second names list replaces the
// first rather than adding to it. In log, level ends as warn, max_size keeps 1MB from the first
// section, and max_age is still the default 168h.
TEST(DecodeTest, DuplicateKeysDecodeInDocumentOrder) {
  Decoded d = decode(R"(port: 1
port: 2
ipset:
  names: [a, b]
  names: [c]
log:
  level: debug
  max_size: 1MB
log:
  level: warn
  log_path: /tmp/x.log
)");
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.config.Port, 2);
  EXPECT_EQ(d.config.IPSet.Names, Names{"c"});
  // The second section is applied over the first, key by key.
  EXPECT_EQ(
      d.config.Logging,
      (Log{.Level = "warn", .LogPath = "/tmp/x.log", .MaxSize = "1MB", .MaxAge = 168h}));
}

// Anchors work even under keys the record does not know, such as shared and the top-level names,
// and a value set in one field can be reused in another, as with the 30 that port takes from
// update_interval.
TEST(DecodeTest, AnchorsAndAliases) {
  Decoded d = decode(R"(shared: &host 10.0.0.1
address: *host
names: &list [a, b]
ipset:
  names: *list
  update_interval: &n 30
port: *n
)");
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.config.Address, "10.0.0.1");
  EXPECT_EQ(d.config.IPSet.Names, (Names{"a", "b"}));
  EXPECT_EQ(d.config.IPSet.UpdateInterval, 30);
  EXPECT_EQ(d.config.Port, 30);

  EXPECT_EQ(decode("address: *nowhere\n").error, "yaml: unknown anchor 'nowhere' referenced");
  EXPECT_EQ(decode("x: &a [1, *a]\n").error, "yaml: anchor 'a' value contains itself");
  // An alias carries the line of the value it names.
  EXPECT_EQ(decode("x: &v many\n\nport: *v\n").error,
            oneError(1, "cannot unmarshal !!str `many` into int64"));
}

// Own keys beat merged ones wherever the << stands, and among several merged mappings the first
// that has a key wins: port 1 comes from a, while address is only in b and comes from there.
TEST(DecodeTest, MergeKeys) {
  struct Case {
    const char* name;
    std::string_view text;
    Record want;
  };
  Record ownWins = kDefaults;
  ownWins.Address = "127.0.0.1";
  ownWins.Port = 2000;
  Record earlierWins = kDefaults;
  earlierWins.Port = 1;
  earlierWins.Address = "b";
  Record section = kDefaults;
  section.Logging.Level = "debug";
  section.Logging.MaxSize = "1MB";
  // Only log_path differs from the defaults: the merged log, with its level debug and max_size
  // 1MB, is dropped as a whole.
  Record wholeKey = kDefaults;
  wholeKey.Logging.LogPath = "/x.log";
  const Case cases[] = {
      {"own keys win, after the merge",
       "base: &b {address: 127.0.0.1, port: 1000}\n<<: *b\nport: 2000\n", ownWins},
      {"own keys win, before the merge",
       "base: &b {address: 127.0.0.1, port: 1000}\nport: 2000\n<<: *b\n", ownWins},
      {"earlier mappings win", "a: &a {port: 1}\nb: &b {port: 2, address: b}\n<<: [*a, *b]\n",
       earlierWins},
      {"inside a section", "d: &d {level: debug, max_size: 2MB}\nlog:\n  <<: *d\n  max_size: 1MB\n",
       section},
      // The key is merged, not the section's contents: the own log replaces it.
      {"a merged key is replaced whole",
       "d: &d\n  log: {level: debug, max_size: 1MB}\n<<: *d\nlog: {log_path: /x.log}\n", wholeKey},
      {"a quoted << is an ordinary key", "d: &d {port: 1}\n\"<<\": *d\n", kDefaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decode(c.text);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.config, c.want);
  }
  // One scalar among mappings is enough to refuse the merge, and a list reached through an alias
  // is checked the same way.
  for (std::string_view bad : {"<<: 5\n", "<<: [{port: 1}, x]\n", "a: &a [1]\n<<: *a\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decode(bad).error, "yaml: map merge requires map or sequence of maps as the value");
  }
}

TEST(DecodeTest, OnlyTheFirstDocumentIsRead) {
  EXPECT_EQ(decode("port: 1\n---\nport: 2\n").config.Port, 1);
  // The second document is never parsed, so its faults do not matter.
  Decoded d = decode("port: 1\n---\nport: [\n");
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.config.Port, 1);
}

// A standard tag that the value cannot satisfy gives a message without a line number. A custom tag
// is carried into the ordinary type error in place of the value's own type.
TEST(DecodeTest, ExplicitTags) {
  EXPECT_EQ(decode("log: {level: !!str 5}\n").config.Logging.Level, "5");
  EXPECT_EQ(decode("port: !!int abc\n").error, "yaml: cannot decode !!str `abc` as a !!int");
  EXPECT_EQ(decode("port: !!bool 1\n").error, "yaml: cannot decode !!int `1` as a !!bool");
  EXPECT_EQ(decode("port: !!int abcdefghijk\n").error,
            "yaml: cannot decode !!str `abcdefg...` as a !!int");
  EXPECT_EQ(decode("port: !custom 5\n").error,
            oneError(1, "cannot unmarshal !custom `5` into int64"));
}

// Ten characters are shown in full; an eleventh cuts the text to its first seven plus three dots,
// which is ten again.
TEST(DecodeTest, LongValuesAreCutInTypeErrors) {
  EXPECT_EQ(decode("port: abcdefghij\n").error,
            oneError(1, "cannot unmarshal !!str `abcdefghij` into int64"));
  EXPECT_EQ(decode("port: abcdefghijk\n").error,
            oneError(1, "cannot unmarshal !!str `abcdefg...` into int64"));
}

TEST(DecodeTest, TypeErrorsAreCollectedInDocumentOrder) {
  Decoded d = decode(R"(log:
  level: [x]
  max_age: 7d
  max_size: 5MB
address: 127.0.0.1
port: many
ipset:
  update_interval: "15"
  names: a
)");
  EXPECT_EQ(d.error,
            "yaml: unmarshal errors:\n"
            "  line 2: cannot unmarshal !!seq into string\n"
            "  line 3: cannot unmarshal !!str `7d` into time.Duration\n"
            "  line 6: cannot unmarshal !!str `many` into int64\n"
            "  line 8: cannot unmarshal !!str `15` into int64\n"
            "  line 9: cannot unmarshal !!str `a` into []string");
  // Decoding went on past each error.
  EXPECT_EQ(d.config.Logging.MaxSize, "5MB");
  EXPECT_EQ(d.config.Address, "127.0.0.1");
}

// A scalar or sequence where a mapping is needed is an ordinary type error that names the record
// type. In the last case the key itself is a sequence, which fails as a string.
TEST(DecodeTest, WrongShapeForARecord) {
  EXPECT_EQ(decode("hello\n").error,
            oneError(1, "cannot unmarshal !!str `hello` into test.Record"));
  EXPECT_EQ(decode("- a\n").error, oneError(1, "cannot unmarshal !!seq into test.Record"));
  EXPECT_EQ(decode("log: debug\n").error,
            oneError(1, "cannot unmarshal !!str `debug` into test.Log"));
  EXPECT_EQ(decode("ipset: [a]\n").error,
            oneError(1, "cannot unmarshal !!seq into test.Sets"));
  EXPECT_EQ(decode("[a]: 1\nport: 5\n").error, oneError(1, "cannot unmarshal !!seq into string"));
}

TEST(DecodeTest, SyntaxErrors) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The last text needs its length given, since a string_view made from a plain literal would stop
  // at the zero byte: seven characters, the zero and the newline make 9.
  const Case cases[] = {
      {"port: 1\n bad: 2\n", "yaml: line 2: mapping values are not allowed in this context"},
      {"names: [a, b\nport: 1\n", "yaml: line 2: did not find expected ',' or ']'"},
      {"log:\n  level: info\n max_size: 1MB\n", "yaml: line 3: did not find expected key"},
      {"a: 'open\n", "yaml: line 2: found unexpected end of stream"},
      {"a:\n\tb: 1\n", "yaml: line 2: found character that cannot start any token"},
      {"port: 1\nport: \xff\n", "yaml: line 2: invalid leading UTF-8 octet"},
      {std::string_view("port: 1\0\n", 9), "yaml: line 1: control characters are not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Decoded d = decode(c.text);
    EXPECT_EQ(d.error, c.error);
  }
}

TEST(DecodeStreamTest, ReadsTheFirstDocumentInPieces) {
  std::string text = "scrape_uri: http://127.0.0.1:9/x\ninsecure: on\n---\n";
  text += std::string(1 << 20, '[');  // a later document that is never read
  std::size_t served = 0;
  yaml::Reader reader = [&](std::span<char> buf) -> std::expected<std::size_t, Error> {
    // Hands out at most seven bytes a call, so keys and values are split across reads, as in
    // "scrape_" and "uri: ht". Returning 0 marks the end of the input.
    std::size_t n = std::min({buf.size(), text.size() - served, std::size_t{7}});
    std::copy_n(text.data() + served, n, buf.data());
    served += n;
    return n;
  };
  Scrape s;
  ASSERT_TRUE(yaml::DecodeStream(reader, ScrapeFields(), s));
  EXPECT_EQ(s, (Scrape{.ScrapeUri = "http://127.0.0.1:9/x", .Insecure = true}));
  // The text is over 1 MiB, so staying under 64 KiB proves that reading stopped soon after the
  // first document, with some room for read-ahead.
  EXPECT_LT(served, std::size_t{1} << 16);
}

// An input with no document gives kErrEOF here, although Unmarshal takes the same kind of text as
// a success. A reader's own message must survive, with the input error prefix put in front.
TEST(DecodeStreamTest, NoDocumentIsEofAndReaderFailuresAreInputErrors) {
  for (std::string text : {"", "# comments only\n"}) {
    bool done = false;
    yaml::Reader reader = [&](std::span<char> buf) -> std::expected<std::size_t, Error> {
      if (done) return 0;
      done = true;
      std::copy(text.begin(), text.end(), buf.begin());
      return text.size();
    };
    Scrape s;
    EXPECT_EQ(yaml::DecodeStream(reader, ScrapeFields(), s), std::unexpected(yaml::kErrEOF));
  }
  yaml::Reader failing = [](std::span<char>) -> std::expected<std::size_t, Error> {
    return std::unexpected(Error{"read /etc: is a directory", 21});
  };
  Scrape s;
  auto done = yaml::DecodeStream(failing, ScrapeFields(), s);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message, "yaml: input error: read /etc: is a directory");
}

}  // namespace
}  // namespace vantrel
