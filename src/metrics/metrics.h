#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/prom/collector.h"

namespace vantrel::metrics {

// Sends one constant gauge sample of desc with these label values.
void CollectGauge(const prom::SampleSink& sink, const std::shared_ptr<const prom::Desc>& desc,
                  std::vector<std::string> labelValues, double value);

// What every collector of this package shares: its label names and its
// descriptor, both fixed at construction.
struct baseMetrics {
  std::vector<std::string> labels;
  std::shared_ptr<const prom::Desc> desc;

  // Sends one constant gauge sample with these label values into the sink.
  void collect(const prom::SampleSink& sink, std::vector<std::string> labelValues, double value) const;
};

}  // namespace vantrel::metrics
