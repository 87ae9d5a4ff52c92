/*
 * Pins the text of the help listing and the choice of its width. The fixture registers the config,
 * exporter and server flags in one application, and its tests compare the listing at several
 * widths with literal text. A separate test drives flags::HelpWidth through the COLUMNS variable,
 * which belongs to the whole process and is therefore unset again at the end.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "lib/flags/application.h"
#include "src/config/flags.h"
#include "src/exporter/flags.h"
#include "src/server/options.h"

namespace vantrel {
namespace {

class HelpTest : public ::testing::Test {
 protected:
  HelpTest() {
    config::RegisterFlags(app);
    exporter::RegisterFlags(app);
    server::RegisterFlags(app);
  }
  // The usage line shows only the last component of this path.
  flags::Application app{"/usr/sbin/vantrel"};
};

// Rows whose left column is too wide end in two blanks before the line end.
TEST_F(HelpTest, ListingAt80Columns) {
  // Help text starts at column 19: two blanks, the 15 characters of --use_ratelimit, two blanks.
  // Longer left sides put their help on the next line.
  const std::string want =
      "usage: vantrel [<flags>]\n"
      "\n"
      "Flags:\n"
      "  --help           Show help.\n"
      "  -s, --scrape_uri=SCRAPE_URI  \n"
      "                   Scrape URI\n"
      "  --insecure       Ignore server certificate if using https, Default: false.\n"
      "  -c, --config=\"/etc/quensa-exporter/vantrel.yaml\"  \n"
      "                   Configuration file\n"
      "  --rate_limit_interval=1s  \n"
      "                   rate limit interval\n"
      "  --rate_limit_size=100  \n"
      "                   rate limit size\n"
      "  --use_ratelimit  use rate limit\n";
  EXPECT_EQ(app.Help(80), want);
}

TEST_F(HelpTest, NarrowWidthsWrapAtBlanks) {
  // Width 40 leaves 40 - 19 = 21 characters for help text. "https, Default: false." has 22, so its
  // last word moves down.
  const std::string want40 =
      "usage: vantrel [<flags>]\n"
      "\n"
      "Flags:\n"
      "  --help           Show help.\n"
      "  -s, --scrape_uri=SCRAPE_URI  \n"
      "                   Scrape URI\n"
      "  --insecure       Ignore server\n"
      "                   certificate if using\n"
      "                   https, Default:\n"
      "                   false.\n"
      "  -c, --config=\"/etc/quensa-exporter/vantrel.yaml\"  \n"
      "                   Configuration file\n"
      "  --rate_limit_interval=1s  \n"
      "                   rate limit interval\n"
      "  --rate_limit_size=100  \n"
      "                   rate limit size\n"
      "  --use_ratelimit  use rate limit\n";
  EXPECT_EQ(app.Help(40), want40);

  // The wrapped usage line is indented by seven blanks, the length of "usage: ".
  EXPECT_TRUE(app.Help(20).starts_with("usage: vantrel\n       [<flags>]\n\nFlags:\n"));
  // Below any sensible width every word gets its own line; nothing is cut.
  for (std::int64_t width : {0, -5, 1}) {
    SCOPED_TRACE(width);
    const std::string help = app.Help(width);
    EXPECT_TRUE(help.starts_with("usage: vantrel\n       [<flags>]\n")) << help;
    EXPECT_NE(help.find("  --insecure       Ignore\n                   server\n"), std::string::npos) << help;
  }
}

TEST(HelpWidthTest, ColumnsVariable) {
  ::unsetenv("COLUMNS");
  const std::int64_t fallback = flags::HelpWidth();  // the terminal's, or 80
  EXPECT_GT(fallback, 0);
  struct Case {
    const char* columns;
    std::int64_t want;
  };
  // A signed number is taken as it is, even a negative one, which Help accepts. Empty, malformed
  // or overflowing text counts as if COLUMNS were unset.
  const Case cases[] = {{"40", 40}, {"+120", 120}, {"-3", -3}, {"abc", fallback},
                        {"", fallback}, {"40x", fallback}, {"99999999999999999999", fallback}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns);
    ::setenv("COLUMNS", c.columns, 1);
    EXPECT_EQ(flags::HelpWidth(), c.want);
  }
  ::unsetenv("COLUMNS");
}

}  // namespace
}  // namespace vantrel
