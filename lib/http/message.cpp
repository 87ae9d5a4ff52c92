/*
 * Turns a header parsed by Beast into the plain Request a handler reads, and the Response it
 * filled into a Beast message ready to send. Around that it judges input: raw bytes get their
 * version patched before parsing, a parser error becomes a status or a silent close, and a parsed
 * header has its Host and Transfer-Encoding checked. The functions share no state; what they need
 * to know of the request comes in through their arguments.
 */
#include "lib/http/message.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "lib/base/text.h"

namespace vantrel::http::detail {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Boost 1.74's string_view is Boost's own, not std's.
bool iequals(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()), beast::string_view(b.data(), b.size()));
}

bool hasPrefixNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text, n);
}

// A handler's header that cannot break the response's framing.
bool safeHeader(std::string_view name, std::string_view value) {
  // The length 6 is explicit because the set contains a null, which would end a plain literal
  // early. An empty name, or one with a colon, blank or line break, would change how the header
  // line is read.
  if (name.empty() || name.find_first_of(std::string_view(":\r\n\0 \t", 6)) != std::string_view::npos) {
    return false;
  }
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

void FillRequest(Request& request, const BeastRequest& header) {
  request.Method = std::string(header.method_string());
  request.Target = std::string(header.target());
  std::string_view target = request.Target;
  if (request.Method == "CONNECT" && !target.starts_with('/')) {
    target = {};  // an authority, no path
  } else if (!target.starts_with('/') && target != "*") {
    // Absolute form: the path starts after scheme and authority.
    std::size_t scheme = target.find("://");
    std::size_t slash = scheme == std::string_view::npos ? 0 : target.find_first_of("/?", scheme + 3);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  SplitTarget(target, request.Path, request.Query);
  if (request.Path.empty() && request.Method != "CONNECT") request.Path = "/";
  request.Headers.clear();
  for (const auto& field : header) {
    request.Headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
  }
  request.Received = std::chrono::steady_clock::now();
}

bool ValidTarget(std::string_view method, std::string_view target) {
  if (target.starts_with('/')) return true;
  if (target == "*") return true;
  if (method == "CONNECT") return !target.empty();
  return hasPrefixNoCase(target, "http://") || hasPrefixNoCase(target, "https://");
}

BeastResponse BuildResponse(Response& response, unsigned version, bool head, bool keepAlive) {
  BeastResponse out;
  out.version(version == 10 ? 10 : 11);
  out.result(static_cast<unsigned>(response.Status));
  bool hasDate = false;
  for (const Header& h : response.Headers) {
    if (!safeHeader(h.Name, h.Value)) continue;
    // Dropped, as the length set below comes from the body itself; a handler's own value could
    // disagree with the bytes sent.
    if (iequals(h.Name, "Content-Length") || iequals(h.Name, "Transfer-Encoding")) continue;
    if (iequals(h.Name, "Connection")) {
      // Can turn keep-alive off but not on: any other Connection value is dropped without effect.
      if (iequals(h.Value, "close")) keepAlive = false;
      continue;
    }
    hasDate = hasDate || iequals(h.Name, "Date");
    out.insert(h.Name, h.Value);
  }
  if (!hasDate) out.set(bhttp::field::date, httpDate());
  int status = response.Status;
  // 1xx, 204 and 304 carry neither body nor Content-Length here, even if the handler filled Body.
  bool bodyAllowed = !(status < 200 || status == 204 || status == 304);
  if (bodyAllowed) {
    out.content_length(response.Body.size());
    // The length above must be taken before this move empties Body. HEAD announces the same
    // length, say 12, and sends no body bytes.
    if (!head) out.body() = std::move(response.Body);
  }
  // Comes after the version is set, since Beast writes the Connection field by it: 1.1 needs
  // "close" to end, 1.0 needs "keep-alive" to stay open.
  out.keep_alive(keepAlive);
  return out;
}

namespace {

// Whether the request line's version names a major version of 2 or more, in
// the form "HTTP/" digits, optionally "." digits.
bool laterMajorVersion(std::string_view received) {
  std::string_view line = received.substr(0, received.find_first_of("\r\n"));
  std::size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return false;
  std::string_view version = line.substr(space + 1);
  if (!version.starts_with("HTTP/")) return false;
  version.remove_prefix(5);
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t digits = 0;
  while (digits < version.size() && isDigit(version[digits])) ++digits;
  if (digits == 0) return false;
  std::string_view major = version.substr(0, digits);
  std::string_view rest = version.substr(digits);
  if (!rest.empty()) {
    if (rest[0] != '.' || rest.size() == 1) return false;
    for (char c : rest.substr(1)) {
      if (!isDigit(c)) return false;
    }
  }
  while (major.size() > 1 && major[0] == '0') major.remove_prefix(1);
  // At least one digit is left after the zeros are stripped: "02" becomes "2" and counts, "00"
  // becomes "0" and does not, "10" counts by its length.
  return major.size() > 1 || major[0] >= '2';
}

}  // namespace

std::optional<Refusal> FramingStatus(const BeastRequest& header) {
  std::size_t hosts = header.count(bhttp::field::host);
  // Beast holds the version as major times ten plus minor, so 11 is HTTP/1.1; a 1.0 request may
  // come without Host.
  if (hosts > 1 || (hosts == 0 && header.version() >= 11)) {
    return Refusal{400, hosts == 0 ? "400 Bad Request: missing required Host header"
                                   : "400 Bad Request: too many Host headers"};
  }
  if (auto host = header.find(bhttp::field::host);
      host != header.end() && !ValidHost({host->value().data(), host->value().size()})) {
    return Refusal{400, "400 Bad Request: invalid Host header"};
  }
  auto encodings = header.equal_range(bhttp::field::transfer_encoding);
  if (encodings.first == encodings.second) return std::nullopt;
  // The codings of every field, in order, as one list.
  std::vector<std::string_view> codings;
  for (auto it = encodings.first; it != encodings.second; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      item = TrimSpace(item);
      if (item.empty()) continue;  // empty list elements are allowed
      codings.push_back(item);
    }
  }
  // The empty check guards back() and end() - 1. "gzip, chunked" passes; "chunked, gzip",
  // "chunked, chunked", a field with nothing but commas, and any coding in HTTP/1.0 get 400.
  bool framed = header.version() >= 11 && !codings.empty() && iequals(codings.back(), "chunked") &&
                std::none_of(codings.begin(), codings.end() - 1,
                             [](std::string_view c) { return iequals(c, "chunked"); });
  if (framed) return std::nullopt;
  return Refusal{400, "400 Bad Request: unsupported Transfer-Encoding"};
}

std::optional<Refusal> ReadErrorStatus(const beast::error_code& ec, std::string_view received, bool inBody) {
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
  // Comparing with the category of a known HTTP error singles out Beast's HTTP errors; a socket
  // error belongs to another category and ends in a plain close.
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return std::nullopt;
  // Tested before the header limits because buffer_overflow occurs in both: in the body it gives
  // 413, before it 431.
  if (ec == bhttp::error::body_limit || (inBody && ec == bhttp::error::buffer_overflow)) {
    return Refusal{413, "413 Request Entity Too Large"};
  }
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return Refusal{431, "431 Request Header Fields Too Large"};
  }
  // The parser takes HTTP/1.0 and 1.1 only; a later major version is one
  // we do not speak rather than a malformed request.
  if (ec == bhttp::error::bad_version && laterMajorVersion(received)) {
    return Refusal{505, "505 HTTP Version Not Supported"};
  }
  return Refusal{400, "400 Bad Request"};
}

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isUnreservedOrSubDelim(char c) {
  return isAlnum(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// reg-name or IPv4address: unreserved, sub-delims and percent-escapes.
bool validRegName(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%') {
      // Both digits must lie inside the name: in "a%41" i is 1 and i + 2 is 3, below the size of
      // 4, while "a%4" is refused.
      if (i + 2 >= name.size() || !isHex(name[i + 1]) || !isHex(name[i + 2])) return false;
      i += 2;
    } else if (!isUnreservedOrSubDelim(name[i])) {
      return false;
    }
  }
  return true;
}

