#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "lib/base/error.h"
#include "lib/prom/collector.h"

namespace vantrel::prom {
class Registry;
}

namespace vantrel::exporter {

// A collector of this program. Collect may run on several threads at once.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(const prom::SampleSink& sink) = 0;
};

// The program's own collectors, bridged into the exposition registry as one
// undescribed collector. Thread-safe; the lock is never held while collecting.
class Registry : public prom::Collector {
 public:
  void Register(std::shared_ptr<Metric> metric);
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;
  void Describe(const prom::DescSink& sink) override;
  void Collect(const prom::SampleSink& sink) override;

 private:
  mutable std::shared_mutex mu;
  std::vector<std::shared_ptr<Metric>> metrics;
};

// The process-wide registry; exists before any collector registers, whatever
// the order of static initialisation.
Registry& DefaultRegistry();
std::shared_ptr<Registry> DefaultRegistryPtr();

// Registers DefaultRegistry in the exposition registry; aborts on refusal.
void RegisterPrometheus(prom::Registry& registry);

}  // namespace vantrel::exporter
