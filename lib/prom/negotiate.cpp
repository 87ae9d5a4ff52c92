/*
 * Chooses the response format from the Accept header and the compression from the Accept-Encoding
 * lines. parseAccept sorts the media ranges by preference, and NegotiateFormat takes the first it
 * can serve. parseAcceptEncoding gathers tokens from the header lines into one list, from which
 * NegotiateEncoding takes the best rated. Input that cannot be read is passed over or ends its
 * line, and a default answer remains. Parsed pieces are views into the header text, which must
 * stay alive meanwhile.
 */
#include "lib/prom/negotiate.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "lib/base/text.h"

namespace vantrel::prom {
namespace {

constexpr std::string_view kProtoType = "application";
constexpr std::string_view kProtoSubType = "vnd.google.protobuf";
constexpr std::string_view kProtoProtocol = "io.prometheus.client.MetricFamily";

// Calls fn for each piece of s between separators, empty pieces included.
template <typename Fn>
void split(std::string_view s, char sep, Fn&& fn) {
  while (true) {
    // With no separator left, at is npos and substr hands over the remainder. An empty text
    // therefore still gives one empty piece.
    std::size_t at = s.find(sep);
    fn(s.substr(0, at));
    if (at == std::string_view::npos) return;
    s.remove_prefix(at + 1);
  }
}

// Q stays 1 when the header names no quality.
struct MediaRange {
  std::string_view Type;
  std::string_view SubType;
  double Q = 1;
  std::vector<std::pair<std::string_view, std::string_view>> Params;

  // The last of repeated parameters counts.
  std::optional<std::string_view> Param(std::string_view name) const {
    for (auto it = Params.rbegin(); it != Params.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return std::nullopt;
  }
};

// Unreadable qualities count as 0, so such a range comes last.
double parseQuality(std::string_view text) {
  text = TrimSpace(text);
  double q = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), q);
  // The number must fill the whole text, so "0.5x" counts as 0. NaN is turned away because it
  // would break the ordering that the sort in parseAccept relies on.
  if (ec != std::errc() || end != text.data() + text.size() || std::isnan(q)) return 0;
  return q;
}

std::vector<MediaRange> parseAccept(std::string_view header) {
  std::vector<MediaRange> ranges;
  split(header, ',', [&](std::string_view part) {
    MediaRange r;
    bool first = true;
    // split cannot be stopped early, so skip makes the remaining pieces of a bad range no-ops, and
    // the range is dropped at the end.
    bool skip = false;
    split(part, ';', [&](std::string_view piece) {
      if (skip) return;
      if (first) {
        first = false;
        std::size_t slash = piece.find('/');
        if (slash == std::string_view::npos) {
          if (TrimSpace(piece) != "*") skip = true;
          r.Type = r.SubType = "*";
        } else if (piece.find('/', slash + 1) != std::string_view::npos) {
          skip = true;
        } else {
          r.Type = TrimSpace(piece.substr(0, slash));
          r.SubType = TrimSpace(piece.substr(slash + 1));
        }
        return;
      }
      std::size_t eq = piece.find('=');
      // A parameter without '=' is ignored, but the range itself is kept.
      if (eq == std::string_view::npos) return;
      std::string_view name = TrimSpace(piece.substr(0, eq));
      std::string_view value = piece.substr(eq + 1);
      if (name == "q") {
        r.Q = parseQuality(value);
      } else {
        r.Params.emplace_back(name, TrimSpace(value));
      }
    });
    if (!skip) ranges.push_back(std::move(r));
  });
  // Quality first; at equal quality a concrete type, then a concrete subtype,
  // beats "*"; otherwise header order.
  std::stable_sort(ranges.begin(), ranges.end(), [](const MediaRange& a, const MediaRange& b) {
    if (a.Q != b.Q) return a.Q > b.Q;
    bool aType = a.Type == "*", bType = b.Type == "*";
    if (aType != bType) return bType;
    bool aSub = a.SubType == "*", bSub = b.SubType == "*";
    if (aSub != bSub) return bSub;
    return false;
  });
  return ranges;
}

bool knownScheme(std::string_view s) {
  return s == "allow-utf-8" || s == "underscores" || s == "dots" || s == "values";
}

// RFC 7230 token characters.
bool tokenChar(unsigned char c) {
  if (c <= 31 || c >= 127) return false;
  return std::string_view(" \t\"(),/:;<=>?@[]\\{}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

bool spaceChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view skipSpace(std::string_view s) {
  while (!s.empty() && spaceChar(s.front())) s.remove_prefix(1);
  return s;
}

struct CodingToken {
  std::string_view Value;
  double Q = 1;
};

// A quality read from the start of a text, and the text after it.
struct Quality {
  double Q = 0;
  std::string_view Rest;
};

// "0" or "1", optionally "." and digits; none when s starts otherwise.
std::optional<Quality> expectQuality(std::string_view s) {
  // "0.25" gives 0 + 0.2 + 0.05 and leaves what follows in Rest; ".5" gives none.
  if (s.empty() || (s.front() != '0' && s.front() != '1')) return std::nullopt;
  Quality out{.Q = static_cast<double>(s.front() - '0')};
  s.remove_prefix(1);
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    double scale = 0.1;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      // In floating point, so that any number of digits is safe.
      out.Q += (s.front() - '0') * scale;
      scale /= 10;
      s.remove_prefix(1);
    }
  }
  out.Rest = s;
  return out;
}

// Tokens with qualities; a malformed element ends the reading of that line.
void parseAcceptEncoding(std::string_view s, std::vector<CodingToken>& tokens) {
  s = skipSpace(s);
  while (true) {
    std::size_t n = 0;
    while (n < s.size() && (tokenChar(static_cast<unsigned char>(s[n])) || s[n] == '/')) ++n;
    // No name can be read at the end of the line or at a stray separator, so reading stops there.
    if (n == 0) return;
    CodingToken token{s.substr(0, n), 1};
    s = skipSpace(s.substr(n));
    if (!s.empty() && s.front() == ';') {
      s = skipSpace(s.substr(1));
      // Returning before the push drops the malformed element itself but keeps the earlier ones:
      // "gzip, zstd;x=1, *" leaves just gzip.
      if (!s.starts_with("q=")) return;
      const std::optional<Quality> quality = expectQuality(s.substr(2));
      if (!quality) return;
      token.Q = quality->Q;
      s = quality->Rest;
    }
    // Stored before the next character is checked, so "gzip zstd" still yields gzip although the
    // missing comma ends the line.
    tokens.push_back(token);
    s = skipSpace(s);
    if (s.empty() || s.front() != ',') return;
    s = skipSpace(s.substr(1));
  }
}

}  // namespace

