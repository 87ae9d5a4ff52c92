#pragma once

// The route table: exact paths, prefixes ending in "/" ("/" catches all),
// and redirects of non-canonical paths. Thread-safe: registration may even
// overlap serving, though callers register everything before they serve.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/base/error.h"
#include "lib/http/handler.h"

namespace vantrel::http {

// The canonical form of a decoded path: rooted, repeated slashes collapsed,
// "." dropped, ".." removing the segment before it; a trailing slash is kept.
std::string CleanPath(std::string_view path);

// Percent-decodes a request path; nullopt when an escape is malformed.
std::optional<std::string> UnescapePath(std::string_view path);

// Escapes a decoded path for a Location header: everything but letters,
// digits and -_.~$&+,/:;=@ becomes %XX.
std::string EscapePath(std::string_view path);

class Mux {
 public:
  // Refused with an error naming the pattern: empty, not starting with "/",
  // not in canonical form (no request could reach it), already registered,
  // or a null handler.
  [[nodiscard]] std::expected<void, vantrel::Error> Handle(std::string pattern, Handler handler);

  void ServeHTTP(const Request& request, Response& response) const;

  // The table as a Handler, for Server; the Mux must outlive it.
  Handler AsHandler() const;

 private:
  struct Route {
    std::string pattern;
    std::shared_ptr<const Handler> handler;
  };
  // The route for a canonical path; null when none takes it.
  const Route* match(std::string_view path) const;
  // Whether path + "/" is a registered prefix that path itself does not reach exactly.
  bool wantsSlash(std::string_view path) const;

  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, Route> exact;  // patterns without trailing slash
  std::map<std::string, Route, std::less<>> prefixes;  // patterns ending in "/"
};

}  // namespace vantrel::http
