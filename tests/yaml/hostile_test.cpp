// Input built to exhaust time, memory or stack must end in an error value.

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/yaml/decode.h"
#include "src/exporter/config_schema.h"

namespace vantrel {
namespace {

std::string decodeError(const std::string& text) {
  exporter::Config config = exporter::kDefaultConfig;
  auto err = yaml::Unmarshal(text, exporter::ConfigFields(), config);
  return err ? err->Message : "";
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

TEST(HostileTest, LargeAnchoredListIsNotMistakenForABomb) {
  // Nearly everything decoded here is reached through the alias.
  std::string text = "lists:\n  mine: &mine [";
  for (int i = 0; i < 5000; ++i) text += fmt::format("set{},", i);
  text += "last]\nipset:\n  names: *mine\n  names: *mine\n";
  exporter::Config config = exporter::kDefaultConfig;
  ASSERT_EQ(yaml::Unmarshal(text, exporter::ConfigFields(), config), std::nullopt);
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
  exporter::Config config = exporter::kDefaultConfig;
  ASSERT_EQ(yaml::Unmarshal("a: &a {port: 7}\nb: &b {<<: *a}\nc: &c {<<: *b}\n<<: *c\n",
                            exporter::ConfigFields(), config),
            std::nullopt);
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
