#pragma once

// One share of wall-clock time for every kind of kernel listing the daemon
// makes (ipsets, nftables sets), so that together they hold the kernel at
// most max_listing_share of the time, however each is asked.

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <span>

namespace vantrel::metrics {

enum class ListingKind { IPSet, Nftables };
inline constexpr std::size_t kListingKinds = 2;

// How long the last listing of each kind took; zero for a kind that has
// not listed (or is off).
using KindTimes = std::array<std::chrono::nanoseconds, kListingKinds>;

// What a kind's pause after its own listing is reckoned from: its own
// listing's time and every other kind's last one. Each kind then lists at
// most once per (sum of the kinds' times) / share, so all of them together
// hold the kernel at most share of the time; a kind alone keeps its own
// rule, and a kind with no listing yet always lists. Pure.
std::chrono::nanoseconds SharedTook(const KindTimes& times, ListingKind kind, std::chrono::nanoseconds own);

// The shared record of every kind's last listing time. Thread-safe.
class ListingBudget {
 public:
  void Took(ListingKind kind, std::chrono::nanoseconds took);
  // own plus the others' last listing times.
  std::chrono::nanoseconds With(ListingKind kind, std::chrono::nanoseconds own) const;

 private:
  mutable std::mutex mu;
  KindTimes times{};
};

}  // namespace vantrel::metrics
