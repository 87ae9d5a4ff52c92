#include <memory>
#include <utility>

#include "src/exporter/registry.h"
#include "src/metrics/ipset.h"

namespace vantrel::metrics {
namespace {

// Holds a value whose destructor never runs, so a scrape still running while
// the process exits never sees the collector go away.
template <typename T>
union NeverDestroyed {
  explicit NeverDestroyed(T v) : value(std::move(v)) {}
  ~NeverDestroyed() {}
  T value;
};

}  // namespace

IPSetCount& DefaultIPSetCount() {
  static NeverDestroyed<std::shared_ptr<IPSetCount>> instance{[] {
    auto collector = NewIPSetCount("ipset_count", "The total number of ipset entries", {"set"});
    exporter::DefaultRegistry().Register(collector);
    return collector;
  }()};
  return *instance.value;
}

}  // namespace vantrel::metrics
