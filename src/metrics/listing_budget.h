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

// What the budget knows of one kind's listings.
struct KindListing {
  bool Running = false;
  bool Any = false;  // a listing of this kind has ended
  std::chrono::steady_clock::time_point Ended{};
  std::chrono::nanoseconds Took{0};
};

// Whether the listings of other kinds hold the budget at `at`: one of them
// runs now, or one ended less than its pause (ListingPause at share) ago.
// Pure, so tests feed it times.
bool OthersHoldBudget(std::span<const KindListing> others, double share, std::chrono::steady_clock::time_point at);

// The shared record of every kind's last listing. A kind that its own share
// rule lets list still answers from its last listing while the others hold
// the budget; a kind with no listing yet always lists. Thread-safe.
class ListingBudget {
 public:
  void Started(ListingKind kind);
  void Ended(ListingKind kind, std::chrono::steady_clock::time_point ended, std::chrono::nanoseconds took);
  bool HeldByOthers(ListingKind kind, double share, std::chrono::steady_clock::time_point at) const;

 private:
  mutable std::mutex mu;
  std::array<KindListing, kListingKinds> kinds{};
  // Listings of each kind running now: two for a moment after a collector's
  // options change.
  std::array<int, kListingKinds> running{};
};

}  // namespace vantrel::metrics
