#include "src/metrics/metrics.h"

#include <utility>

#include "src/logger/logger.h"

namespace vantrel::metrics {

void baseMetrics::collect(const prom::SampleSink& sink, std::vector<std::string> labelValues,
                          double value) const {
  CollectGauge(sink, desc, std::move(labelValues), value);
}

void CollectGauge(const prom::SampleSink& sink, const std::shared_ptr<const prom::Desc>& desc,
                  std::vector<std::string> labelValues, double value) {
  if (auto sent = prom::Emit(sink, desc, prom::ValueType::Gauge, value, std::move(labelValues)); !sent) {
    // Only a label count that does not match the descriptor gets here: the
    // values were checked for UTF-8 before.
    logger::Errorf("Dropping a {} sample: {}", desc->FqName, sent.error().Message);
  }
}

}  // namespace vantrel::metrics
