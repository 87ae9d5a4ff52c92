/*
 * Turns a scalar's text and tag into a typed Scalar. Resolve settles quoted text, !!str and tags
 * outside the core set by the tag alone; the rest goes to resolvePlain, which tries the word
 * table, then timestamps, integers and floats, each helper returning nullopt to pass the text on,
 * and ends at plain text. The tag found is then held against the explicit one: an integer may
 * widen to a float, other mismatches are errors. Nothing is remembered between calls.
 */
#include "lib/yaml/resolve.h"

#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "lib/yaml/node.h"

namespace vantrel::yaml {
namespace {

// Long forms, as Node::Tag holds explicit tags, so Resolve can compare the two directly.
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kTimestampTag = "tag:yaml.org,2002:timestamp";
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Matches whole words in the listed spellings only: "No" is false, but "nO" finds no entry and
// ends up as text.
std::optional<Scalar> lookupWord(std::string_view s) {
  struct Word {
    std::string_view text;
    ScalarKind kind;
    bool b;
    double f;
  };
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  static constexpr std::array words = {
      Word{"", ScalarKind::Null, false, 0},          Word{"~", ScalarKind::Null, false, 0},
      Word{"null", ScalarKind::Null, false, 0},      Word{"Null", ScalarKind::Null, false, 0},
      Word{"NULL", ScalarKind::Null, false, 0},      Word{"y", ScalarKind::Bool, true, 0},
      Word{"Y", ScalarKind::Bool, true, 0},          Word{"yes", ScalarKind::Bool, true, 0},
      Word{"Yes", ScalarKind::Bool, true, 0},        Word{"YES", ScalarKind::Bool, true, 0},
      Word{"true", ScalarKind::Bool, true, 0},       Word{"True", ScalarKind::Bool, true, 0},
      Word{"TRUE", ScalarKind::Bool, true, 0},       Word{"on", ScalarKind::Bool, true, 0},
      Word{"On", ScalarKind::Bool, true, 0},         Word{"ON", ScalarKind::Bool, true, 0},
      Word{"n", ScalarKind::Bool, false, 0},         Word{"N", ScalarKind::Bool, false, 0},
      Word{"no", ScalarKind::Bool, false, 0},        Word{"No", ScalarKind::Bool, false, 0},
      Word{"NO", ScalarKind::Bool, false, 0},        Word{"false", ScalarKind::Bool, false, 0},
      Word{"False", ScalarKind::Bool, false, 0},     Word{"FALSE", ScalarKind::Bool, false, 0},
      Word{"off", ScalarKind::Bool, false, 0},       Word{"Off", ScalarKind::Bool, false, 0},
      Word{"OFF", ScalarKind::Bool, false, 0},       Word{".inf", ScalarKind::Float, false, inf},
      Word{".Inf", ScalarKind::Float, false, inf},   Word{".INF", ScalarKind::Float, false, inf},
      Word{"+.inf", ScalarKind::Float, false, inf},  Word{"+.Inf", ScalarKind::Float, false, inf},
      Word{"+.INF", ScalarKind::Float, false, inf},  Word{"-.inf", ScalarKind::Float, false, -inf},
      Word{"-.Inf", ScalarKind::Float, false, -inf}, Word{"-.INF", ScalarKind::Float, false, -inf},
      Word{".nan", ScalarKind::Float, false, nan},   Word{".NaN", ScalarKind::Float, false, nan},
      Word{".NAN", ScalarKind::Float, false, nan},   Word{"<<", ScalarKind::Merge, false, 0},
  };
  for (const Word& w : words) {
    if (w.text != s) continue;
    Scalar r;
    r.Kind = w.kind;
    r.Bool = w.b;
    r.Float = w.f;
    switch (w.kind) {
      case ScalarKind::Null: r.Tag = kNullTag; break;
      case ScalarKind::Bool: r.Tag = kBoolTag; break;
      case ScalarKind::Float: r.Tag = kFloatTag; break;
      // Merge is the one kind left in the table, so "<<" lands here; a word of a new kind would
      // need its own case.
      default: r.Tag = kMergeTag; break;
    }
    return r;
  }
  return std::nullopt;
}

// Integer forms, underscores already removed: optional sign, then 0x hex,
// 0o or a leading 0 octal, 0b binary, or decimal.
std::optional<Scalar> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A digit must follow the sign, so "-", "+" and "-.5" are refused here; the last is then read by
  // parseFloat.
  if (s.empty() || !isDigit(s[0])) return std::nullopt;
  int base = 10;
  // A lone "0" skips the prefixes and stays decimal. "0x1F" leaves "1F" in base 16, "017" leaves
  // "17" in base 8 and gives 15.
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    // A bare prefix such as "0x" has no digits and is no integer.
    if (s.empty()) return std::nullopt;
  }
  std::uint64_t mag = 0;
  bool overflow = false;
  for (char c : s) {
    int d;
    if (isDigit(c)) {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Rejects digits foreign to the base: "08" fails as octal and, lacking a dot or exponent,
    // becomes text, while the e of "1e3" counts as 14, fails in base 10 and leaves the text to
    // parseFloat.
    if (d >= base) return std::nullopt;
    // Asks whether mag * base + d would pass the 64-bit maximum without computing it. The scan
    // goes on after an overflow, because a later bad character must still make the whole text no
    // integer.
    if (mag > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / base) {
      overflow = true;
    } else {
      mag = mag * base + static_cast<unsigned>(d);
    }
  }
  Scalar r;
  r.Kind = ScalarKind::Int;
  r.Tag = kIntTag;
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  // The negative side reaches one further: -9223372036854775808 fits, +9223372036854775808 does
  // not. A value out of range is still an Int, with IntFits false and Int left at 0.
  if (overflow || mag > (neg ? limit : limit - 1)) {
    r.IntFits = false;
  } else {
    // Negated while unsigned, where wrapping is defined; for a magnitude of 2^63 a signed negation
    // would overflow.
    r.Int = neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
  }
  return r;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? with a fraction or an
// exponent: digits alone are an integer, or text when no integer form fits.
std::optional<Scalar> parseFloat(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  std::size_t i = 0;
  std::size_t intDigits = 0;
  while (i < body.size() && isDigit(body[i])) ++i, ++intDigits;
  bool dot = false;
  std::size_t fracDigits = 0;
  if (i < body.size() && body[i] == '.') {
    dot = true;
    ++i;
    while (i < body.size() && isDigit(body[i])) ++i, ++fracDigits;
  }
  // Needs a digit on at least one side of the dot: "1." and ".5" pass, "." does not.
  if (intDigits == 0 && fracDigits == 0) return std::nullopt;
  bool exp = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    exp = true;
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < body.size() && isDigit(body[i])) ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != body.size() || (!dot && !exp)) return std::nullopt;
  double v = 0;
  // from_chars takes no leading plus, hence the sign stripped into body and put back below. A
  // value out of double's range, such as "1e999", reports an error here and ends as text.
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  Scalar r;
  r.Kind = ScalarKind::Float;
  r.Tag = kFloatTag;
  r.Float = s[0] == '-' ? -v : v;
  return r;
}

