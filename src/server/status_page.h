#pragma once

// The /sets page: every admitted set with its fill, for people (HTML) and for
// scripts (JSON, when the request's Accept prefers it). Built from the same
// shared kernel listing the scrapes use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/handler.h"
#include "src/metrics/shared_listing.h"
#include "src/nftables/collector.h"

namespace vantrel::server {

inline constexpr std::string_view kStatusPagePath = "/sets";

// How full a set is, as the page colours it. None: no colour, for a set
// whose capacity is unknown and for bitmap sets, whose capacity is their
// range rather than a limit that fills up.
enum class FillLevel { None, Green, Amber, Red };

// Above these fractions a set is amber, then red.
inline constexpr double kAmberAbove = 0.80;
inline constexpr double kRedAbove = 0.95;

// One row of the page.
struct SetStatus {
  std::string Name;
  std::optional<std::string> Type;  // empty when the kernel sent no header
  std::uint64_t Entries = 0;
  std::optional<std::uint64_t> MaxElements;
  std::optional<double> Fill;  // Entries / MaxElements; empty without a capacity
  FillLevel Level = FillLevel::None;
  std::optional<std::uint32_t> MemoryBytes;
  std::optional<std::uint32_t> References;
};

// One nftables set or map on the page.
struct NftSetStatus {
  std::string Family;
  std::string Table;
  std::string Name;
  std::string Type;  // the key type as nft names it
  std::uint64_t Elements = 0;
  std::optional<std::uint64_t> MaxElements;  // the declared size
  std::optional<double> Fill;
  FillLevel Level = FillLevel::None;
};

// The nftables part of an answer: only with nftables on and a listing done.
struct NftStatus {
  std::vector<NftSetStatus> Sets;      // fullest first
  std::optional<std::string> Failure;  // why its listing failed; the ipsets still show
};

// What one answer shows.
struct StatusReport {
  std::vector<SetStatus> Sets;         // fullest first
  std::optional<std::string> Failure;  // why the listing failed; then Sets is empty
  std::chrono::system_clock::time_point Ended;
  std::chrono::nanoseconds Duration{0};
  std::optional<NftStatus> Nftables;   // none while nftables is off
};

// The rows of a listing, fullest first; sets without a capacity last; equal
// fills by name.
std::vector<SetStatus> StatusRows(const std::vector<metrics::SetInfo>& sets);

// The rows of an nftables listing, fullest first, as StatusRows orders.
std::vector<NftSetStatus> NftStatusRows(const std::vector<nftables::SetCount>& sets);

// The report of a listing: its end moved onto the wall clock by how long ago
// it ended (`steadyNow` and `wallNow` are the same moment on both clocks);
// with an nftables listing (nftables on, one done), its sets beside.
StatusReport MakeStatusReport(const metrics::Listing& listing, metrics::ListingClock::time_point steadyNow,
                              std::chrono::system_clock::time_point wallNow,
                              const nftables::Listing* nft = nullptr);

// True when the Accept header lines rank application/json above text/html.
// No header, a tie or nothing usable: HTML.
bool PrefersJson(const std::vector<std::string_view>& accept);

// The page, refreshing itself every 15 s, with no script and no style: fill
// bars are <meter> elements, which browsers colour themselves, so no
// Content-Security-Policy can take the colours away. `name` titles it.
std::string RenderStatusHtml(const StatusReport& report, std::string_view name);

// {"listing_ended_at": RFC 3339 UTC, "listing_duration_seconds": …,
//  "error": null or text, "sets": [{name, type, entries, max_elements, fill,
//  level, memory_bytes, references}, …]}, fullest first; unknown values null.
// With nftables: "nftables_sets": [{family, table, name, type, elements,
// max_elements, fill, level}, …] and "nftables_error".
std::string RenderStatusJson(const StatusReport& report);

// Lists the admitted sets for a request read at `arrived`.
using AdmittedSets = std::function<metrics::Listing(std::optional<metrics::ListingClock::time_point> arrived)>;
// The same for the nftables sets: null while nftables is off (or no listing
// completed in time), a listing marked absent under auto without nf_tables.
using AdmittedNftables =
    std::function<std::shared_ptr<const nftables::Listing>(std::optional<metrics::ListingClock::time_point> arrived)>;

// The route's handler: 200 with the page or the document, 503 when the
// ipset listing failed (the body still says why); Vary: Accept and nosniff
// on both. A failed nftables listing is told, and fails nothing.
http::Handler StatusPageHandler(std::string name, AdmittedSets list, AdmittedNftables nftables = {});

}  // namespace vantrel::server
