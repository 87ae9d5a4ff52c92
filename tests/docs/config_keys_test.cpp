// Every key the configuration step reads is documented: a row of the key
// table in docs/configuration.md and an entry of the manual page. The keys
// come from the records the daemon reads the file with, not from a list
// kept by hand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/yaml/decode.h"
#include "src/exporter/config_schema.h"

namespace vantrel::exporter {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/" + relative);
  EXPECT_TRUE(in) << "cannot read " << relative;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string parentOf(const std::string& path) {
  const auto dot = path.rfind('.');
  return dot == std::string::npos ? "" : path.substr(0, dot);
}

std::string lastOf(const std::string& path) { return path.substr(path.rfind('.') + 1); }

std::map<std::string, yaml::KeyShape> shapes() {
  std::map<std::string, yaml::KeyShape> out;
  for (const yaml::KnownKey& key : KnownKeys()) out[key.Path] = key.Shape;
  return out;
}

// The mapping at prefix written in flow style, every key the list has there
// given a value; with stray, each mapping also holds a key no record reads.
std::string flowMapping(const std::vector<yaml::KnownKey>& keys, const std::string& prefix, bool stray) {
  std::vector<std::string> pairs;
  for (const yaml::KnownKey& key : keys) {
    if (parentOf(key.Path) != prefix) continue;
    const std::string name = lastOf(key.Path);
    switch (key.Shape) {
      case yaml::KeyShape::Value: pairs.push_back(name + ": x"); break;
      case yaml::KeyShape::Section: pairs.push_back(name + ": " + flowMapping(keys, key.Path, stray)); break;
      case yaml::KeyShape::List: pairs.push_back(name + ": [" + flowMapping(keys, key.Path, stray) + "]"); break;
    }
  }
  if (stray) pairs.push_back("nonesuch: x");
  std::string out = "{";
  for (std::size_t i = 0; i < pairs.size(); ++i) out += (i ? ", " : "") + pairs[i];
  return out + "}";
}

std::vector<std::string> unknownPaths(const std::string& text) {
  auto doc = yaml::ComposeFirst(text);
  EXPECT_TRUE(doc && *doc) << text;
  if (!doc || !*doc) return {"(no document)"};
  std::vector<std::string> paths;
  for (const yaml::UnknownKey& key : FindUnknownKeys(**doc).Keys) paths.push_back(key.Path);
  return paths;
}

// The list is what the unknown-key check takes: a file holding every key
// listed has no unknown key, and a stray key is found in every mapping the
// list names, and nowhere else.
TEST(ConfigurationKeysTest, ListedKeysAreTheKeysTheCheckAccepts) {
  const std::vector<yaml::KnownKey> keys = KnownKeys();
  ASSERT_GT(keys.size(), 20u);
  EXPECT_THAT(unknownPaths(flowMapping(keys, "", false)), IsEmpty());

  std::vector<std::string> stray = {"nonesuch"};
  for (const yaml::KnownKey& key : keys) {
    if (key.Shape != yaml::KeyShape::Value) stray.push_back(key.Path + ".nonesuch");
  }
  EXPECT_THAT(unknownPaths(flowMapping(keys, "", true)), UnorderedElementsAreArray(stray));
}

// A key holding a value has its own row in the key table and its own entry in
// the manual page; a key of a list's items is named in its list's row and
// entry.
TEST(ConfigurationKeysTest, EveryKeyIsDocumented) {
  const std::vector<std::string> page = lines(readSource("docs/configuration.md"));
  const std::vector<std::string> manual = lines(readSource("packaging/vantrel.8"));
  const std::map<std::string, yaml::KeyShape> shape = shapes();

  // The table row of a key, and its manual page entry up to the next macro
  // that starts a paragraph or section.
  auto row = [&](const std::string& path) -> std::string {
    const std::string start = "| `" + path + "` |";
    for (const std::string& line : page) {
      if (line.starts_with(start)) return line;
    }
    return "";
  };
  auto entry = [&](const std::string& path) -> std::string {
    const std::string start = ".BR " + path + " \"";
    std::string text;
    bool in = false;
    for (const std::string& line : manual) {
      if (in && (line.starts_with(".TP") || line.starts_with(".SH") || line.starts_with(".PP"))) break;
      if (line.starts_with(start)) in = true;
      if (in) text += line + "\n";
    }
    return text;
  };

  int checked = 0;
  for (const auto& [path, keyShape] : shape) {
    if (keyShape == yaml::KeyShape::Section) continue;
    SCOPED_TRACE(path);
    const auto parent = shape.find(parentOf(path));
    if (parent != shape.end() && parent->second == yaml::KeyShape::List) {
      const std::regex word("\\b" + lastOf(path) + "\\b");
      EXPECT_TRUE(std::regex_search(row(parent->first), word))
          << "docs/configuration.md: the row of " << parent->first << " does not name " << lastOf(path);
      EXPECT_TRUE(std::regex_search(entry(parent->first), word))
          << "packaging/vantrel.8: the entry of " << parent->first << " does not name " << lastOf(path);
    } else {
      EXPECT_NE(row(path), "") << "docs/configuration.md has no row | `" << path << "` |";
      EXPECT_NE(entry(path), "") << "packaging/vantrel.8 has no entry .BR " << path;
    }
    ++checked;
  }
  EXPECT_GT(checked, 20);
}

}  // namespace
}  // namespace vantrel::exporter