std::string FormatChoice::ContentType() const {
  std::string_view base;
  switch (Kind) {
    case Format::Text: base = "text/plain; version=0.0.4; charset=utf-8"; break;
    case Format::ProtoDelimited:
      base = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=delimited";
      break;
    case Format::ProtoText:
      base = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=text";
      break;
    case Format::ProtoCompact:
      base = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=compact-text";
      break;
  }
  std::string out(base);
  out += "; escaping=";
  out += Escaping;
  return out;
}

FormatChoice NegotiateFormat(std::optional<std::string_view> accept) {
  FormatChoice choice;
  if (!accept) return choice;
  for (const MediaRange& r : parseAccept(*accept)) {
    // The scheme is taken from each range visited, whether or not that range is then chosen, and a
    // later one overwrites it. "foo/bar;escaping=dots, text/plain" thus gives text with dots.
    // Ranges after the chosen one are not looked at.
    if (auto scheme = r.Param("escaping"); scheme && knownScheme(*scheme)) {
      choice.Escaping = std::string(*scheme);
    }
    // A missing proto parameter compares unequal, so such a range is passed over. So is a protobuf
    // range whose encoding is none of the three below.
    if (r.Type == kProtoType && r.SubType == kProtoSubType && r.Param("proto") == kProtoProtocol) {
      auto encoding = r.Param("encoding");
      if (encoding == "delimited") {
        choice.Kind = Format::ProtoDelimited;
        return choice;
      }
      if (encoding == "text") {
        choice.Kind = Format::ProtoText;
        return choice;
      }
      if (encoding == "compact-text") {
        choice.Kind = Format::ProtoCompact;
        return choice;
      }
    }
    if (r.Type == "text" && r.SubType == "plain") {
      auto version = r.Param("version");
      // A missing or empty version is accepted like 0.0.4; another version moves on to the next
      // range.
      if (!version || *version == "0.0.4" || version->empty()) {
        choice.Kind = Format::Text;
        return choice;
      }
    }
  }
  return choice;
}

// These names serve both to match the client's tokens and as the Content-Encoding value, so a
// change here affects both.
std::string_view EncodingName(Encoding encoding) {
  switch (encoding) {
    case Encoding::Gzip: return "gzip";
    case Encoding::Zstd: return "zstd";
    case Encoding::Identity: break;
  }
  return "identity";
}

Encoding NegotiateEncoding(std::span<const std::string_view> acceptEncoding) {
  std::vector<CodingToken> tokens;
  for (std::string_view line : acceptEncoding) parseAcceptEncoding(line, tokens);
  // The order settles ties, since a later offer must have a strictly higher quality to win. "gzip,
  // zstd" gives gzip, "gzip;q=0.5, zstd" gives zstd, and a lone "*" gives identity.
  constexpr Encoding kOffers[] = {Encoding::Identity, Encoding::Gzip, Encoding::Zstd};
  Encoding best = Encoding::Identity;
  // Below 0, so that a match with quality 0 is still recorded and can be told from no match.
  double bestQ = -1;
  for (Encoding offer : kOffers) {
    for (const CodingToken& token : tokens) {
      if (token.Q > bestQ && (token.Value == "*" || token.Value == EncodingName(offer))) {
        bestQ = token.Q;
        best = offer;
      }
    }
  }
  // The best match was refused with quality 0: "gzip;q=0" leaves best at Gzip, which must not be
  // sent.
  if (bestQ == 0) return Encoding::Identity;
  return best;
}

}  // namespace vantrel::prom
