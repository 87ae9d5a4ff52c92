#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::testing {

struct HttpReply {
  std::string Version;  // "HTTP/1.1", as the status line has it
  int Status = 0;
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;
};

// One request on a new connection to 127.0.0.1:port with "Connection: close";
// the body is read to the end (or by Content-Length). nullopt when the
// connection failed or the reply could not be read.
std::optional<HttpReply> HttpRequest(std::uint16_t port, const std::string& method,
                                     const std::string& target,
                                     const std::vector<std::pair<std::string, std::string>>& headers = {});

inline std::optional<HttpReply> HttpGet(std::uint16_t port, const std::string& target) {
  return HttpRequest(port, "GET", target);
}

// The status line and header lines of a reply, without the blank line that
// ends them. nullopt when the status line is malformed.
std::optional<HttpReply> ParseReplyHead(std::string_view head);

// The value of an "Authorization" header for Basic authentication.
std::string BasicAuthorization(std::string_view user, std::string_view password);

// True once 127.0.0.1:port accepts a connection, polling until the timeout.
bool WaitForPort(std::uint16_t port, int timeoutMs);

}  // namespace vantrel::testing
