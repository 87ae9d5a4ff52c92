#include "lib/base/duration.h"

#include <cstdint>

#include <fmt/format.h>

#include "lib/base/quote.h"

namespace vantrel {
namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

Error invalid(std::string_view orig) {
  return Error{fmt::format("time: invalid duration {}", Quote(orig))};
}

// Leading decimal digits; false on overflow past 2^63.
bool leadingInt(std::string_view& s, std::uint64_t& x) {
  std::size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Leading fraction digits as x / scale; digits past 64-bit precision are dropped.
void leadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  std::size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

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
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return std::unexpected(invalid(text));

  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::unexpected(invalid(text));
    std::size_t before = s.size();
    std::uint64_t v = 0;
    if (!leadingInt(s, v)) return std::unexpected(invalid(text));
    bool pre = before != s.size();
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t pl = s.size();
      leadingFraction(s, f, scale);
      post = pl != s.size();
    }
    if (!pre && !post) return std::unexpected(invalid(text));

    std::size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || (s[i] >= '0' && s[i] <= '9'))) ++i;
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
    if (v > kLimit / unit) return std::unexpected(invalid(text));
    v *= unit;
    if (f > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(f) *
                                      (static_cast<double>(unit) / scale));
      if (v > kLimit) return std::unexpected(invalid(text));
    }
    d += v;
    if (d > kLimit) return std::unexpected(invalid(text));
  }
  if (neg) return std::chrono::nanoseconds{static_cast<std::int64_t>(-d)};
  if (d > kLimit - 1) return std::unexpected(invalid(text));
  return std::chrono::nanoseconds{static_cast<std::int64_t>(d)};
}

}  // namespace vantrel