// What may stand between the brackets of an IP-literal: an IPv6 address
// (hex digits, colons, a dotted IPv4 tail) or IPvFuture ("v" HEXDIG+ "."
// then unreserved, sub-delims and colons).
bool validIpLiteral(std::string_view inside) {
  if (inside.empty()) return false;
  if (inside[0] == 'v' || inside[0] == 'V') {
    std::size_t dot = inside.find('.');
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == inside.size()) return false;
    for (char c : inside.substr(1, dot - 1)) {
      if (!isHex(c)) return false;
    }
    for (char c : inside.substr(dot + 1)) {
      if (!isUnreservedOrSubDelim(c) && c != ':') return false;
    }
    return true;
  }
  if (inside.find(':') == std::string_view::npos) return false;
  return std::all_of(inside.begin(), inside.end(), [](char c) { return isHex(c) || c == ':' || c == '.'; });
}

}  // namespace

bool ValidHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    // For "[::1]:80" close is 4, so "::1" is checked as the literal and "80" is left as the port.
    if (close == std::string_view::npos || !validIpLiteral(host.substr(1, close - 1))) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
    name = {};
  } else if (std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    // Splitting at the first colon refuses an unbracketed "::1": name is empty and the port ":1"
    // is not all digits.
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  if (!validRegName(name)) return false;
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool PatchMinorVersion(char* data, std::size_t size) {
  std::string_view text(data, size);
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return false;
  std::string_view line = text.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  constexpr std::string_view kPrefix = " HTTP/1.";
  // True because the line is complete, though too short to hold a version; this also keeps the
  // subtraction below from wrapping.
  if (line.size() < kPrefix.size() + 1) return true;
  std::string_view tail = line.substr(line.size() - kPrefix.size() - 1);
  char minor = tail.back();
  // "GET / HTTP/1.3" has 14 characters, so data[13] becomes '1'. "HTTP/1.10" stays as it is, since
  // its last nine characters lack the leading space. One byte is overwritten, so no length
  // changes.
  if (tail.starts_with(kPrefix) && minor >= '2' && minor <= '9') data[line.size() - 1] = '1';
  return true;
}

}  // namespace vantrel::http::detail
