#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/prom/collector.h"
#include "src/exporter/registry.h"
#include "src/metrics/ipset_list.h"
#include "src/metrics/member_metrics.h"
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
  // Sets whose members are listed for statistics ("all": every admitted
  // set), and how many top entries each reports (clamped to 0–100); none
  // until set.
  void SetMemberStats(std::vector<std::string> names, int top);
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
  };

 private:
  using NameList = std::vector<std::string>;
  std::shared_ptr<const NameList> currentNames() const;
  CountMode currentMode() const;
  bool currentExtended() const;
  MemberOptions currentMembers() const;
  // One kernel listing, logged once: a debug line with its sets and
  // duration, and the error line when it failed.
  Listing runListing();

  // The setters are meant for set-up only, yet the lock keeps a late call
  // from racing a running scrape; Collect holds it just to copy the values.
  mutable std::mutex mu;
  std::shared_ptr<const NameList> names;  // never empty
  CountMode mode = CountMode::List;
  bool extended = false;
  std::shared_ptr<const NameList> memberNames;  // empty: no member statistics
  int memberTop = 0;
  SharedListing shared;
  const ExtendedDescs extendedDescs;
  const MemberDescs memberDescs;
};

std::shared_ptr<IPSetCount> NewIPSetCount(std::string name, std::string help,
                                          std::vector<std::string> labels);

// The process-wide collector ("ipset_count"), created and registered in
// exporter::DefaultRegistry() at the first call; never destroyed.
IPSetCount& DefaultIPSetCount();

}  // namespace vantrel::metrics
