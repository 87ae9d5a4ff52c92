#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/prom/collector.h"
#include "src/exporter/registry.h"
#include "src/metrics/ipset_list.h"
#include "src/metrics/metrics.h"
#include "src/metrics/shared_listing.h"

namespace vantrel::metrics {

// The ipset entry-count collector: at every Collect it lists the kernel's
// sets and sends one gauge per set that the name filter admits. Keeps nothing
// between scrapes. Collect may run on several threads at once; scrapes that
// overlap share one kernel listing.
class IPSetCount : public baseMetrics, public exporter::Metric {
 public:
  explicit IPSetCount(baseMetrics base);

  // Replaces the set-name filter; an empty list keeps the filter as it is.
  void SetNames(std::vector<std::string> names);
  // How entries are counted; List until set.
  void SetCountMode(CountMode mode);
  // Adds capacity, memory, references, type, health and listing time
  // beside ipset_count; off until set.
  void SetExtendedMetrics(bool on);
  void Collect(const prom::SampleSink& sink) override;

 private:
  using NameList = std::vector<std::string>;
  std::shared_ptr<const NameList> currentNames() const;
  CountMode currentMode() const;
  bool currentExtended() const;
  // One kernel listing, logged once: a debug line with its sets and
  // duration, and the error line when it failed.
  Listing runListing();

  // The setters are meant for set-up only, yet the lock keeps a late call
  // from racing a running scrape; Collect holds it just to copy the values.
  mutable std::mutex mu;
  std::shared_ptr<const NameList> names;  // never empty
  CountMode mode = CountMode::List;
  bool extended = false;
  SharedListing shared;
};

std::shared_ptr<IPSetCount> NewIPSetCount(std::string name, std::string help,
                                          std::vector<std::string> labels);

// The process-wide collector ("ipset_count"), created and registered in
// exporter::DefaultRegistry() at the first call; never destroyed.
IPSetCount& DefaultIPSetCount();

}  // namespace vantrel::metrics
