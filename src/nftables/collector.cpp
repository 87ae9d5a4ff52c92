#include "src/nftables/collector.h"

#include <linux/netfilter/nf_tables.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "lib/base/quote.h"

namespace vantrel::nftables {
namespace {

using Clock = std::chrono::steady_clock;

// Label values are checked before: names for UTF-8, the rest is ASCII.
void gauge(const prom::SampleSink& sink, const std::shared_ptr<const prom::Desc>& desc,
           std::vector<std::string> labels, double value) {
  prom::Emit(sink, desc, prom::ValueType::Gauge, value, std::move(labels));
}

Listing runListing(const Lister& list, const NftablesOptions& o, const Observer& observer,
                   NftablesCount::Counts& counts) {
  ListOptions lo;
  if (!o.Names.empty()) lo.Admits = [&o](const SetRecord& s) { return Matches(o.Names, s); };
  if (o.MemberStatsAll) {
    lo.WantsStats = [](const SetRecord&) { return true; };
  } else if (!o.MemberStats.empty()) {
    lo.WantsStats = [&o](const SetRecord& s) { return Matches(o.MemberStats, s); };
  }
  lo.Top = std::clamp(o.MemberStatsTop, 0, kMaxMemberStatsTop);
  const auto start = Clock::now();
  std::expected<SetList, Error> got = std::unexpected(Error{"nftables listing ended by an exception"});
  try {
    got = list(lo);
  } catch (...) {
    // A lister that throws fails this listing only: got keeps its error.
  }
  Listing listing{std::vector<SetCount>{}, false, Clock::now() - start, {}};
  if (!got) {
    counts.ListingsFailed.fetch_add(1, std::memory_order_relaxed);
    listing.Sets = std::unexpected(got.error());
    if (observer.ListingFailed) observer.ListingFailed(got.error());
    return listing;
  }
  counts.ListingsOk.fetch_add(1, std::memory_order_relaxed);
  if (observer.SetLeftOut) {
    for (const Error& e : got->Errors) observer.SetLeftOut(e);
  }
  if (observer.Warning) {
    for (const std::string& w : got->Skipped) observer.Warning(w);
    for (const SetCount& s : got->Sets) {
      if (s.Stats && s.Stats->SkippedTexts() > 0) {
        observer.Warning(fmt::format("Skipping {} top elements of nftables set {} {} {}: their text is not valid UTF-8",
                                     s.Stats->SkippedTexts(), FamilyName(s.Set.Family), Quote(s.Set.Table),
                                     Quote(s.Set.Name)));
      }
    }
  }
  if (observer.ListingDone) observer.ListingDone(listing.Duration, got->Sets.size());
  listing.Sets = std::move(got->Sets);
  return listing;
}

}  // namespace

bool Matches(const std::vector<SetRef>& filter, const SetRecord& set) {
  const std::string_view family = FamilyName(set.Family);
  return std::any_of(filter.begin(), filter.end(), [&](const SetRef& r) {
    return r.Family == family && r.Table == set.Table && r.Set == set.Name;
  });
}

// One listing at a time, on a thread of its own that ends with the listing.
// The thread holds the runner, so a runner whose collector moved on to new
// options lives until its listing ends. Thread-safe.
class NftablesCount::Runner : public std::enable_shared_from_this<Runner> {
 public:
  using Run = std::function<Listing()>;

