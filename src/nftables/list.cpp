#include "src/nftables/list.h"

#include <linux/netlink.h>

#include <cerrno>

#include <fmt/format.h>

#include "lib/base/quote.h"
#include "src/netlink/socket.h"

namespace vantrel::nftables {
namespace {

// Sends one request and reads its reply into parser, made for the request's
// sequence number and the socket's port id by makeParser.
template <typename Parser>
std::expected<void, Error> exchange(netlink::Socket& nl, const netlink::ReceiveBuffer& buffer, Parser& parser,
                                    const std::vector<std::uint8_t>& request) {
  if (auto sent = nl.Send(request); !sent) return std::unexpected(sent.error());
  auto received = nl.Receive(buffer, [&](std::span<const std::uint8_t> d) { return parser.Feed(d, 0); });
  if (!received) return std::unexpected(received.error());
  if (parser.State() == netlink::Status::Failed) return std::unexpected(parser.Failure());
  return {};
}

// The ruleset generation once no transaction is in flight. A transaction
// changes a set before it bumps the generation: it inserts its new elements
// (not yet active) while it prepares, which moves the others in the set's
// walk, and bumps the generation only at its commit. A dump that ran during
// the preparation, with the generation read before the commit, would be torn
// with the generation unmoved; seen here in about one torn dump in ten. The
// empty batch first waits for the transaction's end, so its commit shows.
// The kernel handles a request within the send, so the barrier is passed
// before the generation is asked; its error, if any, comes back under the
// same sequence number.
std::expected<std::uint32_t, Error> generation(netlink::Socket& nl, const netlink::ReceiveBuffer& buffer) {
  const std::uint32_t seq = netlink::NextSeq();
  if (auto sent = nl.Send(BuildBarrierRequest(seq)); !sent) return std::unexpected(sent.error());
  GenParser parser(seq, nl.PortId());
  if (auto r = exchange(nl, buffer, parser, BuildGenRequest(seq)); !r) {
    return std::unexpected(r.error());
  }
  if (!parser.Generation()) return std::unexpected(Error{"nftables list: no generation in the kernel's answer"});
  return *parser.Generation();
}

// Whether the dump's messages named the generation that held before and
// after it, and no other.
bool steady(const GenerationWatch& watch, bool changed, std::uint32_t before, std::uint32_t after) {
  if (changed || before != after) return false;
  return !watch.ResId() || *watch.ResId() == static_cast<std::uint16_t>(before & 0xffff);
}

std::string setLabel(const SetRecord& s) {
  return fmt::format("{} {} {}", FamilyName(s.Family), Quote(s.Table), Quote(s.Name));
}

}  // namespace

std::expected<SetList, Error> ListNftables(const ListOptions& options) {
  auto nl = netlink::Socket::Open(NETLINK_NETFILTER);
  if (!nl) return std::unexpected(nl.error());
  // One buffer for every batch of datagrams of every request of this
  // listing; only the pages datagrams fill become resident.
  const netlink::ReceiveBuffer buffer;

  std::vector<SetRecord> sets;
  auto before = generation(*nl, buffer);
  if (!before) return std::unexpected(before.error());
  for (int attempt = 0;; ++attempt) {
    const std::uint32_t seq = netlink::NextSeq();
    SetDumpParser parser(seq, nl->PortId());
    if (auto r = exchange(*nl, buffer, parser, BuildSetDumpRequest(seq)); !r) {
      return std::unexpected(r.error());
    }
    auto after = generation(*nl, buffer);
    if (!after) return std::unexpected(after.error());
    const bool ok = steady(parser.Watch(), parser.Changed(), *before, *after);
    before = after;
    if (ok) {
      sets = parser.Take();
      break;
    }
    if (attempt + 1 == kListAttempts) {
      return std::unexpected(Error{fmt::format(
          "nftables set list changed during each of {} dumps in a row: the ruleset kept changing", kListAttempts)});
    }
  }

  SetList out;
  out.Sets.reserve(sets.size());
  for (SetRecord& set : sets) {
    if (options.Admits && !options.Admits(set)) continue;
    // Such a name cannot be a label value; the other sets still count.
    if (!ValidUtf8(set.Table) || !ValidUtf8(set.Name)) {
      out.Skipped.push_back(fmt::format("Skipping nftables set {}: its table or set name is not valid UTF-8",
                                        setLabel(set)));
      continue;
    }
    const bool wantsStats = options.WantsStats && options.WantsStats(set);
    bool counted = false;
    bool gone = false;
    for (int attempt = 0; attempt < kListAttempts && !counted && !gone; ++attempt) {
      std::shared_ptr<ElementStats> stats = wantsStats ? std::make_shared<ElementStats>(set, options.Top) : nullptr;
      const std::uint32_t seq = netlink::NextSeq();
      ElementDumpParser parser(seq, nl->PortId(), stats.get());
      auto r = exchange(*nl, buffer, parser,
                                                 BuildElementDumpRequest(seq, set.Family, set.Table, set.Name));
      if (!r) {
        // Deleted since the set dump: no longer there, not a failure.
        if (r.error().Errno == ENOENT) {
          gone = true;
          break;
        }
        return std::unexpected(r.error());
      }
      auto after = generation(*nl, buffer);
      if (!after) return std::unexpected(after.error());
      const bool ok = steady(parser.Watch(), parser.Changed(), *before, *after);
      before = after;
      if (!ok) continue;
      counted = true;
      out.Sets.push_back(SetCount{set, parser.Count(), std::move(stats)});
    }
    if (!counted && !gone) {
      out.Errors.push_back(Error{fmt::format(
          "Leaving out nftables set {}: the ruleset changed during each of {} element dumps in a row",
          setLabel(set), kListAttempts)});
    }
  }
  return out;
}

}  // namespace vantrel::nftables
