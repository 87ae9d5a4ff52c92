/*
 * Publishes the daemon's own health by reading counters and flags that other parts keep up to
 * date, at the moment of each gather. RegisterExporterMetrics puts three collectors in the
 * registry, each inside a gated wrapper, and the three wrappers share one on/off flag. The daemon
 * collector holds shared pointers to its sources and skips those that are null, so a daemon
 * without one of these parts still registers. On the request side, CountScrapes wraps a handler so
 * that each call is paired Begin and End on a ScrapeCounts, which the daemon collector can then
 * read.
 */
#include "src/exporter/exporter_metrics.h"

#include <array>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http/server.h"
#include "lib/prom/process_collector.h"
#include "lib/prom/registry.h"
#include "src/metrics/ipset.h"

namespace vantrel::exporter {
namespace {

using prom::Emit;
using prom::ValueType;

class buildInfo : public prom::Collector {
 public:
  buildInfo(std::string version, std::string revision) : version(std::move(version)), revision(std::move(revision)) {}
  void Describe(const prom::DescSink&) override {}
  // The value is a constant 1, as the information sits in the labels. Their values must stay in
  // the order in which desc names them, version and then revision.
  void Collect(const prom::SampleSink& sink, const prom::GatherContext&) override {
    Emit(sink, desc, ValueType::Gauge, 1, {version, revision});
  }

 private:
  std::shared_ptr<const prom::Desc> desc = prom::NewDesc(
      "vantrel_build_info",
      "A metric with a constant '1' value labeled by version and revision from which vantrel was built.",
      {"version", "revision"});
  std::string version;
  std::string revision;
};

// Label values in the order of http::CloseReason and http::RejectReason.
constexpr std::array<std::string_view, http::kCloseReasons> kCloseReasonNames{
    "evicted", "idle_timeout", "read_timeout", "write_timeout", "handshake_failed", "client", "write_blocked"};
// The index is the reason's number, so reordering names here would put counts under the wrong
// label. The size comes from http: one name too many does not compile, while one too few leaves an
// empty label value at the end.
constexpr std::array<std::string_view, http::kRejectReasons> kRejectReasonNames{
    "rate_limited", "unauthorized", "auth_busy", "bad_request"};

// Reads its sources afresh in each Collect and keeps no values of its own. The atomics are loaded
// one after another, so a gather is not a snapshot of one instant: a connection may close between
// the reading of the open count and that of the closed counts.
class daemonCollector : public prom::Collector {
 public:
  explicit daemonCollector(DaemonSources sources) : sources(std::move(sources)) {}
  void Describe(const prom::DescSink&) override {}
  void Collect(const prom::SampleSink& sink, const prom::GatherContext&) override {
    if (const auto& scrapes = sources.Scrapes) {
      // ByCode returns a copy, so the sink runs without the mutex of ScrapeCounts and requests can
      // end meanwhile. A status of 200 becomes the label code="200".
      for (const auto& [code, count] : scrapes->ByCode()) {
        Emit(sink, requests, ValueType::Counter, static_cast<double>(count), {std::to_string(code)});
      }
      // When the gather runs inside a handler wrapped by CountScrapes, that request is included
      // here but not yet in the counts by code: Begin has run, End has not.
      Emit(sink, inFlight, ValueType::Gauge, static_cast<double>(scrapes->InFlight()));
    }
    if (const auto& http = sources.Http) {
      Emit(sink, connections, ValueType::Gauge, static_cast<double>(http->Open.load(std::memory_order_relaxed)));
      Emit(sink, buffered, ValueType::Gauge, static_cast<double>(http->Buffered.load(std::memory_order_relaxed)));
      // Each reason gets a sample even at zero, so its series exists before the first such close.
      for (std::size_t i = 0; i < kCloseReasonNames.size(); ++i) {
        Emit(sink, closed, ValueType::Counter, static_cast<double>(http->Closed[i].load(std::memory_order_relaxed)),
             {std::string(kCloseReasonNames[i])});
      }
      for (std::size_t i = 0; i < kRejectReasonNames.size(); ++i) {
        Emit(sink, rejected, ValueType::Counter,
             static_cast<double>(http->Rejected[i].load(std::memory_order_relaxed)),
             {std::string(kRejectReasonNames[i])});
      }
    }
    if (const auto& ipset = sources.IPSet) {
      const metrics::IPSetCount::Counts& counts = ipset->ListingCounts();
      Emit(sink, listings, ValueType::Counter, static_cast<double>(counts.ListingsOk.load(std::memory_order_relaxed)),
           {"ok"});
      Emit(sink, listings, ValueType::Counter,
           static_cast<double>(counts.ListingsFailed.load(std::memory_order_relaxed)), {"failed"});
      Emit(sink, shared, ValueType::Counter, static_cast<double>(counts.ScrapesShared.load(std::memory_order_relaxed)));
    }
    if (const auto& reload = sources.Reload) {
      Emit(sink, reloadOk, ValueType::Gauge, reload->LastSuccessful.load() ? 1 : 0);
      Emit(sink, reloadTime, ValueType::Gauge, reload->LastSuccessSeconds.load());
    }
    // Two cases leave the family out: an empty function, which would throw if called, and a call
    // that returns no value. No sample is emitted instead of 0, which would read as a certificate
    // that ended in 1970.
    if (sources.CertNotAfter) {
      if (auto notAfter = sources.CertNotAfter()) Emit(sink, certNotAfter, ValueType::Gauge, static_cast<double>(*notAfter));
    }
  }