// Exactly n digits (or between lo and hi) at s[i].
bool digits(std::string_view s, std::size_t& i, std::size_t lo, std::size_t hi) {
  std::size_t n = 0;
  while (i < s.size() && n < hi && isDigit(s[i])) ++i, ++n;
  // i has moved even when this is false, so callers must give up at once. The cap at hi makes a
  // five-digit year fail at the dash expected next.
  return n >= lo;
}

// YAML 1.1 timestamps: 2001-12-14, or 2001-12-14t21:59:43.10-05:00 and the
// forms with a blank separator, fraction and zone optional.
bool isTimestamp(std::string_view s) {
  std::size_t i = 0;
  if (!digits(s, i, 4, 4) || i >= s.size() || s[i++] != '-') return false;
  std::size_t monthStart = i;
  if (!digits(s, i, 1, 2) || i >= s.size() || s[i++] != '-') return false;
  // i already stands past the second dash, hence the 1 taken off.
  std::size_t monthLen = i - 1 - monthStart;
  std::size_t dayStart = i;
  if (!digits(s, i, 1, 2)) return false;
  // A date alone needs two-digit month and day, so "2001-1-2" is text; with a time after it,
  // "2001-1-2 3:04:05" is a timestamp.
  if (i == s.size()) return monthLen == 2 && i - dayStart == 2;
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else if (s[i] == ' ' || s[i] == '\t') {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  } else {
    return false;
  }
  if (!digits(s, i, 1, 2) || i >= s.size() || s[i++] != ':') return false;
  if (!digits(s, i, 2, 2) || i >= s.size() || s[i++] != ':') return false;
  if (!digits(s, i, 2, 2)) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (i == s.size()) return true;
  std::size_t j = i;
  while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
  // Blanks may precede Z only; a numeric offset is checked at i, right after the seconds or
  // fraction.
  if (j < s.size() && s[j] == 'Z') return j + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  ++i;
  if (!digits(s, i, 1, 2)) return false;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (!digits(s, i, 2, 2)) return false;
  }
  return i == s.size();
}

