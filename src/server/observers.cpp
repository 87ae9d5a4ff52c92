#include "src/server/observers.h"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "lib/base/quote.h"
#include "src/logger/logger.h"
#include "src/utils/notify.h"

namespace vantrel::server {
namespace {

std::string millis(std::chrono::nanoseconds d) {
  return fmt::format("{:.3f}ms", std::chrono::duration<double, std::milli>(d).count());
}

}  // namespace

metrics::IPSetObserver IPSetLog() {
  metrics::IPSetObserver observer;
  observer.ListingDone = [](const metrics::Listing& listing, bool memberStats) {
    const std::int64_t count = listing.Sets ? static_cast<std::int64_t>(listing.Sets->size()) : 0;
    logger::Log(logger::Level::Debug, "Listed ipsets", {{"sets", count}, {"duration", millis(listing.Duration)}});
    if (!listing.Sets) {
      // The reason goes in as text: the file format leaves error values out.
      logger::Log(logger::Level::Error, "Failed to list ipsets", {{"error", listing.Sets.error().Message}});
      return;
    }
    // Only sets named for member statistics have any: no walk through every
    // record without them.
    if (memberStats) {
      for (const metrics::SetInfo& set : *listing.Sets) {
        if (set.Stats && set.Stats->SkippedTexts() > 0 && ValidUtf8(set.Name)) {
          logger::Warnf("Skipping {} top entries of ipset {}: their text is not valid UTF-8",
                        set.Stats->SkippedTexts(), Quote(set.Name));
        }
      }
    }
    // One datagram per listing, not per scrape: scrapes in a burst share one.
    utils::NotifyStatus(fmt::format("Serving {} sets; last listing took {:.3f} ms", count,
                                    std::chrono::duration<double, std::milli>(listing.Duration).count()));
  };
  observer.Warning = [](const std::string& warning) { logger::Warnf("{}", warning); };
  observer.Collected = [](const std::string& set, std::uint64_t entries) {
    // Tested first: the fields would be built for every set, logged or not.
    if (!logger::Enabled(logger::Level::Debug)) return;
    logger::Log(logger::Level::Debug, "Collecting ipset metrics",
                {{"set", set}, {"entries", static_cast<std::int64_t>(entries)}});
  };
  return observer;
}

nftables::Observer NftablesLog() {
  nftables::Observer observer;
  observer.ListingDone = [](std::chrono::nanoseconds took, std::size_t sets) {
    logger::Log(logger::Level::Debug, "Listed nftables sets",
                {{"sets", static_cast<std::int64_t>(sets)}, {"duration", millis(took)}});
  };
  observer.ListingFailed = [](const Error& reason) {
    logger::Log(logger::Level::Error, "Failed to list nftables sets", {{"error", reason.Message}});
  };
  observer.SetLeftOut = [](const Error& reason) { logger::Errorf("{}", reason.Message); };
  observer.Warning = [](const std::string& warning) { logger::Warnf("{}", warning); };
  return observer;
}

}  // namespace vantrel::server
