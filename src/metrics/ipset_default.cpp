#include <memory>
#include <utility>

#include "lib/base/never_destroyed.h"
#include "src/exporter/registry.h"
#include "src/metrics/ipset.h"

namespace vantrel::metrics {

IPSetCount& DefaultIPSetCount() {
  // Never destroyed: a scrape still running while the process exits must not
  // see the collector go away.
  static NeverDestroyed<std::shared_ptr<IPSetCount>> instance{[] {
    auto collector = NewIPSetCount("ipset_count", "The total number of ipset entries", {"set"});
    exporter::DefaultRegistry().Register(collector);
    return collector;
  }()};
  return **instance;
}

}  // namespace vantrel::metrics