 private:
  // Shared ownership keeps the sources alive for as long as the registry holds this collector.
  DaemonSources sources;
  // The first two as the ecosystem's Go exporters name and describe them.
  const std::shared_ptr<const prom::Desc> requests = prom::NewDesc(
      "promhttp_metric_handler_requests_total", "Total number of scrapes by HTTP status code.", {"code"});
  const std::shared_ptr<const prom::Desc> inFlight = prom::NewDesc(
      "promhttp_metric_handler_requests_in_flight", "Current number of scrapes being served.", {});
  const std::shared_ptr<const prom::Desc> connections = prom::NewDesc(
      "vantrel_http_connections", "HTTP connections open now, as counted against web.max_connections.", {});
  const std::shared_ptr<const prom::Desc> buffered = prom::NewDesc(
      "vantrel_http_buffered_bytes",
      "Bytes of HTTP answers waiting to be written, as counted against web.max_buffered_bytes.", {});
  const std::shared_ptr<const prom::Desc> closed = prom::NewDesc(
      "vantrel_http_connections_closed_total", "HTTP connections closed, by the reason they ended.", {"reason"});
  const std::shared_ptr<const prom::Desc> rejected = prom::NewDesc(
      "vantrel_http_requests_rejected_total",
      "HTTP requests the server refused before any route saw them, by reason.", {"reason"});
  const std::shared_ptr<const prom::Desc> listings = prom::NewDesc(
      "vantrel_ipset_listings_total", "Kernel listings of the ipsets, by result.", {"result"});
  const std::shared_ptr<const prom::Desc> shared = prom::NewDesc(
      "vantrel_ipset_scrapes_shared_total", "Scrapes answered by a kernel listing they did not start.", {});
  const std::shared_ptr<const prom::Desc> reloadOk = prom::NewDesc(
      "vantrel_config_last_reload_successful", "Whether the last configuration reload attempt was successful.", {});
  const std::shared_ptr<const prom::Desc> reloadTime = prom::NewDesc(
      "vantrel_config_last_reload_success_timestamp_seconds",
      "Timestamp of the last successful configuration reload.", {});
  const std::shared_ptr<const prom::Desc> certNotAfter = prom::NewDesc(
      "vantrel_tls_certificate_not_after_timestamp_seconds",
      "When the served TLS certificate stops being valid, in seconds since the Unix epoch.", {});
};

// Gathers inner only while enabled: off, it adds nothing to the body.
class gated : public prom::Collector {
 public:
  gated(std::shared_ptr<prom::Collector> inner, std::shared_ptr<const std::atomic<bool>> enabled)
      : inner(std::move(inner)), enabled(std::move(enabled)) {}
  // Passed on whatever the flag says, so what the registry learns of inner does not depend on
  // whether the key was on at that moment.
  void Describe(const prom::DescSink& sink) override { inner->Describe(sink); }
  void Collect(const prom::SampleSink& sink, const prom::GatherContext& context) override {
    // The flag is read once per gather: a change shows from the next read on, and a collection
    // already under way finishes. Relaxed order is enough because no other data is handed over
    // through the flag.
    if (enabled->load(std::memory_order_relaxed)) inner->Collect(sink, context);
  }

 private:
  std::shared_ptr<prom::Collector> inner;
  std::shared_ptr<const std::atomic<bool>> enabled;
};

}  // namespace

void ScrapeCounts::End(int status) {
  {
    std::lock_guard lock(mu);
    // A status not seen before starts from a new zero entry, so the first 404 makes a series with
    // value 1. The lock covers only the map; the atomic below does not need it.
    ++byCode[status];
  }
  inFlight.fetch_sub(1, std::memory_order_relaxed);
}

std::map<int, std::uint64_t> ScrapeCounts::ByCode() const {
  std::lock_guard lock(mu);
  return byCode;
}

// The returned handler shares ownership of counts, so the counters outlive whichever of the route
// and the collector goes first.
http::Handler CountScrapes(http::Handler handler, std::shared_ptr<ScrapeCounts> counts) {
  return [handler = std::move(handler), counts = std::move(counts)](const http::Request& request,
                                                                    http::Response& response) {
    // Must come before the guard below is built, since the guard's destructor takes back the one
    // this adds.
    counts->Begin();
    // A handler that throws is answered 500 by the server.
    struct ending {
      ScrapeCounts& counts;
      http::Response& response;
      // Runs when the handler returns or throws, so the in-flight count comes down either way. The
      // status is read only now, after the handler has set it. If the handler sets 200 and then
      // throws, the request counts as 500, as the exception is still uncaught during unwinding.
      ~ending() { counts.End(std::uncaught_exceptions() > 0 ? 500 : response.Status); }
    } end{*counts, response};
    handler(request, response);
  };
}

std::expected<void, Error> RegisterExporterMetrics(prom::Registry& registry, std::string version, std::string revision,
                                                   DaemonSources sources,
                                                   std::shared_ptr<const std::atomic<bool>> enabled) {
  // The process collector goes first because it is the one a registry may already hold: a refusal
  // then comes before the other two are added. The flag's pointer is copied into each wrapper, so
  // one store switches all three.
  if (auto registered = registry.Register(std::make_shared<gated>(prom::NewProcessCollector(), enabled));
      !registered) {
    return registered;
  }
  if (auto registered = registry.Register(std::make_shared<gated>(std::make_shared<buildInfo>(std::move(version), std::move(revision)), enabled));
      !registered) {
    return registered;
  }
  return registry.Register(std::make_shared<gated>(std::make_shared<daemonCollector>(std::move(sources)), enabled));
}

}  // namespace vantrel::exporter
