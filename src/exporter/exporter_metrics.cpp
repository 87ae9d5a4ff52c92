#include "src/exporter/exporter_metrics.h"

#include <memory>
#include <utility>

#include "lib/prom/process_collector.h"
#include "lib/prom/registry.h"

namespace vantrel::exporter {
namespace {

class buildInfo : public prom::Collector {
 public:
  explicit buildInfo(std::string version) : version(std::move(version)) {}
  void Describe(const prom::DescSink&) override {}
  void Collect(const prom::SampleSink& sink, const prom::GatherContext&) override {
    if (auto sample = prom::NewConstMetric(desc, prom::ValueType::Gauge, 1, {version})) {
      sink(std::move(*sample));
    }
  }

 private:
  std::shared_ptr<const prom::Desc> desc = prom::NewDesc(
      "vantrel_build_info",
      "A metric with a constant '1' value labeled by version from which vantrel was built.",
      {"version"});
  std::string version;
};

}  // namespace

std::expected<void, Error> RegisterExporterMetrics(prom::Registry& registry, std::string version) {
  if (auto registered = registry.Register(prom::NewProcessCollector()); !registered) return registered;
  return registry.Register(std::make_shared<buildInfo>(std::move(version)));
}

}  // namespace vantrel::exporter
