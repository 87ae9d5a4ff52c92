#include "lib/http/message.h"

#include <ctime>
#include <string>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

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
  if (name.empty() || name.find_first_of(std::string_view(":\r\n\0 \t", 6)) != std::string_view::npos) {
    return false;
  }
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

void FillRequest(Request& request, BeastRequest&& message) {
  request.Method = std::string(message.method_string());
  request.Target = std::string(message.target());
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
  for (const auto& field : message) {
    request.Headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
  }
  request.Body = std::move(message.body());
  request.Received = std::chrono::steady_clock::now();
}

bool ValidTarget(std::string_view method, std::string_view target) {
  if (target.starts_with('/')) return true;
  if (target == "*") return true;
  if (method == "CONNECT") return !target.empty();
  return hasPrefixNoCase(target, "http://") || hasPrefixNoCase(target, "https://");
}

BeastResponse BuildResponse(Response& response, unsigned version, bool head, bool& keepAlive) {
  BeastResponse out;
  out.version(version == 10 ? 10 : 11);
  out.result(static_cast<unsigned>(response.Status));
  bool hasDate = false;
  for (const Header& h : response.Headers) {
    if (!safeHeader(h.Name, h.Value)) continue;
    if (iequals(h.Name, "Content-Length") || iequals(h.Name, "Transfer-Encoding")) continue;
    if (iequals(h.Name, "Connection")) {
      if (iequals(h.Value, "close")) keepAlive = false;
      continue;
    }
    hasDate = hasDate || iequals(h.Name, "Date");
    out.insert(h.Name, h.Value);
  }
  if (!hasDate) out.set(bhttp::field::date, httpDate());
  int status = response.Status;
  bool bodyAllowed = !(status < 200 || status == 204 || status == 304);
  if (bodyAllowed) {
    out.content_length(response.Body.size());
    if (!head) out.body() = std::move(response.Body);
  }
  out.keep_alive(keepAlive);
  return out;
}

int ReadErrorStatus(const beast::error_code& ec, std::string_view& text) {
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return 0;
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return 0;
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    text = "431 Request Header Fields Too Large";
    return 431;
  }
  if (ec == bhttp::error::body_limit) {
    text = "413 Request Entity Too Large";
    return 413;
  }
  text = "400 Bad Request";
  return 400;
}

}  // namespace vantrel::http::detail
