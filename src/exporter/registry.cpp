#include "src/exporter/registry.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "lib/base/never_destroyed.h"
#include "lib/prom/registry.h"

namespace vantrel::exporter {
namespace {

std::shared_ptr<Registry>& defaultRegistry() {
  // Built on first use, so collectors registering from other translation
  // units' static initialisers find it whatever the order; never destroyed,
  // as scrapes on worker threads may still be collecting at exit.
  static NeverDestroyed<std::shared_ptr<Registry>> registry(std::make_shared<Registry>());
  return *registry;
}

}  // namespace

void Registry::Register(std::shared_ptr<Metric> metric) {
  std::unique_lock lock(mu);
  metrics.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu);
  return metrics;
}

void Registry::Describe(const prom::DescSink&) {}

void Registry::Collect(const prom::SampleSink& sink) {
  for (const std::shared_ptr<Metric>& metric : GetMetrics()) {
    if (metric) metric->Collect(sink);
  }
}

Registry& DefaultRegistry() { return *defaultRegistry(); }

std::shared_ptr<Registry> DefaultRegistryPtr() { return defaultRegistry(); }

void RegisterPrometheus(prom::Registry& registry) {
  if (auto registered = registry.Register(DefaultRegistryPtr()); !registered) {
    std::fprintf(stderr, "%s\n", registered.error().Message.c_str());
    std::abort();
  }
}

}  // namespace vantrel::exporter
