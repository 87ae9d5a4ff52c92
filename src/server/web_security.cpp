/*
 * Loads the web configuration through a reloader and wires it into the HTTP server as callbacks:
 * one hands a new connection its TLS context and headers, the other, present only with basic
 * authentication, judges a request's credentials. A connection setup is built from the reloader's
 * site and shared until that site changes. Both callbacks point into the reloader, so it has to
 * outlive them.
 */
#include "src/server/web_security.h"

#include <filesystem>
#include <mutex>

#include "src/logger/logger.h"

namespace vantrel::server {

bool SetupCache::lookNow() {
  if (tls) return true;
  const Clock::time_point t = now();
  std::lock_guard lock(mutex);
  // Another thread may have noted a later time since the clock was read; the difference is then
  // negative and counts as too soon.
  if (lastLook && t - *lastLook < kLookEvery) return false;
  lastLook = t;
  return true;
}

std::shared_ptr<const http::ConnectionSetup> SetupCache::Get() {
  // The reloader locks for itself; this lock guards the cache only.
  auto site = lookNow() ? reloader.Current() : reloader.Loaded();
  std::lock_guard lock(mutex);
  // Sites are compared by address. Holding lastSite keeps the old one alive, so a new site cannot
  // reuse its address and be taken for it.
  if (site != lastSite) {
    auto setup = std::make_shared<http::ConnectionSetup>();
    setup->Tls = site->Tls;
    for (const auto& [name, value] : site->Config.Headers) setup->Headers.push_back({name, value});
    last = std::move(setup);
    lastSite = std::move(site);
  }
  return last;
}

void Unauthorized(http::Response& response) {
  // Starts afresh, so nothing set on the response earlier goes out with the refusal.
  response = http::Response{};
  http::Error(response, "Unauthorized", 401, http::ErrorForm::Challenge);
}

std::expected<WebSecurity, Error> LoadWebSecurity(const std::string& webConfigFile,
                                                  std::function<void(std::string_view)> refused) {
  const std::filesystem::path path(webConfigFile);
  auto reloader = webconfig::Reloader::New(
      path,
      [refused = std::move(refused)](std::string_view line) {
        logger::ConfigErrorf("{}", line);
        if (refused) refused(line);
      },
      [](std::string_view line) { logger::ConfigWarnf("{}", line); },
      [](std::string_view line) { logger::Infof("{}", line); });
  if (!reloader) return std::unexpected(reloader.error());

  WebSecurity security;
  security.Reloader = std::move(*reloader);
  security.Tls = security.Reloader->TlsOn();
  security.Warnings = security.Reloader->Current()->Warnings;
  security.Hooks.Tls = security.Tls;
  // The cache keeps a plain reference. The reloader sits on the heap, so it stays valid when
  // security is moved out to the caller.
  auto cache = std::make_shared<SetupCache>(*security.Reloader, security.Tls);
  security.Hooks.Setup = [cache] { return cache->Get(); };
  if (webconfig::BasicAuth* auth = security.Reloader->Auth()) {
    security.Auth = [auth](const http::Request& request, http::GateDone done) {
      // The answer owns done, so the verdict may come after this gate has returned.
      auto answer = [done = std::move(done)](webconfig::Verdict v) mutable {
        if (v == webconfig::Verdict::Allowed) return done(std::nullopt);
        http::Response refused;
        if (v == webconfig::Verdict::Denied) {
          Unauthorized(refused);
        } else {
          http::Error(refused, "Service Unavailable", 503);
        }
        done(std::move(refused));
      };
      // Checks are shared out by the client's address, so one client's
      // flood waits behind itself.
      auth->Check(request.Get("Authorization"), request.PeerAddress, std::move(answer));
    };
  }
  return security;
}

}  // namespace vantrel::server
