/*
 * Matches a request's path against registered patterns and runs the handler found, or answers with
 * a redirect or an error. The path is percent-decoded, brought to canonical form except for
 * CONNECT, and looked up among exact patterns before prefixes; one that is not canonical, or lacks
 * the slash of a registered prefix, gets a 301. Registration checks patterns with the same
 * CleanPath, which lets lookup compare strings directly. One mutex guards both tables: exclusive
 * to register, shared to look up.
 */
#include "lib/http/mux.h"

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "lib/base/quote.h"

namespace vantrel::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void redirect(const Request& request, Response& response, std::string_view path) {
  // The path arrives decoded and is escaped again; the query was not decoded and is added as it
  // came.
  std::string location = EscapePath(path);
  if (!request.Query.empty()) {
    location += '?';
    location += request.Query;
  }
  response = Response{};
  response.Status = 301;
  response.Set("Location", location);
  // A short HTML body for GET, as browsers of old expected; none for others.
  if (request.Method == "GET" || request.Method == "HEAD") {
    response.Set("Content-Type", "text/html; charset=utf-8");
  }
  if (request.Method == "GET") {
    response.Body = fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", htmlEscape(location));
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  // The <= gives a last round with an empty segment when the path ends in "/", which adds nothing.
  // "/a//b/../c/" collects a and b, drops b, then takes c, and comes out as "/a/c/".
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(pos, end - pos);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = end + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view segment : segments) {
    out += '/';
    out += segment;
  }
  // Empty output means the root, as for "" or "/a/..". Otherwise the slash follows the input's
  // last character: "/a/" keeps it, "/a/." gives "/a".
  if (out.empty() || (!path.empty() && path.back() == '/')) out += '/';
  return out;
}

std::optional<std::string> UnescapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    int hi = hexValue(path[i + 1]);
    int lo = hexValue(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a "/", which from here on separates segments like a literal
    // one.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Unsigned, so a byte such as 0xE9 splits into 14 and 9 and becomes "%E9" instead of indexing
    // kHex with a negative value.
    auto c = static_cast<unsigned char>(ch);
    if (keptInPath(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::expected<void, vantrel::Error> Mux::Handle(std::string pattern, Handler handler) {
  if (pattern.empty()) return std::unexpected(vantrel::Error{"http: invalid pattern \"\": empty"});
  if (pattern.front() != '/') {
    return std::unexpected(vantrel::Error{
        fmt::format("http: invalid pattern {}: path must begin with \"/\"", Quote(pattern))});
  }
  if (CleanPath(pattern) != pattern) {
    return std::unexpected(vantrel::Error{
        fmt::format("http: invalid pattern {}: path is not in canonical form", Quote(pattern))});
  }
  if (!handler) {
    return std::unexpected(vantrel::Error{fmt::format("http: nil handler for {}", Quote(pattern))});
  }
  // Held over both the lookup and the insertion, so two calls with one pattern cannot both
  // succeed.
  std::unique_lock lock(mutex);
  bool taken = pattern.back() == '/' ? prefixes.contains(pattern) : exact.contains(pattern);
  if (taken) {
    return std::unexpected(
        vantrel::Error{fmt::format("http: multiple registrations for {}", Quote(pattern))});
  }
  Route route{pattern, std::make_shared<const Handler>(std::move(handler))};
  if (pattern.back() == '/') {
    prefixes.emplace(std::move(pattern), std::move(route));
  } else {
    exact.emplace(std::move(pattern), std::move(route));
  }
  return {};
}

// Takes no lock: the caller must hold mutex while it calls this and while it uses the returned
// pointer.
const Mux::Route* Mux::match(std::string_view path) const {
  if (auto it = exact.find(std::string(path)); it != exact.end()) return &it->second;
  // Longest prefix first: cut the path back one segment at a time.
  std::size_t end = path.size();
  // For "/a/b" this tries "/a/" and then "/"; for "/a/" the path itself comes first. The test end
  // > 0 keeps end - 1 from wrapping.
  while (end > 0) {
    std::size_t slash = path.rfind('/', end - 1);
    if (slash == std::string_view::npos) break;
    if (auto it = prefixes.find(path.substr(0, slash + 1)); it != prefixes.end()) {
      return &it->second;
    }
    end = slash;
  }
  return nullptr;
}

bool Mux::wantsSlash(std::string_view path) const {
  if (path.empty() || path.back() == '/') return false;
  if (exact.contains(std::string(path))) return false;
  return prefixes.contains(std::string(path) + '/');
}

void Mux::ServeHTTP(const Request& request, Response& response) const {
  // Shares ownership of the handler so that it can run after the lock is released: a slow handler
  // does not hold up registration.
  std::shared_ptr<const Handler> handler;
  {
    std::shared_lock lock(mutex);
    if (request.Path == "*") {
      Error(response, "400 Bad Request", 400);
      return;
    }
    std::optional<std::string> decoded = UnescapePath(request.Path);
    if (!decoded) {
      Error(response, "400 Bad Request: invalid URL escape", 400);
      return;
    }
    // CONNECT names an authority, not a path: never rewritten.
    if (request.Method == "CONNECT") {
      if (wantsSlash(*decoded)) return redirect(request, response, *decoded + '/');
      if (const Route* route = match(*decoded)) handler = route->handler;
    } else {
      std::string canonical = CleanPath(*decoded);
      // Asked before the comparison below so that "//docs" goes to a registered "/docs/" in one
      // redirect, not by way of "/docs".
      if (wantsSlash(canonical)) return redirect(request, response, canonical + '/');
      if (canonical != *decoded) return redirect(request, response, canonical);
      if (const Route* route = match(canonical)) handler = route->handler;
    }
  }
  if (!handler) {
    Error(response, "404 page not found", 404);
    return;
  }
  (*handler)(request, response);
}

Handler Mux::AsHandler() const {
  // Holds a pointer, not a copy, so patterns registered later are served too.
  return [this](const Request& request, Response& response) { ServeHTTP(request, response); };
}

}  // namespace vantrel::http
