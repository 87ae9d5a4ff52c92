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
// sets and sends one gauge per set that the name filter admits. Collect may
// run on several threads at once; scrapes that overlap share one kernel
// listing, and a scrape that comes soon after a listing is answered from it
// (the share rule of SharedListing), so clients cannot keep sets busy.
class IPSetCount : public baseMetrics, public exporter::Metric {
 public:
  explicit IPSetCount(baseMetrics base);

  // Replaces the set-name filter; an empty list keeps the filter as it is.
  void SetNames(std::vector<std::string> names);
  // How entries are counted; Auto until set.
  void SetCountMode(CountMode mode);
  // The share of wall-clock time kernel listings may take, in
  // [kMinListingShare, 1] (outside: the default); kDefaultListingShare until set.
  void SetMaxListingShare(double share);
  // Adds capacity, memory, references, type, health and listing time
  // beside ipset_count; off until set.
  void SetExtendedMetrics(bool on);
  void Collect(const prom::SampleSink& sink) override;

  // The families beside ipset_count.
  struct ExtendedDescs {
    std::shared_ptr<const prom::Desc> maxElements =
        prom::NewDesc("ipset_max_elements", "The most entries the set can hold", {"set"});
    std::shared_ptr<const prom::Desc> memory =
        prom::NewDesc("ipset_memory_bytes", "The memory the kernel uses for the set, in bytes", {"set"});
    std::shared_ptr<const prom::Desc> references =
        prom::NewDesc("ipset_references", "How many firewall rules and other sets refer to the set", {"set"});
    std::shared_ptr<const prom::Desc> info = prom::NewDesc(
        "ipset_info", "The set's type as the kernel names it; the value is always 1", {"set", "type"});
    std::shared_ptr<const prom::Desc> up = prom::NewDesc(
        "ipset_up", "1 when the kernel listing of the ipsets that this scrape used succeeded, 0 when it failed", {});
    std::shared_ptr<const prom::Desc> duration = prom::NewDesc(
        "ipset_listing_duration_seconds",
        "How long the kernel listing of the ipsets that this scrape used took, in seconds, failed or not", {});
    std::shared_ptr<const prom::Desc> age = prom::NewDesc(
        "ipset_listing_age_seconds",
        "How long before this answer was built the kernel listing of the ipsets that it describes ended, in seconds",
        {});
  };

 private:
  using NameList = std::vector<std::string>;
  std::shared_ptr<const NameList> currentNames() const;
  CountMode currentMode() const;
  bool currentExtended() const;
  double currentShare() const;
  // One kernel listing, logged once: a debug line with its sets and
  // duration, and the error line when it failed.
  Listing runListing(const ListingKey& key);

  // The setters are meant for set-up only, yet the lock keeps a late call
  // from racing a running scrape; Collect holds it just to copy the values.
  mutable std::mutex mu;
  std::shared_ptr<const NameList> names;  // never empty
  CountMode mode = CountMode::Auto;
  bool extended = false;
  double share = kDefaultListingShare;
  SharedListing shared;
  const ExtendedDescs extendedDescs;
};

std::shared_ptr<IPSetCount> NewIPSetCount(std::string name, std::string help,
                                          std::vector<std::string> labels);

// The process-wide collector ("ipset_count"), created and registered in
// exporter::DefaultRegistry() at the first call; never destroyed.
IPSetCount& DefaultIPSetCount();

}  // namespace vantrel::metrics
