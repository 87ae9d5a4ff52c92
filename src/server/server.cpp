/*
 * Builds the daemon's service object, sets it up, serves and shuts down. SetUp reads the options
 * and the configuration file into a draft, starts file logging, wires collectors, middlewares and
 * routes into the HTTP server, and only then puts the draft in force through Apply. Run needs a
 * successful SetUp, since it uses the HTTP server made there; it starts the signal watcher, whose
 * callbacks reach Exit and Reload, and blocks while serving. The configuration is shared as a
 * pointer to const under one mutex, so readers hold an unchanging copy while a new one replaces
 * it.
 */
#include "src/server/server.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "lib/http/mux.h"
#include "lib/http/server.h"
#include "lib/prom/registry.h"
#include "lib/webconfig/reloader.h"
#include "src/exporter/exporter_metrics.h"
#include "src/logger/logger.h"
#include "src/metrics/ipset.h"
#include "src/server/activation.h"
#include "src/server/http_setup.h"
#include "src/server/load_config.h"
#include "src/server/observers.h"
#include "src/nftables/collector.h"
#include "src/metrics/listing_budget.h"
#include "src/server/middleware.h"
#include "src/server/options.h"
#include "src/utils/notify.h"
#include "src/utils/open_files.h"
#include "src/utils/signal.h"

