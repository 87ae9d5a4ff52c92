// Input built to exhaust time, memory or stack must end in an error value.

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/yaml/decode.h"
#include "tests/yaml/record.h"

namespace vantrel {
namespace {

using namespace yaml::testing;

std::string decodeError(const std::string& text) {
  Record config = kDefaults;
  auto done = yaml::Unmarshal(text, RecordFields(), config);
  return done ? "" : done.error().Message;
}

// Nine levels of nine-fold references: 9^9 expansions if followed.
std::string laughs(std::string_view leaf, bool merge) {
  std::string text = fmt::format("l0: &l0 {}\n", leaf);
  for (int i = 1; i <= 9; ++i) {
    std::string refs;
    for (int j = 0; j < 9; ++j) refs += fmt::format("{}*l{}", j ? ", " : "", i - 1);
    text += merge ? fmt::format("l{}: &l{} {{<<: [{}]}}\n", i, i, refs)
                  : fmt::format("l{}: &l{} [{}]\n", i, i, refs);
  }
  return text;
}

TEST(HostileTest, MergeKeyBombIsRefused) {
  EXPECT_EQ(decodeError(laughs("{port: 1}", true) + "<<: *l9\n"),
            "yaml: document contains excessive aliasing");
  EXPECT_EQ(decodeError(laughs("{level: x}", true) + "log: *l9\n"),
            "yaml: document contains excessive aliasing");
}

// Merging copies the merged pairs into each mapping that merges them: a
// chain of merges costs the square of its length, with or without aliases.
// Every case respects the node, depth and merge-depth caps.
TEST(HostileTest, MergeWorkCountsAgainstTheAliasBudget) {
  // About 3 MB: a chain of 999 mappings, each merging the one before and
  // adding 40 keys, merged 380,000 times at the top.
  std::string chain = "m0: &m0 {k0: 0}\n";
  for (int i = 1; i < 999; ++i) {
    chain += fmt::format("m{}: &m{} {{<<: *m{}", i, i, i - 1);
    for (int j = 0; j < 40; ++j) chain += fmt::format(", k{}_{}: 1", i, j);
    chain += "}\n";
  }
  chain += "<<: [*m998";
  for (int i = 0; i < 380'000; ++i) chain += ", *m998";
  chain += "]\n";
  ASSERT_GT(chain.size(), 3'000'000u);

  // Nested inline: no alias at all, 200 levels of 1,000 keys.
  std::string inlined = "<<: ";
  for (int i = 0; i < 200; ++i) inlined += "{<<: ";
  inlined += "{z: 0}";
  for (int i = 0; i < 200; ++i) {
    for (int j = 0; j < 1000; ++j) inlined += fmt::format(", k{}_{}: 1", i, j);
    inlined += "}";
  }
  inlined += "\n";

  // Duplicate keys all stay, so each link of the chain carries them all.
  std::string duplicates = "m0: &m0 {port: 1";
  for (int i = 0; i < 200'000; ++i) duplicates += ", port: 1";
  duplicates += "}\n";
  for (int i = 1; i < 999; ++i) duplicates += fmt::format("m{}: &m{} {{<<: *m{}}}\n", i, i, i - 1);
  duplicates += "<<: *m998\n";

  for (const std::string* text : {&chain, &inlined, &duplicates}) {
    EXPECT_EQ(decodeError(*text), "yaml: document contains excessive aliasing")
        << text->substr(0, 60);
  }
}

// A long text repeated through aliases costs what copying it costs.
TEST(HostileTest, AliasedTextCountsItsLength) {
  std::string longText(1'000'000, 'x');
  std::string scalar = fmt::format("address: &a \"{}\"\n", longText);
  std::string key = fmt::format("m: &m\n  ? \"{}\"\n  : 1\n", longText);
  std::string fewScalars = scalar, manyScalars = scalar, fewKeys = key + "<<: [*m",
              manyKeys = key + "<<: [*m";
  for (int i = 0; i < 3; ++i) fewScalars += "address: *a\n", fewKeys += ", *m";
  for (int i = 0; i < 20'000; ++i) manyScalars += "address: *a\n", manyKeys += ", *m";
  fewKeys += "]\n";
  manyKeys += "]\n";

  Record config = kDefaults;
  ASSERT_TRUE(yaml::Unmarshal(fewScalars, RecordFields(), config));
  EXPECT_EQ(config.Address, longText);
  EXPECT_EQ(decodeError(fewKeys), "");
  EXPECT_EQ(decodeError(manyScalars), "yaml: document contains excessive aliasing");
  EXPECT_EQ(decodeError(manyKeys), "yaml: document contains excessive aliasing");
}

TEST(HostileTest, LargeAnchoredListIsNotMistakenForABomb) {
  // Nearly everything decoded here is reached through the alias.
  std::string text = "lists:\n  mine: &mine [";
  for (int i = 0; i < 5000; ++i) text += fmt::format("set{},", i);
  text += "last]\nipset:\n  names: *mine\n  names: *mine\n";
  Record config = kDefaults;
  ASSERT_TRUE(yaml::Unmarshal(text, RecordFields(), config));
  EXPECT_EQ(config.IPSet.Names.size(), 5001u);
}

TEST(HostileTest, SequenceBombIsNeverExpanded) {
  // Items of a list of names must be scalars: the nested lists are refused
  // one by one without being walked.
  std::string bomb = laughs("[lol, lol, lol, lol, lol, lol, lol, lol, lol]", false);
  std::string want = "yaml: unmarshal errors:";
  for (int i = 0; i < 9; ++i) want += "\n  line 9: cannot unmarshal !!seq into string";
  EXPECT_EQ(decodeError(bomb + "ipset: {names: *l9}\n"), want);
  // Under a key that names no field it is skipped.
  EXPECT_EQ(decodeError(bomb + "unused: *l9\n"), "");
}

TEST(HostileTest, NestingIsLimited) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The top-level mapping is one level, so 9999 brackets reach the limit.
  EXPECT_EQ(decodeError("x: " + nested(9999) + "\n"), "");
  EXPECT_EQ(decodeError("x: " + nested(10000) + "\n"), "yaml: exceeded max depth of 10000");
  EXPECT_EQ(decodeError(std::string(1 << 20, '[')), "yaml: exceeded max depth of 10000");
  EXPECT_EQ(decodeError(std::string(1 << 20, '{')), "yaml: exceeded max depth of 10000");
}

TEST(HostileTest, MergeChainDepthIsLimited) {
  // Each mapping merges the one before: the decoder follows the chain.
  std::string text = "m0: &m0 {port: 1}\n";
  for (int i = 1; i <= 1000; ++i) text += fmt::format("m{}: &m{} {{<<: *m{}}}\n", i, i, i - 1);
  EXPECT_EQ(decodeError(text + "<<: *m999\n"), "");
  EXPECT_EQ(decodeError(text + "<<: *m1000\n"), "yaml: merge keys nested deeper than 1000");
  // A short chain is fine.
  Record config = kDefaults;
  ASSERT_TRUE(yaml::Unmarshal("a: &a {port: 7}\nb: &b {<<: *a}\nc: &c {<<: *b}\n<<: *c\n",
                            RecordFields(), config));
  EXPECT_EQ(config.Port, 7);
}

TEST(HostileTest, NodeCountIsLimited) {
  std::string text = "ipset:\n  names: [";
  for (std::size_t i = 0; i < yaml::kMaxNodes; ++i) text += "a,";
  text += "a]\n";
  EXPECT_EQ(decodeError(text),
            fmt::format("yaml: document has more than {} nodes", yaml::kMaxNodes));
}

TEST(HostileTest, TypeErrorListIsCapped) {
  std::string text = "ipset:\n  names: [";
  for (std::size_t i = 0; i < yaml::kMaxListedErrors + 500; ++i) text += "[],";
  text += "a]\n";
  std::string err = decodeError(text);
  EXPECT_TRUE(err.ends_with(
      "\n  line 2: cannot unmarshal !!seq into string\n  (500 more errors not listed)"))
      << err.substr(err.size() - 200);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'),
            static_cast<long>(yaml::kMaxListedErrors) + 1);
}

}  // namespace
}  // namespace vantrel