  explicit Runner(std::shared_ptr<metrics::ListingBudget> budget) : budget(std::move(budget)) {}
  ~Runner() {
    if (!thread.joinable()) return;
    // The last holder may be the listing thread itself, as it ends.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  // The listing for a request read at `at`: the last one under the share
  // rule, else the running or a new one, waited for at most `wait`; past
  // that the last completed one (null when none has).
  std::shared_ptr<const Listing> Get(const Run& run, double share, Clock::time_point at, std::chrono::nanoseconds wait,
                                     bool* shared) {
    std::unique_lock lock(mu);
    *shared = true;
    if (!running) {
      // With other kinds of listing, the pause is reckoned from all of
      // their times: one share for every kind together.
      const auto took = budget ? budget->With(metrics::ListingKind::Nftables, lastTook) : lastTook;
      if (last && metrics::AnswerFromLast(last->Ended, took, share, at)) return last;
      // The previous listing's thread is past its last use of the lock.
      if (thread.joinable()) thread.join();
      try {
        thread = std::thread([self = shared_from_this(), run] { self->runOne(run); });
      } catch (const std::system_error& e) {
        return std::make_shared<const Listing>(
            Listing{std::unexpected(Error{fmt::format("nftables listing thread: {}", e.what())}), false, {}, Clock::now()});
      }
      running = true;
      *shared = false;
    }
    const std::uint64_t target = finished + 1;
    cv.wait_for(lock, wait, [&] { return finished >= target; });
    return last;
  }

  // Waits until no listing runs.
  void Idle() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !running; });
  }

 private:
  void runOne(const Run& run) {
    const Clock::time_point started = Clock::now();
    Listing listing = run();
    listing.Ended = Clock::now();
    auto result = std::make_shared<const Listing>(std::move(listing));
    if (budget) budget->Took(metrics::ListingKind::Nftables, result->Ended - started);
    std::lock_guard lock(mu);
    last = std::move(result);
    lastTook = last->Ended - started;
    running = false;
    ++finished;
    cv.notify_all();
  }

  const std::shared_ptr<metrics::ListingBudget> budget;
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  std::uint64_t finished = 0;
  // The last completed listing: bounded by the number of sets.
  std::shared_ptr<const Listing> last;
  std::chrono::nanoseconds lastTook{0};
  std::thread thread;
};

// One set of options with the listings its scrapes share.
struct NftablesCount::generation {
  generation(NftablesOptions options, std::shared_ptr<metrics::ListingBudget> budget)
      : options(std::move(options)), runner(std::make_shared<Runner>(std::move(budget))) {}
  const NftablesOptions options;
  const std::shared_ptr<Runner> runner;
};

NftablesCount::NftablesCount(NftablesOptions options, Observer observer,
                             std::shared_ptr<metrics::ListingBudget> budget, Lister list, Prober probe,
                             std::chrono::nanoseconds scrapeWait)
    : list(std::move(list)),
      probe(std::move(probe)),
      observer(std::move(observer)),
      budget(std::move(budget)),
      scrapeWait(scrapeWait),
      state(std::make_shared<generation>(std::move(options), this->budget)) {}

NftablesCount::~NftablesCount() {
  // A listing of the options in force ends before the collector does; one
  // of earlier options ends on its own.
  current()->runner->Idle();
}

void NftablesCount::Apply(NftablesOptions options) {
  std::lock_guard lock(mu);
  if (state->options == options) return;  // keeps sharing the running listing
  state = std::make_shared<generation>(std::move(options), budget);
}

NftablesOptions NftablesCount::Options() const { return current()->options; }

std::shared_ptr<NftablesCount::generation> NftablesCount::current() const {
  std::lock_guard lock(mu);
  return state;
}

std::shared_ptr<const Listing> NftablesCount::listingFor(generation& gen, std::optional<Clock::time_point> arrived,
                                                         bool* shared) {
  const NftablesOptions& o = gen.options;
  // Read on the scrape's thread: the files are small, and a host without
  // nf_tables then costs no thread at all.
  if (o.Mode == Enabled::Auto && !ModuleThere(probe())) {
    *shared = false;
    return std::make_shared<const Listing>(Listing{std::vector<SetCount>{}, true, {}, Clock::now()});
  }
  // Copies: the listing thread may outlive this collector's options.
  Runner::Run run = [list = list, options = o, observer = observer, counts = counts] {
    return runListing(list, options, observer, *counts);
  };
  return gen.runner->Get(run, o.MaxListingShare, arrived ? *arrived : Clock::now(), scrapeWait, shared);
}