namespace vantrel::server {
namespace {

constexpr auto kShutdownDeadline = std::chrono::seconds(1);

}  // namespace

void Event::Set() {
  {
    // The flag changes under the mutex, so a waiter cannot test it, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mu);
    set = true;
  }
  cv.notify_all();
}

void Event::Wait() {
  std::unique_lock lock(mu);
  // The predicate covers spurious wakeups and a Set that came before the Wait, which then returns
  // at once.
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
      promReg(std::move(registry)),
      configuration(
          std::make_shared<const Configuration>(Configure(std::move(config), CommandLine{}, utils::OpenFileLimit()))) {
  // One budget of kernel time for both kinds of listing.
  auto budget = std::make_shared<metrics::ListingBudget>();
  // Both collectors start with the constructor's configuration, which was made with default
  // command-line values; Apply later hands them the options that were read.
  IPSetCollector = metrics::NewIPSetCount("ipset_count", "The total number of ipset entries", {"set"},
                                          configuration->IPSet, budget, IPSetLog());
  NftablesCollector = std::make_shared<nftables::NftablesCount>(configuration->Nftables, NftablesLog(), budget);
}

// Defined here, where the types that the header only declares are complete, as the unique_ptr
// members need for deletion.
Server::~Server() = default;

std::shared_ptr<const Configuration> Server::Current() const {
  std::lock_guard lock(applyMu);
  return configuration;
}

void Server::Apply(std::shared_ptr<const Configuration> next) {
  std::lock_guard lock(applyMu);
  // The configuration pointer comes last because next is moved from there; the three lines before
  // still read through it.
  IPSetCollector->Apply(next->IPSet);
  NftablesCollector->Apply(next->Nftables);
  exporterMetricsOn->store(next->File.ExporterMetrics);
  configuration = std::move(next);
}

void Server::Exit() {
  // A second signal finds the call already made and does nothing.
  std::call_once(callback, [this] { ExitSignal.Set(); });
}

void Server::Use(HandlerFunc middleware) { handlers.push_back(std::move(middleware)); }

void Server::ServeHTTP(const http::Request& request, http::Response& response) {
  // True means a middleware ended the request, so the route table must not write a second answer.
  if (RunMiddlewares(handlers, request, response)) return;
  mux->ServeHTTP(request, response);
}

std::expected<void, vantrel::Error> Server::setupHttpServer(const Configuration& config, const Messages& said) {
  auto passed = PassedListener(config.ListenAddress);
  if (!passed) return std::unexpected(passed.error());
  // Copied out before the listener itself is moved into SetupHttpServer below. Without a passed
  // listener the text stays empty.
  const std::string servingAddress = *passed ? (*passed)->Display : std::string();
  // The registry is this server's own and holds nothing yet: no
  // registration can be refused. The set collectors come first, so a
  // scrape lists the kernel before it reads /proc.
  if (auto registered = promReg->Register(IPSetCollector); !registered) return registered;
  if (auto registered = promReg->Register(NftablesCollector); !registered) return registered;
  // The lambdas capture the collectors and the reload state as shared pointers by value, so the
  // routes keep them alive without holding on to this Server.
  auto serving = SetupHttpServer(
      {.Config = config,
       .WebWarnings = said.Web,
       .Name = Name,
       .Version = Version,
       .Registry = promReg,
       .ServingAddress = servingAddress,
       .StatusSets = [collector = IPSetCollector](std::optional<metrics::ListingClock::time_point> arrived) {
         return collector->Admitted(arrived);
       },
       .StatusNftables =
           [collector = NftablesCollector](std::optional<metrics::ListingClock::time_point> arrived) {
             return collector->Admitted(arrived);
           },
       .Scrapes = scrapeCounts,
       // A refusal a connection finds fails the reload state as a SIGHUP's would.
       .WebRefused =
           [state = reloadState](std::string_view reason) {
             state->LastSuccessful.store(false);
             utils::NotifyReloadResult(reason);
           }},
      handlers, *passed ? std::optional<http::Listener>(std::move(**passed)) : std::nullopt);
  if (!serving) return std::unexpected(serving.error());
  mux = std::move(serving->Routes);
  server = std::move(serving->Server);
  webConfig = std::move(serving->WebConfig);
  // Always registered, gathered only while exporter_metrics is on, so a
  // reload can turn them on or off.
  exporter::DaemonSources sources{
      .Scrapes = scrapeCounts, .Http = server->Stats(), .IPSet = IPSetCollector, .Reload = reloadState};
  if (webConfig && webConfig->TlsOn()) {
    // Captures the bare pointer and asks for the current certificate at each call, so a reloaded
    // one shows its own expiry. webConfig must therefore stay in place while the registry can be
    // gathered.
    sources.CertNotAfter = [reloader = webConfig.get()] { return reloader->Current()->CertNotAfter; };
  }
  return exporter::RegisterExporterMetrics(*promReg, Version, Revision, std::move(sources), exporterMetricsOn);
}

std::expected<void, vantrel::Error> Server::SetUp() { return SetUp(parseCommandLine()); }

std::expected<void, vantrel::Error> Server::SetUp(const CommandLine& options) {
  // Read into a draft, put in force whole once read: nothing serves before.
  Loaded loaded = loadConfig(options);
  if (!loaded.Value) return std::unexpected(loaded.Value.error());
  Configuration next = std::move(*loaded.Value);
  // Logging comes before HTTP, so that what the later steps report goes to the configured log.
  if (auto logging = setupLog(next.Log, loaded.Said); !logging) {
    logger::Errorf("SetUp error: {}", logging.error().Message);
    return logging;
  }
  if (auto serving = setupHttpServer(next, loaded.Said); !serving) {
    logger::Errorf("SetUp error: {}", serving.error().Message);
    return serving;
  }
  // The scrape settings' pass, as read with the rest.
  for (const Message& m : loaded.Said.Scrape) LogMessage(m);
  if (loaded.Said.Unpacked) {
    logger::Errorf("Failed to unpack config: {}", loaded.Said.Unpacked->Message);
    logger::Infof("Use default config");
  }
  // Last change to the draft: Apply turns it into a const object. The HTTP step above has already
  // run with the settings as they were before this override.
  overrideScrapeUri(next.Settings);
  Apply(std::make_shared<const Configuration>(std::move(next)));
  // Unix time in seconds, stored only on the path where each step succeeded.
  reloadState->LastSuccessSeconds.store(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  return {};
}

CommandLine Server::parseCommandLine() { return ParseCommandLine(); }

std::expected<void, vantrel::Error> Server::Run() {
  // Serve only once the watcher has the signals: a SIGTERM right after the
  // port opens must stop the service gracefully, not kill it.
  auto subscribed = std::make_shared<std::promise<void>>();
  std::future<void> ready = subscribed->get_future();
  // The promise is shared because the detached thread may still use it after Run has gone on. The
  // thread also keeps this, so the Server has to outlive the signal handling.
  std::thread([this, subscribed] {
    utils::HandleSignals([this] { Exit(); }, [subscribed] { subscribed->set_value(); },
                         [this] { Reload(); });
  }).detach();
  ready.wait();
  logger::Infof("{} sucessfully setup. SetUp running.", Name);
  logger::Infof("Runing  {}", Name);
  // Readiness is announced from the server's callback and not before the call, so a failed listen
  // is not reported as ready by this code.
  auto served = server->ListenAndServe([](std::uint16_t) {
    utils::NotifyStatus("Serving; no listing yet");
    utils::NotifyReady();
  });
  // Closed is how serving ends after a shutdown, so it counts as success; other errors are logged
  // and returned.
  if (served || served.error().Code == http::ServeErrc::Closed) return {};
  logger::Errorf("ListenAndServe Error: {}\n", served.error().Message);
  return std::unexpected(served.error());
}

void Server::Stop() {
  utils::NotifyStopping();
  logger::Infof("Stopping Server");
  logger::LogOutput("Shutting down server...");
  // Null until the HTTP step has succeeded; a Stop before that only notifies and logs.
  if (!server) return;
  // An absolute point in time, taken just before the call, so the notices above use up none of the
  // second allowed.
  auto deadline = std::chrono::steady_clock::now() + kShutdownDeadline;
  auto done = server->Shutdown(deadline);
  if (done) {
    logger::Infof("Server gracefully stopped");
  } else if (done.error().Code == http::ServeErrc::DeadlineExceeded) {
    logger::Warnf("Server shutdown timed out");
  } else {
    logger::Errorf("Server Shutdown Error: {}", done.error().Message);
  }
}

}  // namespace vantrel::server
