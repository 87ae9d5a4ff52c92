#pragma once

// The exposition registry: holds collectors and gathers their samples into
// checked, grouped and sorted families for the exposition handler.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/base/error.h"
#include "lib/prom/collector.h"
#include "lib/prom/encode.h"

namespace vantrel::prom {

// Families sorted by name, samples by label values. Err, when set, says why
// samples were rejected; the families hold the samples that passed.
struct GatherResult {
  std::vector<MetricFamily> Families;
  std::optional<vantrel::Error> Err;
};

// Thread-safe. Gathers may run concurrently with each other and with
// registrations; the lock is never held while a collector runs.
class Registry {
 public:
  // A collector that describes nothing is accepted unchecked, every time.
  // One that describes itself is checked against what is already registered.
  [[nodiscard]] std::expected<void, Error> Register(std::shared_ptr<Collector> collector);

  // Calls each collector's Collect on this thread, in registration order,
  // each with context.
  GatherResult Gather(const GatherContext& context = {}) const;

 private:
  mutable std::mutex mu;
  std::vector<std::shared_ptr<Collector>> collectors;  // registration order
  std::set<std::string> descIds;
  std::set<std::string> collectorIds;
  std::unordered_map<std::string, std::string> dimsByName;  // help and label names
};

}  // namespace vantrel::prom
