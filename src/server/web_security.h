#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/server.h"
#include "lib/webconfig/reloader.h"

namespace vantrel::server {

// TLS and basic authentication from the web configuration file, ready for
// the HTTP server. Reload failures are logged at error level. With TLS the
// server asks for the current configuration from its handshake threads.
struct WebSecurity {
  std::unique_ptr<webconfig::Reloader> Reloader;
  http::Security Hooks;
  http::Gate Auth;  // basic authentication; empty without users
  bool Tls = false;
  // The first load's warnings, for the caller to log; a reload's are
  // logged at warning level as it is taken.
  std::vector<std::string> Warnings;
};

// Every problem of the file, and of the files it names, is an error: the
// caller refuses to start rather than serve without them. A change refused
// later, as a connection finds it, is logged at error and told to refused.
std::expected<WebSecurity, Error> LoadWebSecurity(const std::string& webConfigFile,
                                                  std::function<void(std::string_view)> refused = {});

// The answer to a request without a valid user and password.
void Unauthorized(http::Response& response);

}  // namespace vantrel::server
