/*
 * Turns kernel set listings into gauges for scrapes, and into a filtered listing for other
 * readers. Collect and Admitted both take the current generation, one set of options with its
 * shared listing, and ask listingFor for a listing; that calls runListing, and so the kernel, when
 * the shared listing finds one due. Apply swaps in a new generation under the mutex while running
 * scrapes hold on to theirs. A listing may hold sets the name filter refuses, so both readers
 * filter its sets again.
 */
#include "src/metrics/ipset.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "lib/base/quote.h"

namespace vantrel::metrics {
namespace {

// An exact, case-sensitive name first, then the word "all".
bool admits(const std::vector<std::string>& filter, std::string_view setName) {
  if (std::find(filter.begin(), filter.end(), setName) != filter.end()) return true;
  return std::find(filter.begin(), filter.end(), "all") != filter.end();
}

// Capacity, memory, references and type of one admitted set, as far as its
// header tells them.
void collectHeader(const prom::SampleSink& sink, const IPSetCount::ExtendedDescs& d, const std::string& name,
                   const SetHeader& h) {
  // A value the header lacks sends no sample, so it cannot be mistaken for a real 0.
  if (auto max = MaxElements(h)) CollectGauge(sink, d.maxElements, {name}, static_cast<double>(*max));
  if (h.MemSize) CollectGauge(sink, d.memory, {name}, *h.MemSize);
  if (h.References) CollectGauge(sink, d.references, {name}, *h.References);
  // The type goes out as a label value, which has to be valid UTF-8.
  if (!h.Type.empty() && ValidUtf8(h.Type)) CollectGauge(sink, d.info, {name, h.Type}, 1);
}

// The filter as scrapes use it: never empty.
IPSetOptions normalised(IPSetOptions options) {
  // An empty filter and {"all"} thus compare equal in Apply, and switching between them alone
  // keeps the running listing.
  if (options.Names.empty()) options.Names = {"all"};
  return options;
}

}  // namespace

// The member budget is read as this->budget because the parameter of that name has already been
// moved from; it is declared before state, so it is set by then.
IPSetCount::IPSetCount(baseMetrics base, IPSetOptions options, Lister list, std::shared_ptr<ListingBudget> budget,
                       IPSetObserver observer)
    : baseMetrics(std::move(base)),
      list(std::move(list)),
      budget(std::move(budget)),
      observer(std::move(observer)),
      state(std::make_shared<generation>(normalised(std::move(options)), this->budget)) {}

void IPSetCount::Apply(IPSetOptions options) {
  options = normalised(std::move(options));
  std::lock_guard lock(mu);
  if (state->options == options) return;  // keeps sharing the running listing
  // Scrapes that copied the old pointer keep its generation alive; the budget carries over to the
  // new one.
  state = std::make_shared<generation>(std::move(options), budget);
}

IPSetOptions IPSetCount::Options() const { return current()->options; }

std::shared_ptr<IPSetCount::generation> IPSetCount::current() const {
  // The lock covers the copy alone; listings run without it, so Apply does not wait for the
  // kernel.
  std::lock_guard lock(mu);
  return state;
}

Listing IPSetCount::runListing(const IPSetOptions& options) {
  MemberOptions members;
  if (!options.MemberStats.empty()) {
    members = MemberOptions{[&options](std::string_view name) { return admits(options.MemberStats, name); },
                            std::clamp(options.MemberStatsTop, 0, kMaxMemberStatsTop)};
  }
  // The filters capture options by reference, which holds because the generation that owns them
  // outlives this call.
  ListOptions listOptions{options.Mode, [&options](std::string_view name) { return admits(options.Names, name); },
                          members};
  const auto start = std::chrono::steady_clock::now();
  Listing listing{list(listOptions), {}};
  // Taken before the outcome is looked at, so a failed listing has a duration too.
  listing.Duration = std::chrono::steady_clock::now() - start;
  (listing.Sets ? counts.ListingsOk : counts.ListingsFailed).fetch_add(1, std::memory_order_relaxed);
  if (observer.ListingDone) observer.ListingDone(listing, !options.MemberStats.empty());
  return listing;
}

std::shared_ptr<const Listing> IPSetCount::listingFor(generation& gen,
                                                      std::optional<SharedListing::Clock::time_point> arrived,
                                                      bool* started) {
  const IPSetOptions& options = gen.options;
  return gen.shared.Get(
      [&] {
        // Runs just when this call starts a listing itself, so started stays false for a shared
        // one.
        if (started) *started = true;
        return runListing(options);
      },
                        {options.Names, options.Mode, options.ExtendedMetrics}, options.MaxListingShare, arrived);
}

Listing IPSetCount::Admitted(std::optional<SharedListing::Clock::time_point> arrived) {
  const std::shared_ptr<generation> gen = current();
  const auto listing = listingFor(*gen, arrived);
  Listing out{std::vector<SetInfo>{}, listing->Duration, listing->Ended};
  if (!listing->Sets) {
    // Duration and Ended are already filled in, so a failure still says when it happened and how
    // long it took.
    out.Sets = std::unexpected(listing->Sets.error());
    return out;
  }
  for (const SetInfo& set : *listing->Sets) {
    if (admits(gen->options.Names, set.Name)) out.Sets->push_back({set.Name, set.Entries, set.Header, nullptr});
  }
  return out;
}

void IPSetCount::Describe(const prom::DescSink&) {}

void IPSetCount::Collect(const prom::SampleSink& sink, const prom::GatherContext& context) {
  // Held to the end: a swap during this scrape neither changes its options
  // nor frees them.
  const std::shared_ptr<generation> gen = current();
  const IPSetOptions& options = gen->options;
  // Timed from when the request came in, so a scrape that queued for a
  // worker while a listing ran may take that one.
  bool started = false;
  const auto listing = listingFor(*gen, context.Received, &started);
  // Counted before the outcome is checked: a shared listing that failed counts as well.
  if (!started) counts.ScrapesShared.fetch_add(1, std::memory_order_relaxed);
  if (options.ExtendedMetrics) {
    // Scrapes that shared a listing describe that one listing alike.
    CollectGauge(sink, extendedDescs.up, {}, listing->Sets ? 1 : 0);
    CollectGauge(sink, extendedDescs.duration, {}, std::chrono::duration<double>(listing->Duration).count());
    const auto age = std::max(SharedListing::Clock::now() - listing->Ended, SharedListing::Clock::duration::zero());
    CollectGauge(sink, extendedDescs.age, {}, std::chrono::duration<double>(age).count());
  }
  // After a failed listing the health gauges above are all a scrape sends, and without
  // ExtendedMetrics it sends nothing.
  if (!listing->Sets) return;
  for (const SetInfo& set : *listing->Sets) {
    if (!admits(options.Names, set.Name)) continue;
    // Such a name cannot be a label value; the other sets still count.
    if (!ValidUtf8(set.Name)) {
      if (observer.Warning) observer.Warning(fmt::format("Skipping ipset {}: its name is not valid UTF-8", Quote(set.Name)));
      continue;
    }
    if (observer.Collected) observer.Collected(set.Name, set.Entries);
    collect(sink, {set.Name}, static_cast<double>(set.Entries));
    if (options.ExtendedMetrics && set.Header) collectHeader(sink, extendedDescs, set.Name, *set.Header);
    // The listing asked for them only for the sets the key names.
    if (set.Stats && set.Header) CollectMemberStats(sink, memberDescs, set.Name, *set.Header, *set.Stats);
  }
}

std::shared_ptr<IPSetCount> NewIPSetCount(std::string name, std::string help, std::vector<std::string> labels,
                                          IPSetOptions options, std::shared_ptr<ListingBudget> budget,
                                          IPSetObserver observer) {
  // labels is needed twice, by the base and by its description, so it is copied here.
  baseMetrics base{labels, prom::NewDesc(std::move(name), std::move(help), labels)};
  return std::make_shared<IPSetCount>(std::move(base), std::move(options),
                                      [](const ListOptions& list) { return ListIPSets(list); }, std::move(budget),
                                      std::move(observer));
}

}  // namespace vantrel::metrics
