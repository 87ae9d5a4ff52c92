/*
 * Turns text such as "1h30m" or "-1.5s" into a signed count of nanoseconds. ParseDuration strips
 * the sign, then loops over the terms: leadingInt reads the whole part, leadingFraction the digits
 * after a dot, and unitNanos gives the factor for the unit that follows. The terms add up in an
 * unsigned magnitude that may reach 2^63, and the sign is applied only at the end, which keeps the
 * lowest int64 value reachable. The helpers keep no state between calls.
 */
#include "lib/base/duration.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "lib/base/quote.h"

namespace vantrel {
namespace {

// One more than the largest int64, and exactly the magnitude of the smallest.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

Error invalid(std::string_view orig) {
  return Error{fmt::format("time: invalid duration {}", Quote(orig))};
}

// The digits at the start of a text: their value (a fraction's is Value /
// Scale) and how many there were.
struct Digits {
  std::uint64_t Value = 0;
  double Scale = 1;
  std::size_t Length = 0;
};

bool digit(char c) { return c >= '0' && c <= '9'; }

// Leading decimal digits; none on overflow past 2^63.
std::optional<Digits> leadingInt(std::string_view s) {
  Digits d;
  for (; d.Length < s.size() && digit(s[d.Length]); ++d.Length) {
    // Tested before multiplying, so the unsigned product plus a digit cannot wrap; the test after
    // it then enforces the exact bound.
    if (d.Value > kLimit / 10) return std::nullopt;
    d.Value = d.Value * 10 + static_cast<std::uint64_t>(s[d.Length] - '0');
    if (d.Value > kLimit) return std::nullopt;
  }
  return d;
}

// Leading fraction digits; digits past 64-bit precision are dropped.
Digits leadingFraction(std::string_view s) {
  Digits d;
  bool overflow = false;
  for (; d.Length < s.size() && digit(s[d.Length]); ++d.Length) {
    // Dropped digits still count in Length, so the caller skips the whole run and finds the unit
    // behind it.
    if (overflow) continue;
    if (d.Value > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = d.Value * 10 + static_cast<std::uint64_t>(s[d.Length] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    d.Value = y;
    d.Scale *= 10;
  }
  return d;
}

// Zero stands for an unknown unit. Microseconds have two non-ASCII spellings, with the micro sign
// U+00B5 and the Greek letter U+03BC.
std::uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return 60ULL * 1000 * 1000 * 1000;
  if (u == "h") return 3600ULL * 1000 * 1000 * 1000;
  return 0;
}

}  // namespace

std::expected<std::chrono::nanoseconds, Error> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The one number accepted without a unit; as the sign is already gone, "+0" and "-0" pass too.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return std::unexpected(invalid(text));

  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || digit(s[0]))) return std::unexpected(invalid(text));
    const std::optional<Digits> whole = leadingInt(s);
    if (!whole) return std::unexpected(invalid(text));
    std::uint64_t v = whole->Value;
    const bool pre = whole->Length != 0;
    s.remove_prefix(whole->Length);
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const Digits fraction = leadingFraction(s);
      f = fraction.Value;
      scale = fraction.Scale;
      post = fraction.Length != 0;
      s.remove_prefix(fraction.Length);
    }
    // A digit is needed on at least one side of the dot: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return std::unexpected(invalid(text));

    // The unit runs up to the next digit or dot, so a space becomes part of it: "1h 30m" fails on
    // the unknown unit "h ".
    std::size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || digit(s[i]))) ++i;
    if (i == 0) {
      return std::unexpected(Error{fmt::format("time: missing unit in duration {}", Quote(text))});
    }
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = unitNanos(u);
    if (unit == 0) {
      return std::unexpected(
          Error{fmt::format("time: unknown unit {} in duration {}", Quote(u), Quote(text))});
    }
    // Dividing the limit avoids a product that could wrap before it is checked.
    if (v > kLimit / unit) return std::unexpected(invalid(text));
    v *= unit;
    // For "1.5h", v is 3.6e12, f is 5 and scale is 10, so 5 * 3.6e11 is added, giving 5.4e12. The
    // cast cuts off parts of a nanosecond.
    if (f > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(f) *
                                      (static_cast<double>(unit) / scale));
      if (v > kLimit) return std::unexpected(invalid(text));
    }
    d += v;
    if (d > kLimit) return std::unexpected(invalid(text));
  }
  // Negating in unsigned arithmetic leaves 2^63 unchanged, and the cast turns it into the int64
  // minimum; negating a signed value could not do that.
  if (neg) return std::chrono::nanoseconds{static_cast<std::int64_t>(-d)};
  // Without a minus sign 2^63 itself has no int64 form, so the bound is one lower here.
  if (d > kLimit - 1) return std::unexpected(invalid(text));
  return std::chrono::nanoseconds{static_cast<std::int64_t>(d)};
}

}  // namespace vantrel
