#pragma once

// The nftables set collector: element counts of the kernel's named sets and
// maps, with the same extended families and member statistics as the
// ipsets. Listings run on a thread of their own, so a scrape never waits
// long for a large set.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/error.h"
#include "lib/prom/collector.h"
#include "src/metrics/listing_budget.h"
#include "src/metrics/shared_listing.h"
#include "src/nftables/list.h"
#include "src/nftables/module.h"

namespace vantrel::nftables {

enum class Enabled { Off, On, Auto };

// One set named in a filter: family as nft names it (ip, ip6, inet, arp,
// bridge, netdev), table and set names exact and case-sensitive.
struct SetRef {
  std::string Family;
  std::string Table;
  std::string Set;
  bool operator==(const SetRef&) const = default;
};

// What the collector's scrapes go by; a configuration step fills it, and
// Apply swaps it whole.
struct NftablesOptions {
  Enabled Mode = Enabled::Off;
  // Empty: every named set and map.
  std::vector<SetRef> Names;
  // max elements, info, up, listing duration and age beside the counts.
  bool ExtendedMetrics = false;
  // Sets whose elements are folded into statistics: every admitted set with
  // MemberStatsAll, else the ones named (empty: none).
  bool MemberStatsAll = false;
  std::vector<SetRef> MemberStats;
  int MemberStatsTop = 0;  // 0 to kMaxMemberStatsTop
  // ipset.max_listing_share: one share for both kinds of listing.
  double MaxListingShare = metrics::kDefaultListingShare;
  bool operator==(const NftablesOptions&) const = default;
};

// Where the collector reports what a caller may log. Called on the listing
// thread; each may be empty.
struct Observer {
  std::function<void(std::chrono::nanoseconds took, std::size_t sets)> ListingDone;
  std::function<void(const Error& reason)> ListingFailed;
  // A set left out of a listing: torn on every attempt (an error), or a
  // name that is not valid UTF-8 (a warning). One line each.
  std::function<void(const Error& reason)> SetLeftOut;
  std::function<void(const std::string& warning)> Warning;
};

// One listing of the nftables sets.
struct Listing {
  std::expected<std::vector<SetCount>, Error> Sets;
  // auto, and nf_tables is not there: nothing was asked, nothing to show.
  bool Absent = false;
  std::chrono::nanoseconds Duration{0};
  std::chrono::steady_clock::time_point Ended{};
};

using Lister = std::function<std::expected<SetList, Error>(const ListOptions&)>;
using Prober = std::function<ModuleProbe()>;

// How long a scrape waits for a running listing before it is answered from
// the last completed one.
inline constexpr std::chrono::seconds kScrapeWait{5};

// Whether a set matches a filter entry.
bool Matches(const std::vector<SetRef>& filter, const SetRecord& set);

// The collector. Collect may run on several threads at once; scrapes that
// overlap share one listing, which runs on a thread of its own (one at a
// time, none while the collector is off or idle); a scrape waits for it at
// most kScrapeWait, then takes the last completed listing, and the running
// one is kept for the next scrape. Listings go by the share rule of
// metrics::SharedListing and by the budget they share with the ipsets.
class NftablesCount : public prom::Collector {
 public:
  NftablesCount(NftablesOptions options, Observer observer, std::shared_ptr<metrics::ListingBudget> budget,
                Lister list = ListNftables, Prober probe = ReadModuleProbe,
                std::chrono::nanoseconds scrapeWait = kScrapeWait);
  ~NftablesCount() override;

  // Replaces the options for the scrapes that start from now on; options
  // equal to the current ones change nothing.
  void Apply(NftablesOptions options);
  NftablesOptions Options() const;

  void Describe(const prom::DescSink& sink) override;
  void Collect(const prom::SampleSink& sink, const prom::GatherContext& context) override;

  // The admitted sets of the listing a request read at `arrived` would
  // describe (no member statistics): for a status page. Null while the
  // collector is off, or when no listing completed in time.
  std::shared_ptr<const Listing> Admitted(std::optional<std::chrono::steady_clock::time_point> arrived);

  struct Counts {
    std::atomic<std::uint64_t> ListingsOk{0};
    std::atomic<std::uint64_t> ListingsFailed{0};
    std::atomic<std::uint64_t> ScrapesShared{0};
  };
  const Counts& ListingCounts() const { return *counts; }

  struct Descs {
    std::shared_ptr<const prom::Desc> elements = prom::NewDesc(
        "nftables_set_elements", "The number of elements of the nftables set or map", {"family", "table", "set"});
    std::shared_ptr<const prom::Desc> maxElements = prom::NewDesc(
        "nftables_set_max_elements", "The size the set was declared with", {"family", "table", "set"});
    std::shared_ptr<const prom::Desc> info = prom::NewDesc(
        "nftables_set_info", "The set's key type and flags as nft names them; the value is always 1",
        {"family", "table", "set", "key_type", "flags"});
    std::shared_ptr<const prom::Desc> up = prom::NewDesc(
        "nftables_up", "1 when the kernel listing of the nftables sets that this scrape used succeeded, 0 when it failed",
        {});
    std::shared_ptr<const prom::Desc> duration = prom::NewDesc(
        "nftables_listing_duration_seconds",
        "How long the kernel listing of the nftables sets that this scrape used took, in seconds, failed or not", {});
    std::shared_ptr<const prom::Desc> age = prom::NewDesc(
        "nftables_listing_age_seconds",
        "How long before this answer was built the kernel listing of the nftables sets that it describes ended, in "
        "seconds",
        {});
    std::shared_ptr<const prom::Desc> matched = prom::NewDesc(
        "nftables_set_elements_matched", "Elements of the set whose packet counter is above zero",
        {"family", "table", "set"});
    std::shared_ptr<const prom::Desc> packets = prom::NewDesc(
        "nftables_set_packets",
        "The sum of the packet counters of the set's current elements; falls when elements leave",
        {"family", "table", "set"});
    std::shared_ptr<const prom::Desc> bytes = prom::NewDesc(
        "nftables_set_bytes", "The sum of the byte counters of the set's current elements; falls when elements leave",
        {"family", "table", "set"});
    std::shared_ptr<const prom::Desc> expiring = prom::NewDesc(
        "nftables_set_elements_expiring", "Elements of the set that expire within `within` seconds",
        {"family", "table", "set", "within"});
    std::shared_ptr<const prom::Desc> permanent = prom::NewDesc(
        "nftables_set_elements_permanent", "Elements of the set that have no expiration",
        {"family", "table", "set"});
    std::shared_ptr<const prom::Desc> top = prom::NewDesc(
        "nftables_set_top_element_packets", "The packet counter of one of the set's elements with the most packets",
        {"family", "table", "set", "element"});
  };

  class Runner;

 private:
  struct generation;
  std::shared_ptr<generation> current() const;
  std::shared_ptr<const Listing> listingFor(generation& gen,
                                            std::optional<std::chrono::steady_clock::time_point> arrived,
                                            bool* shared);

  const Lister list;
  const Prober probe;
  const Observer observer;
  const std::shared_ptr<metrics::ListingBudget> budget;
  const std::chrono::nanoseconds scrapeWait;
  const std::shared_ptr<Counts> counts = std::make_shared<Counts>();
  const Descs descs;
  mutable std::mutex mu;  // held only to copy or replace the pointer
  std::shared_ptr<generation> state;
};

}  // namespace vantrel::nftables
