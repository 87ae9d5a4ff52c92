#include "src/metrics/ipset_list.h"

#include <linux/netlink.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>

#include "src/netlink/socket.h"

#include <fmt/format.h>

namespace vantrel::metrics {
namespace {

// How many sets the last listing of every set found: the next one sizes its
// records for as many, and a few more.
std::atomic<std::size_t> lastSetCount{0};

// One dump's sets, and whether the kernel marked it interrupted (a set
// changed during it, so the sets may be torn).
struct Dump {
  std::vector<SetInfo> Sets;
  bool Interrupted = false;
};

// One request on a socket of its own, read to its end.
std::expected<Dump, Error> dumpOnce(ListRequest request, const MemberOptions& members,
                                    const netlink::ReceiveBuffer& buffer) {
  auto nl = netlink::Socket::Open(NETLINK_NETFILTER);
  if (!nl) return std::unexpected(nl.error());
  request.Seq = netlink::NextSeq();
  const auto bytes = BuildListRequest(request);
  if (auto sent = nl->Send(bytes); !sent) return std::unexpected(sent.error());

  ReplyParser parser(request.Seq, nl->PortId(), request.HeadersOnly ? MemberOptions{} : members);
  const bool everySet = request.SetName.empty();
  if (everySet) {
    const std::size_t last = lastSetCount.load(std::memory_order_relaxed);
    parser.Reserve(last + last / 16);
  }
  auto received = nl->Receive(buffer, [&](std::span<const std::uint8_t> datagram) { return parser.Feed(datagram, 0); });
  if (!received) return std::unexpected(received.error());
  if (parser.State() == ReplyParser::Status::Failed) return std::unexpected(parser.Failure());
  const bool interrupted = parser.Interrupted();
  Dump dump{.Sets = parser.Take(), .Interrupted = interrupted};
  if (everySet) lastSetCount.store(dump.Sets.size(), std::memory_order_relaxed);
  return dump;
}

std::expected<std::vector<SetInfo>, Error> dump(const ListRequest& request, const MemberOptions& members,
                                                  const netlink::ReceiveBuffer& buffer) {
  for (int attempt = 0; attempt < kListAttempts; ++attempt) {
    auto once = dumpOnce(request, members, buffer);
    if (!once) return std::unexpected(once.error());
    if (!once->Interrupted) return std::move(once->Sets);
  }
  return std::unexpected(
      Error{fmt::format("ipset listing interrupted {} times in a row: the sets kept changing", kListAttempts)});
}

}  // namespace

bool ListAlone(CountMode mode, const std::optional<SetHeader>& header) {
  if (mode == CountMode::List) return false;
  if (!header || !header->Elements) return true;
  const bool mayCountExpired =
      header->Timeout && (std::string_view(header->Type).starts_with("bitmap:") || header->Type == "list:set");
  return mode == CountMode::Auto && mayCountExpired;
}

std::optional<CountMode> ParseCountMode(std::string_view text) {
  if (text == "list") return CountMode::List;
  if (text == "header") return CountMode::Header;
  if (text == "auto") return CountMode::Auto;
  return std::nullopt;
}

std::expected<std::vector<SetInfo>, Error> ListIPSets(const ListOptions& options) {
  // One buffer for every batch of datagrams of every request of this
  // listing; only the pages datagrams fill become resident.
  const netlink::ReceiveBuffer buffer;
  const bool headersOnly = options.Mode != CountMode::List;
  auto admits = [&](std::string_view name) { return !options.Admits || options.Admits(name); };
  MemberOptions members;
  if (options.Members.Wants) {
    members.Top = options.Members.Top;
    members.Wants = [&](std::string_view name) { return admits(name) && options.Members.Wants(name); };
  }
  auto sets = dump(ListRequest{.HeadersOnly = headersOnly}, members, buffer);
  if (!sets || !headersOnly) return sets;

  // Header counting: each set keeps the kernel's count, or is listed alone
  // and replaced by that listing; one destroyed meanwhile drops out.
  std::size_t kept = 0;
  auto keep = [&](SetInfo& info) {
    if (&(*sets)[kept] != &info) (*sets)[kept] = std::move(info);
    ++kept;
  };
  for (SetInfo& info : *sets) {
    const bool wanted = members.Wants && members.Wants(info.Name);
    if (!wanted && (!admits(info.Name) || !ListAlone(options.Mode, info.Header))) {
      if (info.Header && info.Header->Elements) info.Entries = *info.Header->Elements;
      keep(info);
      continue;
    }
    auto own = dump(ListRequest{.SetName = info.Name}, members, buffer);
    if (!own) {
      // Destroyed since the header dump: not an error, just no longer there.
      if (own.error().Errno == ENOENT) continue;
      return std::unexpected(own.error());
    }
    auto it = std::find_if(own->begin(), own->end(), [&](const SetInfo& o) { return o.Name == info.Name; });
    if (it == own->end()) continue;
    info.Entries = it->Entries;
    info.Stats = std::move(it->Stats);
    keep(info);
  }
  sets->erase(sets->begin() + static_cast<std::ptrdiff_t>(kept), sets->end());
  return sets;
}

}  // namespace vantrel::metrics
