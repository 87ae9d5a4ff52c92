/*
 * Case-insensitive header lookup and replacement, request-target splitting, and error answers
 * built on Response::Set.
 */
#include "lib/http/handler.h"

#include <boost/beast/core/string.hpp>

namespace vantrel::http {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  return boost::beast::iequals({a.data(), a.size()}, {b.data(), b.size()});
}

// Returns the first match as a view into that header's own string, so the view holds only until
// the header is changed or removed. A header present with an empty value gives an empty view, not
// nullopt.
std::optional<std::string_view> find(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (sameName(h.Name, name)) return std::string_view(h.Value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> Request::Get(std::string_view name) const {
  return find(Headers, name);
}

std::vector<std::string_view> Request::GetAll(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const Header& h : Headers) {
    if (sameName(h.Name, name)) values.push_back(h.Value);
  }
  return values;
}

void Response::Set(std::string_view name, std::string_view value) {
  // Erases every namesake before appending, so one line remains, last in order. The arguments must
  // not view a header being erased, as they are copied afterwards.
  std::erase_if(Headers, [&](const Header& h) { return sameName(h.Name, name); });
  Headers.push_back(Header{std::string(name), std::string(value)});
}

std::optional<std::string_view> Response::Get(std::string_view name) const {
  return find(Headers, name);
}

void SplitTarget(std::string_view target, std::string& path, std::string& query) {
  std::size_t question = target.find('?');
  // Only the first '?' splits: "/a?b?c" gives "/a" and "b?c". Without one, substr up to npos takes
  // the whole target.
  path = std::string(target.substr(0, question));
  query = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
}

Request NewRequest(std::string method, std::string target) {
  Request request;
  request.Method = std::move(method);
  // Must precede the move below, which empties target.
  SplitTarget(target, request.Path, request.Query);
  request.Target = std::move(target);
  return request;
}

void Error(Response& response, std::string_view text, int status, ErrorForm form) {
  response.Status = status;
  response.Body.assign(text);
  switch (form) {
    case ErrorForm::Text:
      response.Set("Content-Type", "text/plain; charset=utf-8");
      response.Set("X-Content-Type-Options", "nosniff");
      // Only this form appends a line end: "not found" becomes "not found\n".
      response.Body += '\n';
      break;
    case ErrorForm::Challenge:
      response.Set("WWW-Authenticate", "Basic");
      response.Set("Content-Type", "text/plain; charset=utf-8");
      break;
    case ErrorForm::Html:
      response.Set("Content-Type", "text/html");
      break;
  }
}

}  // namespace vantrel::http
