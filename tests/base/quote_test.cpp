#include "lib/base/quote.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(QuoteTest, Escapes) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nend\r\t", R"("line\nend\r\t")"},
      {std::string_view("\x01\x7f", 2), R"("\x01\x7f")"},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Utf8Test, Validity) {
  EXPECT_TRUE(ValidUtf8("blacklist"));
  EXPECT_TRUE(ValidUtf8("\xe2\x82\xac"));
  EXPECT_FALSE(ValidUtf8("\xff"));
  EXPECT_FALSE(ValidUtf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(ValidUtf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(ValidUtf8("\xe2\x82"));          // truncated
  EXPECT_EQ(ToLower("DEBUG"), "debug");
  EXPECT_EQ(ToLower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");  // ÉTÉ
}

}  // namespace
}  // namespace vantrel
