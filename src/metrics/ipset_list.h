#pragma once

// The kernel's ipset listing over netlink, in one of three ways of counting.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "src/metrics/ipset_reply.h"

namespace vantrel::metrics {

enum class CountMode {
  List,    // one dump of every set with its members, members counted
  Header,  // one dump of the headers, the kernel's element counts
  Auto,    // headers, then each bitmap or list:set set with a timeout listed alone
};

// "list", "header" or "auto"; nullopt for anything else.
std::optional<CountMode> ParseCountMode(std::string_view text);

struct ListOptions {
  CountMode Mode = CountMode::List;
  // Sets it refuses are never listed alone; empty admits every set.
  std::function<bool(std::string_view)> Admits;
  // Sets whose members are folded into statistics, among those Admits
  // lets through. In header and auto modes each is listed alone.
  MemberOptions Members;
};

// Whether a set of the header dump is listed alone for its count: when its
// header has no element count (kernels older than that attribute), and in
// auto mode when it is a bitmap or list:set set with a timeout, whose header
// count includes expired entries until the kernel's sweep.
bool ListAlone(CountMode mode, const std::optional<SetHeader>& header);

// At most this many dumps per request when the kernel flags them as interrupted.
inline constexpr int kListAttempts = 3;

// Lists every ipset set of the calling thread's network namespace. Each
// request gets a new netlink socket, so it reads replies to itself only, and
// is repeated while the kernel flags it interrupted (at most kListAttempts in
// all). A set that disappears before its own listing is left out. Safe to
// call from several threads at once.
std::expected<std::vector<SetInfo>, Error> ListIPSets(const ListOptions& options = {});

}  // namespace vantrel::metrics
