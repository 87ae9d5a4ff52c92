#include "src/server/http_setup.h"

#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "lib/base/quote.h"
#include "lib/http/mux.h"
#include "lib/http/server.h"
#include "lib/prom/handler.h"
#include "lib/prom/registry.h"
#include "lib/webconfig/reloader.h"
#include "src/logger/logger.h"
#include "src/server/favicon.h"
#include "src/server/landing_page.h"
#include "src/server/middleware.h"
#include "src/server/status_page.h"
#include "src/server/web_options.h"
#include "src/server/web_security.h"

namespace vantrel::server {
namespace {

constexpr std::string_view kHealthzPath = "/healthz";
constexpr std::string_view kFaviconPath = "/favicon.ico";

// The closure owns the name, so the handler does not reach back to the set-up inputs when it
// answers.
http::Handler healthzHandler(std::string name) {
  return [name = std::move(name)](const http::Request&, http::Response& response) {
    std::string message = fmt::format("{} is running normally.", name);
    std::string body = "{\"status\":";
    AppendJsonString(body, "ok");
    body += ",\"message\":";
    AppendJsonString(body, message);
    body += "}\n";
    response.Set("Content-Type", "application/json");
    response.Status = 200;
    response.Body = std::move(body);
  };
}

vantrel::Error takenPath(const std::string& path) {
  return vantrel::Error{
      fmt::format("invalid metrics path {}: the path is taken by another route", Quote(path))};
}

// A metrics path the route table cannot give to the exposition handler. The
// landing page's and the icon's paths are refused later, where their own
// routes are made.
std::expected<void, vantrel::Error> checkMetricsPath(const std::string& path, bool statusPage) {
  // The empty test comes first because front() on an empty string is undefined. "metrics" is
  // refused here, "/metrics" goes on.
  if (path.empty() || path.front() != '/') {
    return std::unexpected(
        vantrel::Error{fmt::format("invalid metrics path {}: must begin with \"/\"", Quote(path))});
  }
  if (path == kHealthzPath) return std::unexpected(takenPath(path));
  // With the status page off its path is free, and the metrics may take it.
  if (statusPage && path == kStatusPagePath) return std::unexpected(takenPath(path));
  return {};
}

// The routes made before the announcement: the metrics path, /healthz and
// the status page.
std::expected<std::shared_ptr<http::Mux>, Error> buildFirstRoutes(const HttpSetupInputs& in) {
  const std::string& metricsPath = in.Config.File.MetricsPath;
  if (auto checked = checkMetricsPath(metricsPath, in.Config.File.Web.StatusPage); !checked) {
    return std::unexpected(checked.error());
  }
  auto mux = std::make_shared<http::Mux>();
  http::Handler metrics = prom::HandlerFor(in.Registry);
  // Wrapped before it is routed, so the table holds only the counting handler; without Scrapes the
  // plain one is routed.
  if (in.Scrapes) metrics = exporter::CountScrapes(std::move(metrics), in.Scrapes);
  if (auto routed = mux->Handle(metricsPath, std::move(metrics)); !routed) {
    return std::unexpected(routed.error());
  }
  if (auto routed = mux->Handle(std::string(kHealthzPath), healthzHandler(in.Name)); !routed) {
    return std::unexpected(routed.error());
  }
  if (in.Config.File.Web.StatusPage) {
    // Refused at set-up, so the page is never routed without a source for its sets.
    if (!in.StatusSets) return std::unexpected(Error{"status page: nothing to list the sets with"});
    if (auto routed = mux->Handle(std::string(kStatusPagePath),
                                  StatusPageHandler(in.Name, in.StatusSets, in.StatusNftables));
        !routed) {
      return std::unexpected(routed.error());
    }
  }
  return mux;
}

// Before the announcement: a web configuration that cannot be used stops the
// start, and with TLS the scheme is https.
std::expected<std::optional<WebSecurity>, Error> loadSecurity(const HttpSetupInputs& in) {
  // No file is a success that holds nullopt, distinct from an error, so the caller tests the
  // result twice: first for failure, then for security.
  if (in.Config.WebConfigFile.empty()) return std::nullopt;
  auto loaded = LoadWebSecurity(in.Config.WebConfigFile, in.WebRefused);
  if (!loaded) return std::unexpected(loaded.error());
  return std::optional<WebSecurity>(std::move(*loaded));
}

void announce(const std::string& name, const std::optional<WebSecurity>& security, const std::string& address) {
  std::string_view scheme = security && security->Tls ? "https" : "http";
  logger::WriteStdout(fmt::format("Listening and serving {} on [{}://{}]\n", name, scheme, address));
}

// The server, not yet listening, that serves routes behind its gates:
// authentication first, so a refused client takes no rate-limit token, then
// the middlewares (the rate limit). Without either, no gate at all.
std::unique_ptr<http::Server> buildServer(const HttpSetupInputs& in, const std::string& address,
                                          std::optional<http::Listener> passed, std::shared_ptr<http::Mux> routes,
                                          std::optional<WebSecurity>& security,
                                          const std::vector<HandlerFunc>& middlewares) {
  for (const std::string& warning : in.WebWarnings) logger::ConfigWarnf("{}", warning);
  if (security) {
    for (const std::string& warning : security->Warnings) logger::ConfigWarnf("{}", warning);
  }
  // The handler closure shares ownership of the route table, so the table lives as long as the
  // closure. It looks routes up at each request, which is how the landing page and icon, routed
  // later, are found.
  http::ServerSetup setup{
      .Address = address,
      .Listener = std::move(passed),
      .Handler = [routes = std::move(routes)](const http::Request& req,
                                              http::Response& resp) { routes->ServeHTTP(req, resp); },
      .Options = in.Config.Web,
      .ErrorLog = [](std::string_view message) { logger::Errorf("{}", message); },
  };
  if (security) {
    // Hooks and Auth are moved out of the caller's object, which is why security is taken by
    // non-const reference. Reloader stays behind for SetupHttpServer to collect.
    setup.Security = std::move(security->Hooks);
    if (security->Auth) setup.Gates.push_back(std::move(security->Auth));
  }
  // Emptiness is tested once, here: a middleware appended to an empty list after this point would
  // have no gate to run it.
  if (!middlewares.empty()) setup.Gates.push_back(MiddlewareGate(middlewares));
  auto server = std::make_unique<http::Server>(std::move(setup));
  return server;
}

// The routes made after the announcement: the landing page and the icon. A
// metrics path of "/" or the icon's path collides here.
std::expected<void, Error> buildPageRoutes(const HttpSetupInputs& in, http::Mux& mux) {
  const std::string& metricsPath = in.Config.File.MetricsPath;
  std::vector<LandingPageLinks> links{
      {.Address = metricsPath, .Text = "Metrics"},
      {.Address = std::string(kHealthzPath), .Text = "Health Check"},
  };
  if (in.Config.File.Web.StatusPage) links.push_back({.Address = std::string(kStatusPagePath), .Text = "Sets"});
  auto page = NewLandingPage("", in.Name, links, in.Version);
  if (!page) {
    logger::Errorf("Failed to create landing page: {}", page.error().Message);
    return std::unexpected(page.error());
  }
  // Tests for the metrics path before asking the table, so the collision gets the same wording as
  // the other taken paths. With a metrics path of "/", the landing page's route fails here and the
  // icon is not tried.
  auto route = [&](std::string pattern, http::Handler handler) -> std::expected<void, vantrel::Error> {
    if (pattern == metricsPath) return std::unexpected(takenPath(metricsPath));
    return mux.Handle(std::move(pattern), std::move(handler));
  };
  // Copies the shared pointer, not the page, and so keeps the handler alive as long as the route.
  if (auto routed = route("/", [handler = *page](const http::Request& req, http::Response& resp) {
        handler->ServeHTTP(req, resp);
      });
      !routed) {
    return routed;
  }
  return route(std::string(kFaviconPath), FaviconHandler());
}

}  // namespace

std::optional<Error> RouteRefusal(const Configuration& config) {
  // Config is held by reference, so these inputs must not outlive the call. StatusSets returns an
  // empty listing only so that buildFirstRoutes does not refuse an enabled status page for lack of
  // a source.
  const HttpSetupInputs in{.Config = config,
                           .Name = "vantrel",
                           .Registry = std::make_shared<prom::Registry>(),
                           .StatusSets = [](std::optional<metrics::ListingClock::time_point>) {
                             return metrics::Listing{};
                           }};
  // Same order as a real start, so the first refusal found is the one a start would report. The
  // web configuration is not loaded here.
  auto routes = buildFirstRoutes(in);
  if (!routes) return routes.error();
  if (auto routed = buildPageRoutes(in, **routes); !routed) return routed.error();
  return std::nullopt;
}

std::expected<HttpServing, Error> SetupHttpServer(const HttpSetupInputs& in, std::vector<HandlerFunc>& middlewares,
                                                  std::optional<http::Listener> passed) {
  auto routes = buildFirstRoutes(in);
  if (!routes) return std::unexpected(routes.error());

  // The middleware holds the limiter, and the caller keeps middlewares as
  // long as the server, so the limiter lasts as long.
  if (auto limit = RateLimitMiddleware(in.Config.RateLimit)) middlewares.push_back(std::move(*limit));

  // The server is given the configured address, while the messages show the one actually served
  // when a socket was passed.
  const std::string& address = in.Config.ListenAddress;
  // Must precede the announcement, which needs to know whether TLS is on, and buildServer, which
  // consumes the result.
  auto security = loadSecurity(in);
  if (!security) return std::unexpected(security.error());
  const std::string& shown = in.ServingAddress.empty() ? address : in.ServingAddress;
  announce(in.Name, *security, shown);
  HttpServing out;
  // The rate limit is already in middlewares by now, as buildServer adds its gate only for a
  // non-empty list.
  out.Server = buildServer(in, address, std::move(passed), *routes, *security, middlewares);
  if (*security) out.WebConfig = std::move((*security)->Reloader);
  // A failure here drops the server just built, though the announcement has already been written.
  if (auto routed = buildPageRoutes(in, **routes); !routed) return std::unexpected(routed.error());
  // Moved last, since the page routes above still go through this pointer.
  out.Routes = std::move(*routes);
  logger::Infof("Server is running on {}", shown);
  return out;
}

}  // namespace vantrel::server
