#include "src/exporter/exporter_metrics.h"

#include <memory>
#include <mutex>
#include <utility>

#include "lib/prom/process_collector.h"

namespace vantrel::exporter {
namespace {

// Lets a collector of the exposition layer sit in this program's registry.
class collectorMetric : public Metric {
 public:
  explicit collectorMetric(std::shared_ptr<prom::Collector> collector)
      : collector(std::move(collector)) {}
  void Collect(const prom::SampleSink& sink) override { collector->Collect(sink); }

 private:
  std::shared_ptr<prom::Collector> collector;
};

class buildInfo : public Metric {
 public:
  explicit buildInfo(std::string version) : version(std::move(version)) {}
  void Collect(const prom::SampleSink& sink) override {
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

void RegisterExporterMetrics(Registry& registry, std::string version) {
  registry.Register(std::make_shared<collectorMetric>(prom::NewProcessCollector()));
  registry.Register(std::make_shared<buildInfo>(std::move(version)));
}

void EnableExporterMetrics(std::string version) {
  static std::once_flag once;
  std::call_once(once, [&] { RegisterExporterMetrics(DefaultRegistry(), std::move(version)); });
}

}  // namespace vantrel::exporter
