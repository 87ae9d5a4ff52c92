// Lists of records, and strict records: their unknown keys flagged and
// their repeated keys found, as a section that decides what a daemon
// trusts needs.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/yaml/decode.h"

namespace vantrel::yaml {
namespace {

struct Item {
  std::string Kind;
  std::string Name;
  bool operator==(const Item&) const = default;
};

// A list fills Items and leaves ItemsWord empty; the word "all" does the reverse. A null or an
// empty list leaves both empty.
struct Guarded {
  std::string File;
  std::vector<Item> Items;
  std::string ItemsWord;  // "all" in place of the list
  bool operator==(const Guarded&) const = default;
};

struct Top {
  std::int64_t Port = 0;
  Guarded Guard;
  bool operator==(const Top&) const = default;
};

// Item and Guarded are strict while Top is not, and the tests below need that mix: a repeated port
// goes unreported where a repeated guard.file is found.
const Fields<Top>& topFields() {
  static const Fields<Top> fields = [] {
    Fields<Item> item("test.Item");
    item.String("kind", &Item::Kind).String("name", &Item::Name).Strict();
    Fields<Guarded> guarded("test.Guarded");
    // The last argument names the member that takes a scalar given in place of the list, so
    // "items: all" decodes without a type error.
    guarded.String("file", &Guarded::File).Records("items", &Guarded::Items, item, &Guarded::ItemsWord).Strict();
    Fields<Top> top("test.Top");
    top.Int64("port", &Top::Port).Record("guard", &Top::Guard, guarded);
    return top;
  }();
  return fields;
}

// The outer result holds an error or an optional document, hence the two dereferences. The message
// reads error() only when there is one, as the check also fails for text without a document.
// EXPECT is used because ASSERT cannot return from a function that has a value to return; callers
// assert on the optional instead.
std::optional<Document> compose(std::string_view text) {
  auto doc = ComposeFirst(text);
  EXPECT_TRUE(doc && *doc) << (doc ? "no document" : doc.error().Message);
  if (!doc || !*doc) return std::nullopt;
  return std::move(**doc);
}

TEST(RecordsTest, ListsOfRecords) {
  struct Case {
    std::string text;
    std::vector<Item> items;
    std::string word;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      {"guard:\n  items:\n    - {kind: a, name: x}\n    - kind: b\n", {{"a", "x"}, {"b", ""}}, "", ""},
      {"guard:\n  items: all\n", {}, "all", ""},
      {"guard:\n  items: ~\n", {}, "", ""},
      {"guard:\n  items: []\n", {}, "", ""},
      {"i: &i {kind: c}\nguard:\n  items: [*i, *i]\n", {{"c", ""}, {"c", ""}}, "", ""},
      // A bad item is left out and reported; the others stay.
      {"guard:\n  items:\n    - {kind: a}\n    - plain\n", {{"a", ""}}, "",
       "yaml: unmarshal errors:\n  line 4: cannot unmarshal !!str `plain` into test.Item"},
      {"guard:\n  items: {kind: a}\n", {}, "",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into []test.Item"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh record for each row, so that items or a word from the row before cannot satisfy this
    // one.
    Top top;
    auto decoded = Unmarshal(c.text, topFields(), top);
    EXPECT_EQ(decoded ? "" : decoded.error().Message, c.error);
    // Checked after a failed decode too: with {kind: a} followed by plain, the error is reported
    // and the first item is still there.
    EXPECT_EQ(top.Guard.Items, c.items);
    EXPECT_EQ(top.Guard.ItemsWord, c.word);
  }
}

TEST(StrictTest, UnknownKeysOfStrictRecordsAreFlagged) {
  auto doc = compose("prot: 1\nguard:\n  fiel: x\n  items:\n    - {kind: a, nme: b}\n");
  ASSERT_TRUE(doc);
  UnknownKeys got = FindUnknownKeys(*doc, topFields());
  // The flag is true where the record holding the key is strict: false for prot at the top, true
  // for guard.fiel. List items add no index to the path, so the key in the item reads
  // guard.items.nme.
  EXPECT_EQ(got.Keys, (std::vector<UnknownKey>{{"prot", 1, false}, {"guard.fiel", 3, true},
                                                {"guard.items.nme", 5, true}}));
}

TEST(StrictTest, RepeatedKeys) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<RepeatedKey> want;
  };
  const Case cases[] = {
      {"once each", "guard:\n  file: a\n  items: all\n", {}},
      {"twice in one mapping", "guard:\n  file: a\n  file: \"\"\n", {{"guard.file", 3, 2}}},
      {"once in each of two sections", "guard:\n  file: a\nport: 1\nguard:\n  file: b\n", {{"guard.file", 5, 2}}},
      {"two sections, other keys", "guard:\n  file: a\nguard:\n  items: all\n", {}},
      {"merged, then set beside the merge", "b: &b {file: a}\nguard:\n  <<: *b\n  file: c\n", {}},
      {"merged in both of two sections", "b: &b {file: a}\nguard:\n  <<: *b\nguard:\n  <<: *b\n", {{"guard.file", 1, 1}}},
      {"each item its own place", "guard:\n  items:\n    - {kind: a}\n    - {kind: b}\n", {}},
      {"twice in one item", "guard:\n  items:\n    - {kind: a, kind: b}\n", {{"guard.items.kind", 3, 3}}},
      {"top level is not strict", "port: 1\nport: 2\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = compose(c.text);
    // Ends the whole test, not just this row, because the next line dereferences the document.
    ASSERT_TRUE(doc);
    EXPECT_EQ(FindRepeatedKeys(*doc, topFields()), c.want);
  }
}

}  // namespace
}  // namespace vantrel::yaml
