#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/handler.h"
#include "src/exporter/config.h"
#include "src/exporter/exporter_metrics.h"
#include "src/server/configuration.h"

namespace vantrel::prom {
class Registry;
}
namespace vantrel::http {
class Server;
class Mux;
}  // namespace vantrel::http

namespace vantrel::webconfig {
class Reloader;
}
namespace vantrel::metrics {
class IPSetCount;
}
namespace vantrel::nftables {
class NftablesCount;
}

namespace vantrel::server {

// A one-shot event: Set wakes every waiter, now and later.
class Event {
 public:
  void Set();
  void Wait();
  bool IsSet();

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
};

// The per-request record a middleware works on.
struct Request {
  const http::Request* Request = nullptr;
  http::Response* ResponseWriter = nullptr;
  std::optional<vantrel::Error> Error;
  const std::vector<std::function<void(server::Request&)>>* handlers = nullptr;
  bool answered = false;  // set by Fail: the request ends there

  // Writes the failure answer: text/html, the status, Error's text as body.
  void Fail(int status);
};

// A middleware: may answer the request through Fail.
using HandlerFunc = std::function<void(Request&)>;

// The service object. Fields are written on the main thread during set-up and
// only read afterwards, except ExitSignal and Error (see Run and Exit) and the
// configuration in force (Current, Apply).
class Server {
 public:
  // config is in force until SetUp reads the configuration file; registry
  // is the server's own, and holds nothing yet.
  Server(std::string name, std::string version, exporter::Config config,
         std::shared_ptr<prom::Registry> registry);
  ~Server();

  // The configuration in force. The pointer stays valid and unchanged for
  // as long as the caller holds it, whatever Apply does meanwhile.
  std::shared_ptr<const Configuration> Current() const;
  // Puts next in force, in one step for every part that follows it at run
  // time: the collectors' options and exporter_metrics. A scrape already
  // running finishes with what it started with.
  // SetUp calls it once with what it read, Reload at each SIGHUP.
  void Apply(std::shared_ptr<const Configuration> next);

  // Parses the command line, then sets up with its values.
  [[nodiscard]] std::expected<void, vantrel::Error> SetUp();
  // The set-up after the command line, with its values: the configuration
  // file, logging, HTTP, the scrape settings.
  [[nodiscard]] std::expected<void, vantrel::Error> SetUp(const CommandLine& options);
  [[nodiscard]] std::expected<void, vantrel::Error> Run();
  void Stop();
  void Exit();
  void Use(HandlerFunc middleware);
  // Reads the configuration file and the web configuration again (SIGHUP).
  // Runs on the signal watcher's thread, one at a time.
  void Reload();
  // Runs the middlewares, then the route table. The HTTP server does the
  // same in two steps: the middlewares as a gate on its serving thread, the
  // route table on a worker.
  void ServeHTTP(const http::Request& request, http::Response& response);

  std::string Name;
  std::string Version;
  // The commit it was built from ("unknown" outside a checkout): a label of
  // vantrel_build_info.
  std::string Revision = "unknown";
  std::shared_ptr<prom::Registry> promReg;
  // The collectors, registered in promReg by the HTTP step; they share one
  // budget of kernel time.
  std::shared_ptr<metrics::IPSetCount> IPSetCollector;
  std::shared_ptr<nftables::NftablesCount> NftablesCollector;
  std::vector<HandlerFunc> handlers;
  Event ExitSignal;
  std::optional<vantrel::Error> Error;
  std::once_flag callback;
  std::unique_ptr<http::Server> server;
  // Set when web.config_file names one; lives as long as the server.
  std::unique_ptr<webconfig::Reloader> webConfig;
  // What the daemon counts about itself, shown with exporter_metrics on.
  std::shared_ptr<exporter::ScrapeCounts> scrapeCounts = std::make_shared<exporter::ScrapeCounts>();
  std::shared_ptr<exporter::ReloadState> reloadState = std::make_shared<exporter::ReloadState>();
  // exporter_metrics as in force: read at each gather.
  std::shared_ptr<std::atomic<bool>> exporterMetricsOn = std::make_shared<std::atomic<bool>>(false);

 private:
  // Set-up steps, in the order SetUp runs them. Each wraps a free function
  // that takes its inputs explicitly: ParseCommandLine (options.h), Load
  // (configuration.h), SetupLog (setup_log.h), SetupHttpServer
  // (http_setup.h, which adds the RateLimitMiddleware of middleware.h among
  // its routes), and OverrideScrapeUri, the one that reads an option's
  // storage, as the scrape settings' pass always has.
  CommandLine parseCommandLine();
  [[nodiscard]] Loaded loadConfig(const CommandLine& options);
  [[nodiscard]] std::expected<void, vantrel::Error> setupLog(const LogSettings& log, const Messages& said);
  [[nodiscard]] std::expected<void, vantrel::Error> setupHttpServer(const Configuration& config,
                                                                    const Messages& said);
  void overrideScrapeUri(config::Settings& settings);

  std::shared_ptr<http::Mux> mux;
  // Held by Apply throughout, so appliers take turns and Current never sees
  // a configuration before the collectors have their options.
  mutable std::mutex applyMu;
  std::shared_ptr<const Configuration> configuration;
};

}  // namespace vantrel::server
