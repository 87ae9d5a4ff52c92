// Keys that decoding skips, as a configuration file's typos: the record
// types of record.h read the file together.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/yaml/decode.h"
#include "tests/yaml/record.h"

namespace vantrel::yaml {
namespace {

using testing::RecordFields;
using testing::ScrapeFields;
using Keys = std::vector<UnknownKey>;

// Both tables are searched together, so a key is unknown when neither record has it at that path.
// The message is evaluated only when the check fails, which is when error() may be read. Text
// without a document yields an empty result and no failure.
UnknownKeys find(std::string_view text) {
  auto doc = ComposeFirst(text);
  EXPECT_TRUE(doc) << doc.error().Message;
  if (!doc || !*doc) return {};
  return FindUnknownKeys(**doc, RecordFields(), ScrapeFields());
}

TEST(UnknownKeysTest, Table) {
  struct Case {
    const char* name;
    std::string_view text;
    Keys want;
  };
  const Case cases[] = {
      {"every key known, in both records",
       "log:\n  level: info\n  log_path: /x\n  max_size: 1MB\n  max_age: 1h\naddress: a\nport: 1\n"
       "metricsPath: /m\nipset:\n  update_interval: 1\n  names: [a, b]\nscrape_uri: http://x/\n"
       "insecure: true\n",
       {}},
      {"misspelt top-level key", "port: 1\nadress: 0.0.0.0\n", {{"adress", 2}}},
      {"misspelt nested key", "port: 1\n\nlog:\n  level: info\n  lvel: debug\n", {{"log.lvel", 5}}},
      {"wrong case: the section, and nothing below it", "Log:\n  level: info\n  lvel: x\n", {{"Log", 1}}},
      {"a known key of the other record at the wrong place", "log:\n  insecure: true\n", {{"log.insecure", 2}}},
      {"an unknown key holding a sequence of mappings, listed once",
       "extra:\n  - name: a\n    port: 1\n  - name: b\n", {{"extra", 1}}},
      {"a known list's items are values, not keys", "ipset:\n  names:\n    - log\n    - Port\n", {}},
      {"several, in document order", "a: 1\nlog:\n  b: 2\nc: 3\n", {{"a", 1}, {"log.b", 3}, {"c", 4}}},
      {"flow mappings", "{port: 1, log: {levle: x}}\n", {{"log.levle", 1}}},
      {"merged keys where they land, on the line they are written",
       "base: &b\n  level: info\n  lvel: debug\nlog:\n  <<: *b\n  max_size: 1MB\n",
       {{"base", 1}, {"log.lvel", 3}}},
      {"a merged key the mapping overrides is still read",
       "x: &b {level: info}\nlog:\n  <<: *b\n  level: debug\n", {{"x", 1}}},
      {"merging a list of mappings, the same one twice listed once",
       "x: &a {lvel: 1}\ny: &c {max_age: 1h, mx: 2}\nlog:\n  <<: [*a, *c, *a]\n",
       {{"x", 1}, {"y", 2}, {"log.lvel", 1}, {"log.mx", 2}}},
      {"an aliased section checked where it is used",
       "ipset: &s\n  names: [a]\n  nmes: [b]\nlog: *s\n",
       {{"ipset.nmes", 3}, {"log.names", 2}, {"log.nmes", 3}}},
      {"an aliased key", "k: &k lvel\nlog:\n  *k : x\n", {{"k", 1}, {"log.lvel", 3}}},
      {"a section that is not a mapping is decoding's business", "log: 5\nipset: [a]\n", {}},
      {"a document that is not a mapping", "just text\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnknownKeys got = find(c.text);
    // Compares order as well as content, so rows must list keys in the order the walk meets them.
    EXPECT_EQ(got.Keys, c.want);
    EXPECT_EQ(got.Unlisted, 0u);
  }
}

TEST(UnknownKeysTest, ListIsCapped) {
  std::string text;
  for (std::size_t i = 0; i < kMaxListedErrors + 2; ++i) text += "k" + std::to_string(i) + ": 1\n";
  UnknownKeys got = find(text);
  ASSERT_EQ(got.Keys.size(), kMaxListedErrors);
  EXPECT_EQ(got.Keys.back(), (UnknownKey{"k999", 1000}));
  EXPECT_EQ(got.Unlisted, 2u);
}

// A document built to blow up through merges of aliases ends the walk the
// way it ends decoding, with what was found before.
TEST(UnknownKeysTest, AliasBombEndsTheWalk) {
  // Each mapping merges the one before it twice, so following a29 down to a0 would take 2^29, or
  // 536,870,912, visits. The names a0 to a29 match no field, so the blow-up starts only when log
  // merges a29.
  std::string text = "a0: &a0 {lvel: 1}\n";
  for (int i = 1; i < 30; ++i) {
    text += fmt::format("a{0}: &a{0} {{<<: [*a{1}, *a{1}]}}\n", i, i - 1);
  }
  text += "typo: 1\nlog:\n  <<: *a29\n";
  testing::Record record;
  auto decoded = Unmarshal(text, RecordFields(), record);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().Message, "yaml: document contains excessive aliasing");
  UnknownKeys got = find(text);
  ASSERT_GE(got.Keys.size(), 31u);
  EXPECT_EQ(got.Keys[30], (UnknownKey{"typo", 31}));
  EXPECT_LE(got.Keys.size(), 32u);
}

}  // namespace
}  // namespace vantrel::yaml
