#include "src/server/server.h"

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "lib/http/mux.h"
#include "lib/http/server.h"
#include "lib/prom/handler.h"
#include "lib/prom/registry.h"
#include "src/exporter/exporter_metrics.h"
#include "src/exporter/registry.h"
#include "src/exporter/unpack.h"
#include "src/logger/logger.h"
#include "src/server/favicon.h"
#include "src/server/landing_page.h"
#include "src/server/options.h"
#include "src/server/web_options.h"
#include "src/server/web_security.h"
#include "src/exporter/flags.h"
#include "src/utils/open_files.h"
#include "src/utils/signal.h"
#include "lib/base/quote.h"

namespace vantrel::server {
namespace {

constexpr std::string_view kHealthzPath = "/healthz";
constexpr std::string_view kFaviconPath = "/favicon.ico";
constexpr auto kShutdownDeadline = std::chrono::seconds(1);

// JSON string body with <, > and & escaped too, so the document is safe to
// embed in HTML.
void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t n = DecodeUtf8(text, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (cp < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

vantrel::Error takenPath(const std::string& path) {
  return vantrel::Error{
      fmt::format("invalid metrics path {}: the path is taken by another route", Quote(path))};
}

// A metrics path the route table cannot give to the exposition handler. The
// landing page's and the icon's paths are refused later, where their own
// routes are made.
std::expected<void, vantrel::Error> checkMetricsPath(const std::string& path) {
  if (path.empty() || path.front() != '/') {
    return std::unexpected(
        vantrel::Error{fmt::format("invalid metrics path {}: must begin with \"/\"", Quote(path))});
  }
  if (path == kHealthzPath) return std::unexpected(takenPath(path));
  return {};
}

}  // namespace

void Event::Set() {
  {
    std::lock_guard lock(mu);
    set = true;
  }
  cv.notify_all();
}

void Event::Wait() {
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return set; });
}

bool Event::IsSet() {
  std::lock_guard lock(mu);
  return set;
}

Server::Server(std::string name, std::string version, exporter::Config config,
               std::shared_ptr<prom::Registry> registry)
    : Name(std::move(name)),
      Version(std::move(version)),
      CommonConfig(std::move(config)),
      promReg(std::move(registry)) {}

Server::~Server() = default;

void Server::Exit() {
  std::call_once(callback, [this] { ExitSignal.Set(); });
}

void Server::Use(HandlerFunc middleware) { handlers.push_back(std::move(middleware)); }

void Server::ServeHTTP(const http::Request& request, http::Response& response) {
  if (!handlers.empty()) {
    Request record;
    record.Request = &request;
    record.ResponseWriter = &response;
    record.handlers = &handlers;
    for (const HandlerFunc& middleware : handlers) {
      middleware(record);
      if (record.answered) return;
    }
  }
  mux->ServeHTTP(request, response);
}

void Server::healthzHandler(const http::Request&, http::Response& response) {
  std::string message = fmt::format("{} is running normally.", Name);
  std::string body = "{\"status\":";
  appendJsonString(body, "ok");
  body += ",\"message\":";
  appendJsonString(body, message);
  body += "}\n";
  response.Set("Content-Type", "application/json");
  response.Status = 200;
  response.Body = std::move(body);
}

std::expected<void, vantrel::Error> Server::setupHttpServer() {
  if (CommonConfig.ExporterMetrics) exporter::EnableExporterMetrics(Version);
  exporter::RegisterPrometheus(*promReg);
  mux = std::make_shared<http::Mux>();

  const std::string& metricsPath = CommonConfig.MetricsPath;
  if (auto checked = checkMetricsPath(metricsPath); !checked) return checked;
  if (auto routed = mux->Handle(metricsPath, prom::HandlerFor(promReg)); !routed) {
    return std::unexpected(routed.error());
  }
  if (auto routed = mux->Handle(std::string(kHealthzPath),
                                [this](const http::Request& req, http::Response& resp) {
                                  healthzHandler(req, resp);
                                });
      !routed) {
    return std::unexpected(routed.error());
  }

  setupRateLimit();

  std::string address = fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port);
  // Before the announcement: a web configuration that cannot be used stops
  // the start, and with TLS the scheme is https.
  std::optional<WebSecurity> security;
  if (!CommonConfig.Web.ConfigFile.empty()) {
    auto loaded = LoadWebSecurity(CommonConfig.Web.ConfigFile, exporter::ConfigFileFlag());
    if (!loaded) return std::unexpected(loaded.error());
    security = std::move(*loaded);
  }
  std::string_view scheme = security && security->Tls ? "https" : "http";
  logger::WriteStdout(fmt::format("Listening and serving {} on [{}://{}]\n", Name, scheme, address));
  WebLimits web = CheckWebConfig(CommonConfig.Web, utils::OpenFileLimit());
  for (const std::string& warning : web.Warnings) logger::Warnf("{}", warning);
  auto httpServer = std::make_unique<http::Server>(
      address, [this](const http::Request& req, http::Response& resp) { ServeHTTP(req, resp); }, web.Options);
  httpServer->SetErrorLog([](std::string_view message) { logger::Errorf("{}", message); });
  if (security) {
    httpServer->SetSecurity(std::move(security->Hooks));
    webConfig = std::move(security->Reloader);
  }