Scalar resolvePlain(std::string_view s, bool timestamps) {
  if (auto word = lookupWord(s)) return *word;
  // Numbers and timestamps start with one of these characters. The test sees the raw text, so "_1"
  // stays text although dropping the underscore would leave a digit.
  if (!s.empty() && (isDigit(s[0]) || s[0] == '+' || s[0] == '-' || s[0] == '.')) {
    if (timestamps && isTimestamp(s))
      return Scalar{.Kind = ScalarKind::Timestamp, .Tag = std::string(kTimestampTag)};
    // Underscores go only after the timestamp test, which must see the text as written; "1_000"
    // becomes 1000.
    std::string plain;
    plain.reserve(s.size());
    for (char c : s) {
      if (c != '_') plain += c;
    }
    if (auto i = parseInt(plain)) return *i;
    if (auto f = parseFloat(plain)) return *f;
  }
  return Scalar{.Kind = ScalarKind::Str, .Tag = std::string(kStrTag)};
}

// Tags whose form can be checked against the text. Others, the merge tag included, make Resolve
// return Other.
bool resolvableTag(std::string_view tag) {
  return tag.empty() || tag == kStrTag || tag == kNullTag || tag == kBoolTag || tag == kIntTag ||
         tag == kFloatTag || tag == kTimestampTag;
}

}  // namespace

std::expected<Scalar, Error> Resolve(std::string_view text, std::string_view tag, bool plain) {
  // Quoting counts only without a tag: "12" in quotes is text, but under !!int it is still read as
  // 12.
  if (tag.empty() && !plain) return Scalar{.Kind = ScalarKind::Str, .Tag = std::string(kStrTag)};
  if (tag == kStrTag) return Scalar{.Kind = ScalarKind::Str, .Tag = std::string(kStrTag)};
  if (!resolvableTag(tag)) return Scalar{.Kind = ScalarKind::Other, .Tag = std::string(tag)};
  // Timestamps are looked for only when the tag allows one, so a date under !!int is reported as a
  // !!str that cannot be decoded.
  Scalar r = resolvePlain(text, tag.empty() || tag == kTimestampTag);
  if (tag.empty() || r.Tag == tag) return r;
  // Lets "!!float 3" give 3.0. Int holds no usable value when IntFits is false, so such a number
  // goes on to the error.
  if (tag == kFloatTag && r.Kind == ScalarKind::Int && r.IntFits) {
    r.Kind = ScalarKind::Float;
    r.Tag = kFloatTag;
    r.Float = static_cast<double>(r.Int);
    return r;
  }
  // Cut like the values in type errors: the text may be megabytes long.
  std::string shown =
      text.size() > 10 ? fmt::format("{}...", text.substr(0, 7)) : std::string(text);
  return std::unexpected(Error{
      fmt::format("yaml: cannot decode {} `{}` as a {}", ShortTag(r.Tag), shown, ShortTag(tag))});
}

}  // namespace vantrel::yaml
