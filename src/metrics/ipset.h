#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/prom/collector.h"
#include "src/metrics/ipset_list.h"
#include "src/metrics/member_metrics.h"
#include "src/metrics/metrics.h"
#include "src/metrics/shared_listing.h"

namespace vantrel::metrics {

// What the collector's scrapes go by. A scrape keeps the options it started
// with to its end.
struct IPSetOptions {
  // The set-name filter: an exact, case-sensitive name admits its set; "all"
  // admits every set. An empty list counts as "all".
  std::vector<std::string> Names{"all"};
  CountMode Mode = CountMode::Auto;
  // Capacity, memory, references, type, health and listing time beside
  // ipset_count.
  bool ExtendedMetrics = false;
  // The share of wall-clock time kernel listings may take, in
  // [kMinListingShare, 1]; outside it counts as kDefaultListingShare.
  double MaxListingShare = kDefaultListingShare;
  // Sets whose members are listed for statistics ("all": every admitted
  // set; empty: none), and how many top entries each reports, 0 to
  // kMaxMemberStatsTop.
  std::vector<std::string> MemberStats;
  int MemberStatsTop = 0;
  bool operator==(const IPSetOptions&) const = default;
};

// Where the collector tells what a caller may log or pass on; each may be
// empty. The collector itself never logs.
struct IPSetObserver {
  // After each kernel listing, failed or not, on the thread that listed it;
  // memberStats: some sets' members were asked for (their statistics may
  // hold texts that were skipped).
  std::function<void(const Listing& listing, bool memberStats)> ListingDone;
  // A set left out of a scrape (a name that is not valid UTF-8); on the
  // scrape's thread.
  std::function<void(const std::string& warning)> Warning;
  // Each set a scrape exposes, with its count; on the scrape's thread.
  std::function<void(const std::string& set, std::uint64_t entries)> Collected;
};

// How the collector lists the kernel's sets; ListIPSets but in tests.
using Lister = std::function<std::expected<std::vector<SetInfo>, Error>(const ListOptions&)>;

// The ipset entry-count collector: at every Collect it lists the kernel's
// sets and sends one gauge per set that the name filter admits. Collect may
// run on several threads at once; scrapes that overlap and go by the same
// options share one kernel listing, and a scrape that comes soon after a
// listing is answered from it (the share rule of SharedListing), so clients
// cannot keep sets busy. It describes nothing, so a registry never refuses it.
class IPSetCount : public baseMetrics, public prom::Collector {
 public:
  // With a budget, ipset listings share it with the other kinds of kernel
  // listing (ListingBudget); without, they go by their own share alone.
  IPSetCount(baseMetrics base, IPSetOptions options, Lister list, std::shared_ptr<ListingBudget> budget = nullptr,
             IPSetObserver observer = {});

  // Replaces the options for the scrapes that start from now on; scrapes
  // already running finish with theirs. Options equal to the current ones
  // change nothing.
  void Apply(IPSetOptions options);
  // The options a scrape starting now goes by.
  IPSetOptions Options() const;

  void Describe(const prom::DescSink& sink) override;
  void Collect(const prom::SampleSink& sink, const prom::GatherContext& context) override;

  // The listing a scrape whose request came in at `arrived` would describe,
  // shared with the scrapes under the same share rule, holding only the sets
  // the name filter admits (without member statistics). For readers other
  // than the exposition, such as a status page.
  Listing Admitted(std::optional<SharedListing::Clock::time_point> arrived);

  // Kernel listings and the scrapes they answered, since the collector was
  // made. Shared counts scrapes answered by a listing they did not start
  // (one running when they came, or a recent one).
  struct Counts {
    std::atomic<std::uint64_t> ListingsOk{0};
    std::atomic<std::uint64_t> ListingsFailed{0};
    std::atomic<std::uint64_t> ScrapesShared{0};
  };
  const Counts& ListingCounts() const { return counts; }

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
  // One set of options with the listing its scrapes share: a scrape never
  // takes a listing made under other options, so an options swap starts a
  // new one.
  struct generation {
    generation(IPSetOptions options, std::shared_ptr<ListingBudget> budget)
        : options(std::move(options)), shared([] { return SharedListing::Clock::now(); }, std::move(budget)) {}
    const IPSetOptions options;
    SharedListing shared;
  };

  std::shared_ptr<generation> current() const;
  // The listing of gen's shared listing that answers a request read at
  // `arrived`: the kernel is listed on this thread when one is due, and
  // then *started (when given) is set.
  std::shared_ptr<const Listing> listingFor(generation& gen,
                                            std::optional<SharedListing::Clock::time_point> arrived,
                                            bool* started = nullptr);
  // One kernel listing, told to the observer once.
  Listing runListing(const IPSetOptions& options);

  const Lister list;
  const std::shared_ptr<ListingBudget> budget;
  const IPSetObserver observer;
  // Held only to copy or replace the pointer.
  mutable std::mutex mu;
  std::shared_ptr<generation> state;
  Counts counts;
  const ExtendedDescs extendedDescs;
  const MemberDescs memberDescs;
};

// The collector of metric name, help and label names, going by options and
// listing with ListIPSets.
std::shared_ptr<IPSetCount> NewIPSetCount(std::string name, std::string help, std::vector<std::string> labels,
                                          IPSetOptions options = {}, std::shared_ptr<ListingBudget> budget = nullptr,
                                          IPSetObserver observer = {});

}  // namespace vantrel::metrics