  std::vector<LandingPageLinks> links{
      {.Address = metricsPath, .Text = "Metrics"},
      {.Address = std::string(kHealthzPath), .Text = "Health Check"},
  };
  auto page = NewLandingPage("", Name, links, Version);
  if (!page) {
    logger::Errorf("Failed to create landing page: {}", page.error().Message);
    return std::unexpected(page.error());
  }
  // The metrics route came first; a metrics path of "/" or the icon's path
  // collides here, after the announcement.
  auto route = [&](std::string pattern, http::Handler handler) -> std::expected<void, vantrel::Error> {
    if (pattern == metricsPath) return std::unexpected(takenPath(metricsPath));
    return mux->Handle(std::move(pattern), std::move(handler));
  };
  if (auto routed = route("/", [handler = *page](const http::Request& req, http::Response& resp) {
        handler->ServeHTTP(req, resp);
      });
      !routed) {
    return routed;
  }
  if (auto routed = route(std::string(kFaviconPath), FaviconHandler()); !routed) return routed;

  server = std::move(httpServer);
  logger::Infof("Server is running on {}", address);
  return {};
}

std::expected<void, vantrel::Error> Server::SetUp() {
  parseCommandLine();
  if (auto loaded = loadConfig(); !loaded) return loaded;
  if (auto logging = setupLog(); !logging) {
    logger::Errorf("SetUp error: {}", logging.error().Message);
    return logging;
  }
  if (auto serving = setupHttpServer(); !serving) {
    logger::Errorf("SetUp error: {}", serving.error().Message);
    return serving;
  }
  if (auto unpacked = exporter::Unpack(ExporterConfig); !unpacked) {
    logger::Errorf("Failed to unpack config: {}", unpacked.error().Message);
    logger::Infof("Use default config");
  }
  overrideScrapeUri();
  return {};
}

void Server::parseCommandLine() { ParseCommandLine(); }

std::expected<void, vantrel::Error> Server::Run() {
  // Serve only once the watcher has the signals: a SIGTERM right after the
  // port opens must stop the service gracefully, not kill it.
  auto subscribed = std::make_shared<std::promise<void>>();
  std::future<void> ready = subscribed->get_future();
  std::thread([this, subscribed] {
    utils::HandleSignals([this] { Exit(); }, [subscribed] { subscribed->set_value(); });
  }).detach();
  ready.wait();
  logger::Infof("{} sucessfully setup. SetUp running.", Name);
  logger::Infof("Runing  {}", Name);
  auto served = server->ListenAndServe();
  if (served || served.error() == http::kErrServerClosed) return {};
  logger::Errorf("ListenAndServe Error: {}\n", served.error().Message);
  return std::unexpected(served.error());
}

void Server::Stop() {
  logger::Infof("Stopping Server");
  logger::LogOutput("Shutting down server...");
  if (!server) return;
  auto deadline = std::chrono::steady_clock::now() + kShutdownDeadline;
  auto done = server->Shutdown(deadline);
  if (done) {
    logger::Infof("Server gracefully stopped");
  } else if (done.error() == http::kErrDeadlineExceeded) {
    logger::Warnf("Server shutdown timed out");
  } else {
    logger::Errorf("Server Shutdown Error: {}", done.error().Message);
  }
}

}  // namespace vantrel::server
