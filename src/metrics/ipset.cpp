#include "src/metrics/ipset.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "lib/base/quote.h"
#include "lib/http/handler.h"
#include "src/logger/logger.h"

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
  if (auto max = MaxElements(h)) CollectGauge(sink, d.maxElements, {name}, static_cast<double>(*max));
  if (h.MemSize) CollectGauge(sink, d.memory, {name}, *h.MemSize);
  if (h.References) CollectGauge(sink, d.references, {name}, *h.References);
  if (!h.Type.empty() && ValidUtf8(h.Type)) CollectGauge(sink, d.info, {name, h.Type}, 1);
}

}  // namespace

IPSetCount::IPSetCount(baseMetrics base)
    : baseMetrics(std::move(base)), names(std::make_shared<const NameList>(NameList{"all"})) {}

void IPSetCount::SetNames(std::vector<std::string> list) {
  if (list.empty()) return;
  auto next = std::make_shared<const NameList>(std::move(list));
  std::lock_guard lock(mu);
  names = std::move(next);
}

std::shared_ptr<const IPSetCount::NameList> IPSetCount::currentNames() const {
  std::lock_guard lock(mu);
  return names;
}

void IPSetCount::SetCountMode(CountMode next) {
  std::lock_guard lock(mu);
  mode = next;
}

CountMode IPSetCount::currentMode() const {
  std::lock_guard lock(mu);
  return mode;
}

void IPSetCount::SetExtendedMetrics(bool on) {
  std::lock_guard lock(mu);
  extended = on;
}

bool IPSetCount::currentExtended() const {
  std::lock_guard lock(mu);
  return extended;
}

void IPSetCount::SetMemberStats(std::vector<std::string> list, int top) {
  auto next = list.empty() ? nullptr : std::make_shared<const NameList>(std::move(list));
  std::lock_guard lock(mu);
  memberNames = std::move(next);
  memberTop = std::clamp(top, 0, kMaxMemberStatsTop);
}

MemberOptions IPSetCount::currentMembers() const {
  std::lock_guard lock(mu);
  if (!memberNames) return {};
  return MemberOptions{[names = memberNames](std::string_view name) { return admits(*names, name); }, memberTop};
}

Listing IPSetCount::runListing() {
  const auto filter = currentNames();
  ListOptions options{currentMode(), [&filter](std::string_view name) { return admits(*filter, name); },
                      currentMembers()};
  const auto start = std::chrono::steady_clock::now();
  Listing listing{ListIPSets(options), {}};
  listing.Duration = std::chrono::steady_clock::now() - start;
  const std::int64_t count = listing.Sets ? static_cast<std::int64_t>(listing.Sets->size()) : 0;
  logger::Log(logger::Level::Debug, "Listed ipsets",
              {{"sets", count},
               {"duration", fmt::format("{:.3f}ms", std::chrono::duration<double, std::milli>(listing.Duration).count())}});
  if (!listing.Sets) {
    // The reason goes in as text: the file format leaves error values out.
    logger::Log(logger::Level::Error, "Failed to list ipsets", {{"error", listing.Sets.error().Message}});
    return listing;
  }
  for (const SetInfo& set : *listing.Sets) {
    if (set.Stats && set.Stats->SkippedTexts() > 0 && ValidUtf8(set.Name)) {
      logger::Warnf("Skipping {} top entries of ipset {}: their text is not valid UTF-8", set.Stats->SkippedTexts(),
                    Quote(set.Name));
    }
  }
  return listing;
}

void IPSetCount::Collect(const prom::SampleSink& sink) {
  // A scrape that queued for a worker while a listing ran may take that one.
  const auto listing = shared.Get([this] { return runListing(); }, http::CurrentRequestReceived());
  const bool withExtended = currentExtended();
  if (withExtended) {
    // Scrapes that shared a listing describe that one listing alike.
    CollectGauge(sink, extendedDescs.up, {}, listing->Sets ? 1 : 0);
    CollectGauge(sink, extendedDescs.duration, {}, std::chrono::duration<double>(listing->Duration).count());
  }
  if (!listing->Sets) return;
  const auto filter = currentNames();
  for (const SetInfo& set : *listing->Sets) {
    if (!admits(*filter, set.Name)) continue;
    // Such a name cannot be a label value; the other sets still count.
    if (!ValidUtf8(set.Name)) {
      logger::Warnf("Skipping ipset {}: its name is not valid UTF-8", Quote(set.Name));
      continue;
    }
    // Tested first: the fields would be built for every set, logged or not.
    if (logger::Enabled(logger::Level::Debug)) {
      logger::Log(logger::Level::Debug, "Collecting ipset metrics",
                  {{"set", set.Name}, {"entries", static_cast<std::int64_t>(set.Entries)}});
    }
    collect(sink, {set.Name}, static_cast<double>(set.Entries));
    if (withExtended && set.Header) collectHeader(sink, extendedDescs, set.Name, *set.Header);
    // The listing asked for them only for the sets the key names.
    if (set.Stats && set.Header) CollectMemberStats(sink, memberDescs, set.Name, *set.Header, *set.Stats);
  }
}

std::shared_ptr<IPSetCount> NewIPSetCount(std::string name, std::string help,
                                          std::vector<std::string> labels) {
  baseMetrics base{labels, prom::NewDesc(std::move(name), std::move(help), labels)};
  return std::make_shared<IPSetCount>(std::move(base));
}

}  // namespace vantrel::metrics
