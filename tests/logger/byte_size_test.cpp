/*
 * Checks ParseByteSize against two tables, one pairing texts with the byte count expected, the
 * other with the exact error message. Each row runs under a SCOPED_TRACE of its text, so a failure
 * names the input.
 */
#include "src/logger/byte_size.h"

#include <gtest/gtest.h>

namespace vantrel::logger {
namespace {

TEST(ParseByteSizeTest, Sizes) {
  struct Case {
    std::string_view text;
    std::uint64_t want;
  };
  // A bare letter or B suffix scales by powers of 1000, an added i by powers of 1024, in either
  // case: "1.5 KB" is 1.5 * 1000 = 1500, "1Ki" is 1024. Commas between digits are dropped.
  const Case cases[] = {
      {"10MB", 10'000'000},
      {"10MiB", 10'485'760},
      {"1.5 KB", 1'500},
      {"1,024", 1'024},
      {"10 mb ", 10'000'000},
      {"10\u00a0MB\u3000", 10'000'000},  // Unicode blanks around the unit
      {"0", 0},
      {"42", 42},
      {"7b", 7},
      {".5k", 500},
      {"5.", 5},
      {"1.9999", 1},  // truncated towards zero
      {"1Ki", 1'024},
      {"3g", 3'000'000'000},
      {"1GiB", 1ull << 30},
      {"2tb", 2'000'000'000'000},
      {"1TiB", 1ull << 40},
      {"1pB", 1'000'000'000'000'000},
      {"1Pi", 1ull << 50},
      {"9E", 9'000'000'000'000'000'000ull},
      {"7EiB", 7ull << 60},
      {"9223372036854774784", 9'223'372'036'854'774'784ull},  // largest double below 2^63
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseByteSize(c.text);
    // ASSERT leaves the test here, since *got may not be read when parsing failed; later rows then
    // don't run.
    ASSERT_TRUE(got) << got.error().Message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseByteSizeTest, Errors) {
  struct Case {
    std::string_view text;
    std::string want;
  };
  // 1e400 exceeds the largest double, about 1.8e308, so the number itself fails before any size
  // check. The table's string_view points into this string, which must outlive it.
  const std::string huge = "1" + std::string(400, '0');
  // A leading blank or sign leaves the number empty, hence the "" in those messages. Unit names
  // are reported in lower case, with inner blanks kept. The limit falls between 9E, 9.0e18,
  // accepted above, and 9.3eb, as 2^63 is about 9.22e18.
  const Case cases[] = {
      {" 10MB", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"MB", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {".", R"(strconv.ParseFloat: parsing ".": invalid syntax)"},
      {"1.2.3kb", R"(strconv.ParseFloat: parsing "1.2.3": invalid syntax)"},
      {"-1", R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"1\u0663MB", "strconv.ParseFloat: parsing \"1\u0663\": invalid syntax"},  // Arabic-Indic three
      {huge, "strconv.ParseFloat: parsing \"" + huge + "\": value out of range"},
      {"10XB", "unhandled size name: xb"},
      {"10 k b", "unhandled size name: k b"},
      {"20EB", "too large: 20EB"},
      {"18446744073709551616", "too large: 18446744073709551616"},
      // From 2^63 up the size limit, a signed 64-bit number, cannot hold it.
      {"9EiB", "too large: 9EiB"},
      {"8EiB", "too large: 8EiB"},
      {"9223372036854775807", "too large: 9223372036854775807"},  // rounds to 2^63 as a double
      {"9.3eb", "too large: 9.3eb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseByteSize(c.text);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().Message, c.want);
  }
}

}  // namespace
}  // namespace vantrel::logger
