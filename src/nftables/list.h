#pragma once

// The kernel's named nftables sets and maps over nf_tables netlink, each
// counted by an element dump that no ruleset change tore.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "src/nftables/element_stats.h"
#include "src/nftables/reply.h"

namespace vantrel::nftables {

// At most this many dumps of one set (or of the set list) when the ruleset
// generation moved during one.
inline constexpr int kListAttempts = 3;

struct ListOptions {
  // Sets it refuses are never dumped; empty admits every named set.
  std::function<bool(const SetRecord&)> Admits;
  // Sets whose elements are folded into statistics, among those admitted;
  // empty: none.
  std::function<bool(const SetRecord&)> WantsStats;
  int Top = 0;
};

// One counted set.
struct SetCount {
  SetRecord Set;
  std::uint64_t Elements = 0;
  std::shared_ptr<const ElementStats> Stats;  // for the sets WantsStats names
};

// A listing that succeeded as a whole. Sets that could not be counted are
// left out, each with one line in Errors (a dump torn every time) or
// Skipped (a name that is not valid UTF-8).
struct SetList {
  std::vector<SetCount> Sets;
  std::vector<Error> Errors;
  std::vector<std::string> Skipped;
};

// Lists every admitted named set of the calling thread's network namespace:
// the set dump (taken again while the generation moves), then one element
// dump per set, taken again when its messages named different generations
// or the generation moved across it, at most kListAttempts in all. A set
// deleted meanwhile (ENOENT) is left out without a word. One socket per
// listing, its requests one after the other. Safe to call from several
// threads at once.
std::expected<SetList, Error> ListNftables(const ListOptions& options = {});

}  // namespace vantrel::nftables
