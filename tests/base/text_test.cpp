#include "lib/base/text.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(TrimSpaceTest, TakesSpacesAndTabsAtBothEndsOnly) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},           {" \t ", ""},         {" gzip ", "gzip"},      {"\ta b\t", "a b"},
      {"q=0.5", "q=0.5"}, {"x\r\n", "x\r\n"},  // line ends are not optional whitespace
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace vantrel
