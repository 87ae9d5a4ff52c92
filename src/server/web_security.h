#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// What the HTTP server asks for at each new connection (its TLS context and
// the response headers), made once per site the reloader takes. With TLS it
// is asked for on the handshake threads and looks at the files
// (Reloader::Current, a stat of each) every time. Without TLS it is asked
// for on the serving thread at every accept, so it looks at most once per
// kLookEvery and otherwise takes the site last loaded: a file changed
// without a SIGHUP serves connections within a second, a reload at once.
// Thread-safe.
class SetupCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kLookEvery = std::chrono::seconds(1);

  SetupCache(webconfig::Reloader& reloader, bool tls, std::function<Clock::time_point()> now = Clock::now)
      : reloader(reloader), tls(tls), now(std::move(now)) {}
  std::shared_ptr<const http::ConnectionSetup> Get();

 private:
  // Whether this call looks at the files; notes the look when it does.
  bool lookNow();

  webconfig::Reloader& reloader;
  const bool tls;
  const std::function<Clock::time_point()> now;
  std::mutex mutex;
  std::optional<Clock::time_point> lastLook;  // plain only; none before the first
  std::shared_ptr<const webconfig::Site> lastSite;
  std::shared_ptr<const http::ConnectionSetup> last;
};

// Every problem of the file, and of the files it names, is an error: the
// caller refuses to start rather than serve without them. A change refused
// later, as a connection finds it, is logged at error and told to refused.
std::expected<WebSecurity, Error> LoadWebSecurity(const std::string& webConfigFile,
                                                  std::function<void(std::string_view)> refused = {});

// The answer to a request without a valid user and password.
void Unauthorized(http::Response& response);

}  // namespace vantrel::server
