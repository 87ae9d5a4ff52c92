/*
 * Turns a size text into a byte count by scanning the leading number, looking up the unit in what
 * is left, and multiplying the two. ParseByteSize drives the steps and returns the first error
 * met, so a bad number is reported before a bad unit. Nothing is kept between calls.
 */
#include "src/logger/byte_size.h"

#include <charconv>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "lib/base/quote.h"

namespace vantrel::logger {
namespace {

// The zero of every run of ten decimal digits outside ASCII (Unicode 15).
constexpr char32_t kDigitZeros[] = {
    0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,
    0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,
    0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,
    0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0,
    0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950,
    0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2,
    0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

// Each table entry stands for ten code points: 0x0665 belongs to the run from 0x0660, 0x066A does
// not.
bool otherDigit(char32_t cp) {
  for (char32_t zero : kDigitZeros) {
    if (cp >= zero && cp < zero + 10) return true;
  }
  return false;
}

bool isSpace(char32_t cp) {
  switch (cp) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The text without Unicode white space at either end.
std::string_view trimSpace(std::string_view text) {
  char32_t cp;
  while (!text.empty()) {
    std::size_t n = DecodeUtf8(text, 0, cp);
    if (n == 0 || !isSpace(cp)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Steps back over at most three continuation bytes to the start of the last character. For a
    // final U+00A0, bytes C2 A0, it lands on C2 and both bytes go.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t n = DecodeUtf8(text, start, cp);
    // A length that does not reach the end means the tail is not one whole character, so it stays.
    if (n != text.size() - start || !isSpace(cp)) break;
    text.remove_suffix(n);
  }
  return text;
}

// Digits with at most one point and at least one digit: 1.5, .5, 5.
bool decimalSyntax(std::string_view num) {
  bool digit = false, point = false;
  for (char c : num) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digit;
}

std::expected<double, Error> parseNumber(std::string_view num) {
  auto syntax = [&] { return Error{fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", Quote(num))}; };
  // Stops an empty number, a lone "." and "1.2.3".
  if (!decimalSyntax(num)) return std::unexpected(syntax());
  double value = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), value, std::chars_format::fixed);
  // The same code comes back for too large and too small. A nonzero digit before the point tells
  // them apart; without a point, find gives npos, so any such digit counts as before it.
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to nothing; only too large is an error.
    if (num.find_first_of("123456789") < num.find('.')) {
      return std::unexpected(Error{fmt::format("strconv.ParseFloat: parsing {}: value out of range", Quote(num))});
    }
    return 0.0;
  }
  if (ec != std::errc() || end != num.data() + num.size()) return std::unexpected(syntax());
  return value;
}

// Expects the unit trimmed and in lower case. An empty one means plain bytes.
std::optional<double> multiplier(std::string_view unit) {
  struct Unit {
    std::string_view a, b;
    double mult;
  };
  static constexpr Unit kUnits[] = {
      {"", "b", 1},
      {"k", "kb", 1e3},
      {"ki", "kib", 0x1p10},
      {"m", "mb", 1e6},
      {"mi", "mib", 0x1p20},
      {"g", "gb", 1e9},
      {"gi", "gib", 0x1p30},
      {"t", "tb", 1e12},
      {"ti", "tib", 0x1p40},
      {"p", "pb", 1e15},
      {"pi", "pib", 0x1p50},
      {"e", "eb", 1e18},
      {"ei", "eib", 0x1p60},
  };
  for (const Unit& u : kUnits) {
    if (unit == u.a || unit == u.b) return u.mult;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::uint64_t, Error> ParseByteSize(std::string_view text) {
  std::size_t end = 0;
  bool foreign = false;
  // Blanks before the number are not skipped: " 10" stops at once and fails as an empty number.
  while (end < text.size()) {
    char c = text[end];
    if ((c >= '0' && c <= '9') || c == '.' || c == ',') {
      ++end;
      continue;
    }
    char32_t cp;
    std::size_t n = DecodeUtf8(text, end, cp);
    if (n == 0 || !otherDigit(cp)) break;
    // Digits of other scripts are scanned as part of the number, so the error names the number and
    // not an unknown unit.
    foreign = true;
    end += n;
  }
  std::string num;
  // Commas are dropped wherever they stand, without a check of the grouping.
  for (char c : text.substr(0, end)) {
    if (c != ',') num += c;
  }
  if (foreign) {
    return std::unexpected(Error{fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", Quote(num))});
  }
  auto value = parseNumber(num);
  if (!value) return std::unexpected(value.error());

  std::string unit = ToLower(trimSpace(text.substr(end)));
  std::optional<double> mult = multiplier(unit);
  if (!mult) return std::unexpected(Error{fmt::format("unhandled size name: {}", unit)});

  // "8 EiB" gives 8 × 2^60 = 2^63 and is refused; "7 EiB" passes.
  double bytes = *value * *mult;
  // The size limit it ends up in is signed 64-bit.
  if (bytes >= 0x1p63) return std::unexpected(Error{fmt::format("too large: {}", text)});
  // Drops any fraction, so "1.5" is 1 byte and "1.5 KB" is 1500. The value fits: no sign is
  // accepted, and the limit was checked above.
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace vantrel::logger
