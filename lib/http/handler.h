#pragma once

// What a route handler sees and answers. A handler fills a Response; the
// server writes it (HEAD: headers only). Handlers run on worker threads.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::http {

struct Header {
  std::string Name;
  std::string Value;
};

struct Request {
  std::string Method;   // as sent: "GET", "POST", ...
  std::string Target;   // the request target as sent: path and query
  std::string Path;     // target up to '?', not decoded
  std::string Query;    // after '?', without it; empty when none
  std::vector<Header> Headers;
  // No route takes a body: the server reads it and drops it.
  // When the server had read the request whole; a handler may queue behind
  // others for a while after it.
  std::chrono::steady_clock::time_point Received;
  // The client's address ("127.0.0.1", "::1"), without its port; empty when
  // the socket could not tell.
  std::string PeerAddress;

  // First header of that name, compared without regard to case.
  std::optional<std::string_view> Get(std::string_view name) const;
  // Every header of that name, in the order sent: for the headers whose
  // lines a client may split (Accept, Accept-Encoding), read as one list.
  std::vector<std::string_view> GetAll(std::string_view name) const;
};

struct Response {
  int Status = 200;
  std::vector<Header> Headers;
  std::string Body;

  // Replaces any header of that name (case-insensitive).
  void Set(std::string_view name, std::string_view value);
  std::optional<std::string_view> Get(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

// Path and Query of a request target in origin form ("/a/b?x=1").
void SplitTarget(std::string_view target, std::string& path, std::string& query);

// A request as a handler would get it for that method and origin-form target.
Request NewRequest(std::string method, std::string target);

// The forms of the error answers the server, its gates and the service write
// themselves; each keeps the bytes its clients have always seen.
enum class ErrorForm {
  // "text/plain; charset=utf-8" with nosniff, the text and a line end: 400,
  // 404, 413, 431, 500, 503, 505.
  Text,
  // A request for Basic credentials: "WWW-Authenticate: Basic", then
  // "text/plain; charset=utf-8", the text as is.
  Challenge,
  // Labelled "text/html", the text as is: a middleware's refusal (429 "rate
  // limited"), which clients know in that form.
  Html,
};

// Writes an error answer into response: status, headers and body of the
// form. Other headers already set stay; these replace their namesakes.
void Error(Response& response, std::string_view text, int status, ErrorForm form = ErrorForm::Text);

}  // namespace vantrel::http
