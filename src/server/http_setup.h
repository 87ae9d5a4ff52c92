#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/handler.h"
#include "lib/http/mux.h"
#include "lib/http/server.h"
#include "lib/webconfig/reloader.h"
#include "src/exporter/config.h"
#include "src/exporter/exporter_metrics.h"
#include "src/server/configuration.h"
#include "src/server/options.h"
#include "src/server/server.h"
#include "src/server/status_page.h"

namespace vantrel::prom {
class Registry;
}

namespace vantrel::server {

// What the HTTP step reads. Nothing here is read from a flag or a global.
struct HttpSetupInputs {
  const Configuration& Config;
  // The web values replaced or lowered, logged as the server is made.
  std::vector<std::string> WebWarnings;
  std::string Name;
  std::string Version;
  std::shared_ptr<prom::Registry> Registry;
  // Where a socket the service manager passed is bound; empty: the
  // configured address, which the server opens itself.
  std::string ServingAddress;
  // What the status page lists, when web.status_page is on: the admitted
  // sets of the scrapes' own shared listing.
  AdmittedSets StatusSets;
  // The nftables sets beside them; empty: none shown.
  AdmittedNftables StatusNftables;
  // Counts the metrics route's requests; null: not counted.
  std::shared_ptr<exporter::ScrapeCounts> Scrapes;
  // A change of the web configuration refused as a connection found it.
  std::function<void(std::string_view)> WebRefused;
};

// What the HTTP step builds: the route table, the server (not yet
// listening) and, when web.config_file names one, the web configuration's
// reloader, which must live as long as the server.
struct HttpServing {
  std::shared_ptr<http::Mux> Routes;
  std::unique_ptr<http::Server> Server;
  std::unique_ptr<webconfig::Reloader> WebConfig;
};

// Routes the metrics path (a gather of Registry, which the caller fills),
// /healthz and, with web.status_page, /sets; appends the rate-limit middleware to middlewares, loads the web
// configuration, announces the address on standard output, makes the server
// (authentication, then middlewares, as gates before the route table) and
// routes the landing page and the icon. Fails on a metrics path the route
// table cannot take and on a web configuration that cannot be used. The
// server reads middlewares at each request: keep them as long as it.
// passed, when given, is served instead of the configured address.
[[nodiscard]] std::expected<HttpServing, Error> SetupHttpServer(const HttpSetupInputs& in,
                                                                std::vector<HandlerFunc>& middlewares,
                                                                std::optional<http::Listener> passed = std::nullopt);

// What the route table refuses of config at start (a metrics path it cannot
// take), made as SetupHttpServer makes it, with nothing served; nullopt
// when it takes every route. For checking a configuration before a start.
std::optional<Error> RouteRefusal(const Configuration& config);

}  // namespace vantrel::server
