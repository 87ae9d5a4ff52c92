#pragma once

// The daemon's own health beside the ipset families, behind the
// exporter_metrics key: the process collector, vantrel_build_info, the
// metrics route's scrapes, the HTTP server's connections and refusals, the
// kernel listings and the configuration reloads.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/base/error.h"
#include "lib/http/handler.h"

namespace vantrel::prom {
class Registry;
}
namespace vantrel::http {
struct ServerStats;
}
namespace vantrel::metrics {
class IPSetCount;
}

namespace vantrel::exporter {

// Requests of the metrics route: by the status of their answer, and those
// being served now. Thread-safe.
class ScrapeCounts {
 public:
  void Begin() { inFlight.fetch_add(1, std::memory_order_relaxed); }
  void End(int status);
  std::int64_t InFlight() const { return inFlight.load(std::memory_order_relaxed); }
  // Every status seen so far, and 200, 500 and 503 from the start.
  std::map<int, std::uint64_t> ByCode() const;

 private:
  std::atomic<std::int64_t> inFlight{0};
  mutable std::mutex mu;
  std::map<int, std::uint64_t> byCode{{200, 0}, {500, 0}, {503, 0}};
};

// handler, counted in counts.
http::Handler CountScrapes(http::Handler handler, std::shared_ptr<ScrapeCounts> counts);

// The outcome of the configuration reloads: the start counts as a good one.
struct ReloadState {
  std::atomic<bool> LastSuccessful{true};
  std::atomic<double> LastSuccessSeconds{0};  // Unix time of the last good one
};

// Where the families read their values, at each gather.
struct DaemonSources {
  std::shared_ptr<const ScrapeCounts> Scrapes;
  std::shared_ptr<const http::ServerStats> Http;
  std::shared_ptr<const metrics::IPSetCount> IPSet;
  std::shared_ptr<const ReloadState> Reload;
  // The served certificate's end of validity; empty without TLS.
  std::function<std::optional<std::int64_t>()> CertNotAfter;
};

// Registers the process metrics, vantrel_build_info{version} (value 1) and
// the daemon's families in registry, each gathered only while enabled is
// true, so the key can be turned on and off at run time. Refused only by a
// registry that already holds the process metrics: once per registry.
[[nodiscard]] std::expected<void, Error> RegisterExporterMetrics(prom::Registry& registry, std::string version,
                                                                std::string revision,
                                                                 DaemonSources sources,
                                                                 std::shared_ptr<const std::atomic<bool>> enabled);

}  // namespace vantrel::exporter