std::shared_ptr<const Listing> NftablesCount::Admitted(std::optional<Clock::time_point> arrived) {
  const std::shared_ptr<generation> gen = current();
  if (gen->options.Mode == Enabled::Off) return nullptr;
  bool shared = false;
  const auto listing = listingFor(*gen, arrived, &shared);
  if (!listing || !listing->Sets) return listing;
  Listing out{std::vector<SetCount>{}, listing->Absent, listing->Duration, listing->Ended};
  out.Sets->reserve(listing->Sets->size());
  for (const SetCount& s : *listing->Sets) out.Sets->push_back(SetCount{s.Set, s.Elements, nullptr});
  return std::make_shared<const Listing>(std::move(out));
}

void NftablesCount::Describe(const prom::DescSink&) {}

void NftablesCount::Collect(const prom::SampleSink& sink, const prom::GatherContext& context) {
  // Held to the end: a swap during this scrape neither changes its options
  // nor frees them.
  const std::shared_ptr<generation> gen = current();
  const NftablesOptions& o = gen->options;
  if (o.Mode == Enabled::Off) return;
  bool shared = false;
  const auto listing = listingFor(*gen, context.Received, &shared);
  if (shared) counts->ScrapesShared.fetch_add(1, std::memory_order_relaxed);
  if (!listing || listing->Absent) return;
  if (o.ExtendedMetrics) {
    gauge(sink, descs.up, {}, listing->Sets ? 1 : 0);
    gauge(sink, descs.duration, {}, std::chrono::duration<double>(listing->Duration).count());
    const auto age = std::max(Clock::now() - listing->Ended, Clock::duration::zero());
    gauge(sink, descs.age, {}, std::chrono::duration<double>(age).count());
  }
  if (!listing->Sets) return;
  for (const SetCount& s : *listing->Sets) {
    const std::string family(FamilyName(s.Set.Family));
    gauge(sink, descs.elements, {family, s.Set.Table, s.Set.Name}, static_cast<double>(s.Elements));
    if (o.ExtendedMetrics) {
      if (s.Set.Size) gauge(sink, descs.maxElements, {family, s.Set.Table, s.Set.Name}, *s.Set.Size);
      gauge(sink, descs.info, {family, s.Set.Table, s.Set.Name, KeyTypeName(s.Set), FlagsText(s.Set.Flags)}, 1);
    }
    if (!s.Stats) continue;
    const ElementStats& st = *s.Stats;
    // The counter families for a set whose elements carry counters, the
    // expiry ones for a set with timeouts, as for ipsets.
    if (s.Set.Counters || st.SawCounters()) {
      gauge(sink, descs.matched, {family, s.Set.Table, s.Set.Name}, static_cast<double>(st.Matched()));
      gauge(sink, descs.packets, {family, s.Set.Table, s.Set.Name}, static_cast<double>(st.Packets()));
      gauge(sink, descs.bytes, {family, s.Set.Table, s.Set.Name}, static_cast<double>(st.Bytes()));
      for (const TopEntry& e : st.Top()) {
        gauge(sink, descs.top, {family, s.Set.Table, s.Set.Name, e.Text}, static_cast<double>(e.Packets));
      }
    }
    if ((s.Set.Flags & NFT_SET_TIMEOUT) || s.Set.Timeout) {
      for (std::size_t i = 0; i < kExpiryBounds.size(); ++i) {
        gauge(sink, descs.expiring, {family, s.Set.Table, s.Set.Name, std::to_string(kExpiryBounds[i])},
              static_cast<double>(st.Expiring()[i]));
      }
      gauge(sink, descs.permanent, {family, s.Set.Table, s.Set.Name}, static_cast<double>(st.Permanent()));
    }
  }
}

}  // namespace vantrel::nftables
