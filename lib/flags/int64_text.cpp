/*
 * Turns text into a signed 64-bit integer in one pass over the digits. The sign and base prefix
 * come off first, the magnitude is built up unsigned, and underscores are skipped on the way and
 * checked afterwards against the whole text; the signed range is tested last.
 */
#include "lib/flags/int64_text.h"

#include <limits>

#include <fmt/format.h>

#include "lib/base/quote.h"

namespace vantrel::flags {
namespace {

Error syntaxError(std::string_view text) {
  return Error{fmt::format("strconv.ParseInt: parsing {}: invalid syntax", Quote(text))};
}

Error rangeError(std::string_view text) {
  return Error{fmt::format("strconv.ParseInt: parsing {}: value out of range", Quote(text))};
}

// Setting this bit maps A-Z to a-z and leaves digits alone; no other character becomes a letter.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores must sit between digits; a base prefix counts as a digit.
bool underscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

unsigned digitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  char l = lower(c);
  if (l >= 'a' && l <= 'z') return static_cast<unsigned>(l - 'a' + 10);
  return 255;
}

}  // namespace

std::expected<std::int64_t, Error> ParseInt64(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::unexpected(syntaxError(text));

  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // Also reached by "0", which leaves no digits and gives 0, and by a bare "0x", whose x is
      // then refused as an octal digit.
      base = 8;
      s.remove_prefix(1);
    }
  }

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The smallest n whose product with base overflows: 1844674407370955162 for base 10.
  const std::uint64_t cutoff = kMax / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d = digitValue(c);
    if (d >= base) return std::unexpected(syntaxError(text));
    if (n >= cutoff) return std::unexpected(rangeError(text));
    n *= base;
    // The addition can still wrap: 18446744073709551610 + 6 gives 0, which is below n.
    std::uint64_t next = n + d;
    if (next < n) return std::unexpected(rangeError(text));
    n = next;
  }
  // Needs text, not s: in "0x_1" the underscore is valid only because the prefix precedes it.
  if (underscores && !underscoresOk(text)) return std::unexpected(syntaxError(text));

  // 2^63 fits only as a negative number: "-9223372036854775808" is accepted, the same digits
  // without the sign are out of range.
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (!negative && n >= kMinMagnitude) return std::unexpected(rangeError(text));
  if (negative && n > kMinMagnitude) return std::unexpected(rangeError(text));
  // Unsigned negation, so the most negative value needs no special case.
  return negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
}

}  // namespace vantrel::flags
