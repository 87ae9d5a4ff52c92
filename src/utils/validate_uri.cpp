#include "src/utils/validate_uri.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "lib/base/quote.h"

namespace vantrel::utils {
namespace {

constexpr std::string_view kMask = "xxxxx";

// Byte offsets [begin, end) of a part of the text.
struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
int unhex(char c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// Length of the scheme before its colon: 0 when the text has none.
// A colon first of all is no scheme but an error.
struct SchemeScan {
  std::size_t length = 0;
  bool missing = false;  // the text starts with ":"
};

SchemeScan scanScheme(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {};
      continue;
    }
    if (c == ':') return i == 0 ? SchemeScan{.missing = true} : SchemeScan{.length = i};
    return {};
  }
  return {};
}

// The authority after "//" (with a scheme or without), up to the path or
// query. Also used for masking, so it is generous about the scheme.
std::optional<Range> authorityOf(std::string_view text, std::size_t schemeLength) {
  std::size_t start = schemeLength == 0 ? 0 : schemeLength + 1;
  if (text.substr(start, 2) != "//") return std::nullopt;
  start += 2;
  std::size_t end = text.find_first_of("/?", start);
  if (end == std::string_view::npos) end = text.size();
  return Range{start, end};
}

// Where the password lies: after the first colon of the user part, up to the
// last "@" of the authority.
std::optional<Range> passwordOf(std::string_view text) {
  auto authority = authorityOf(text, scanScheme(text).length);
  if (!authority) return std::nullopt;
  std::string_view a = text.substr(authority->begin, authority->end - authority->begin);
  std::size_t at = a.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t colon = a.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return Range{authority->begin + colon + 1, authority->begin + at};
}

enum class Part { Host, Zone, User, Path };

// Characters a host may hold as they are (ASCII only; other bytes pass).
bool hostByteOk(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(c) != std::string_view::npos;
}

std::string escapeError(std::string_view s) { return fmt::format("invalid URL escape {}", Quote(s)); }

// Checks percent escapes, and for hosts the characters too.
std::optional<std::string> checkEscapes(std::string_view s, Part part) {
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return escapeError(s.substr(i, 3));
      }
      std::string_view escape = s.substr(i, 3);
      int value = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
      // A host may escape only non-ASCII bytes; "%25" starts an IPv6 zone.
      if (part == Part::Host && value < 0x80 && escape != "%25") return escapeError(escape);
      if (part == Part::Zone && escape != "%25" && value != ' ' && value < 0x80 &&
          !hostByteOk(static_cast<char>(value))) {
        return escapeError(escape);
      }
      i += 3;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((part == Part::Host || part == Part::Zone) && c < 0x80 && !hostByteOk(s[i])) {
      return fmt::format("invalid character {} in host name", Quote(s.substr(i, 1)));
    }
    ++i;
  }
  return std::nullopt;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), isDigit);
}

std::optional<std::string> checkHost(std::string_view host) {
  if (host.starts_with("[")) {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return fmt::format("invalid port {} after host", Quote(colonPort));
    }
    if (std::size_t zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      if (auto p = checkEscapes(host.substr(0, zone), Part::Host)) return p;
      if (auto p = checkEscapes(host.substr(zone, close - zone), Part::Zone)) return p;
      return checkEscapes(host.substr(close), Part::Host);
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return fmt::format("invalid port {} after host", Quote(colonPort));
    }
  }
  return checkEscapes(host, Part::Host);
}

bool userinfoByteOk(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  return std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

// Why the text is no request target, or nothing. Never quotes bytes of the
// password: a problem there is reported as "invalid userinfo".
std::optional<std::string> requestTargetProblem(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "invalid control character in URL";
  }
  if (text.empty()) return "empty url";
  if (text == "*") return std::nullopt;

  SchemeScan scheme = scanScheme(text);
  if (scheme.missing) return "missing protocol scheme";
  std::size_t restStart = scheme.length == 0 ? 0 : scheme.length + 1;
  std::size_t restEnd = std::min(text.find('?', restStart), text.size());
  std::string_view rest = text.substr(restStart, restEnd - restStart);
  // Escapes must be whole wherever they are, the query included.
  std::string_view query = restEnd < text.size() ? text.substr(restEnd + 1) : std::string_view();
  if (!rest.starts_with("/")) {
    // With a scheme, anything else is an opaque part, as in mailto:x.
    if (scheme.length == 0) return "invalid URI for request";
    if (auto p = checkEscapes(rest, Part::Path)) return p;
    return checkEscapes(query, Part::Path);
  }

  std::size_t pathStart = restStart;
  if (scheme.length != 0 && rest.starts_with("//")) {
    Range authority = *authorityOf(text, scheme.length);
    std::string_view a = text.substr(authority.begin, authority.end - authority.begin);
    std::size_t at = a.rfind('@');
    std::string_view host = at == std::string_view::npos ? a : a.substr(at + 1);
    if (auto p = checkHost(host)) return p;
    if (at != std::string_view::npos) {
      std::string_view userinfo = a.substr(0, at);
      if (!std::all_of(userinfo.begin(), userinfo.end(), userinfoByteOk)) return "invalid userinfo";
      std::size_t colon = userinfo.find(':');
      if (auto p = checkEscapes(userinfo.substr(0, colon), Part::User)) return p;
      if (colon != std::string_view::npos && checkEscapes(userinfo.substr(colon + 1), Part::User)) {
        return "invalid userinfo";
      }
    }
    pathStart = authority.end;
  }
  if (auto p = checkEscapes(text.substr(pathStart, restEnd - pathStart), Part::Path)) return p;
  return checkEscapes(query, Part::Path);
}

}  // namespace

std::string RedactURI(std::string_view text) {
  auto password = passwordOf(text);
  if (!password) return std::string(text);
  std::string out(text.substr(0, password->begin));
  out += kMask;
  out += text.substr(password->end);
  return out;
}

std::expected<void, vantrel::Error> ValidateURI(std::string_view text) {
  if (auto problem = requestTargetProblem(text)) {
    return std::unexpected(vantrel::Error{
        fmt::format("invalid URI format: parse {}: {}", Quote(RedactURI(text)), *problem)});
  }
  std::size_t schemeLength = scanScheme(text).length;
  std::string scheme;
  for (char c : text.substr(0, schemeLength)) scheme += static_cast<char>(isAlpha(c) ? (c | 0x20) : c);
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(vantrel::Error{fmt::format("unsupported scheme: {}", scheme)});
  }
  return {};
}

}  // namespace vantrel::utils
