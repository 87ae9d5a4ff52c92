#include "src/metrics/ipset_list.h"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

namespace vantrel::metrics {
namespace {

// Process-wide, so that no two requests of this process share a number.
std::atomic<std::uint32_t> lastSeq{0};
// How many sets the last listing of every set found: the next one sizes its
// records for as many, and a few more.
std::atomic<std::size_t> lastSetCount{0};

constexpr timeval kIoBound{60, 0};

struct MnlClose {
  void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};
using MnlSocketPtr = std::unique_ptr<mnl_socket, MnlClose>;

Error timedOut(std::string_view what) {
  return Error{fmt::format("{}: no answer from the kernel within {}s", what, kIoBound.tv_sec), EAGAIN};
}

// One request on a socket of its own, read to its end.
std::expected<std::vector<SetInfo>, Error> dumpOnce(ListRequest request, const MemberOptions& members,
                                                      std::uint8_t* buffer, bool& interrupted) {
  MnlSocketPtr nl{mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC)};
  if (!nl) return std::unexpected(SystemError("netlink socket", errno));
  const int fd = mnl_socket_get_fd(nl.get());
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kIoBound, sizeof kIoBound) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kIoBound, sizeof kIoBound) != 0) {
    return std::unexpected(SystemError("netlink socket timeout", errno));
  }
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return std::unexpected(SystemError("netlink bind", errno));
  }
  // Connected to the kernel, the socket takes no datagram from any other
  // sender (the kernel refuses them at send), so a receive need not ask who
  // sent each one.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) != 0) {
    return std::unexpected(SystemError("netlink connect", errno));
  }
  const std::uint32_t portId = mnl_socket_get_portid(nl.get());
  request.Seq = lastSeq.fetch_add(1, std::memory_order_relaxed) + 1;
  const auto bytes = BuildListRequest(request);
  const ssize_t sent = mnl_socket_sendto(nl.get(), bytes.data(), bytes.size());
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(timedOut("netlink send"));
    return std::unexpected(SystemError("netlink send", errno));
  }
  if (static_cast<std::size_t>(sent) != bytes.size()) {
    return std::unexpected(Error{fmt::format("netlink send: {} of {} bytes sent", sent, bytes.size())});
  }

  // No larger SO_RCVBUF: the kernel fills the next dump datagram only when
  // this one has been read, so a dump of any size cannot overrun the socket.
  ReplyParser parser(request.Seq, portId, request.HeadersOnly ? MemberOptions{} : members);
  const bool everySet = request.SetName.empty();
  if (everySet) {
    const std::size_t last = lastSetCount.load(std::memory_order_relaxed);
    parser.Reserve(last + last / 16);
  }
  std::array<iovec, kReceiveBatch> slices;
  std::array<mmsghdr, kReceiveBatch> messages{};
  for (std::size_t i = 0; i < kReceiveBatch; ++i) {
    slices[i] = {buffer + i * kReceiveBufferSize, kReceiveBufferSize};
    messages[i].msg_hdr.msg_iov = &slices[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (bool done = false; !done;) {
    // Waits for the first datagram only, then takes what is queued: reading
    // one makes the kernel queue the next part of the listing.
    const int got = ::recvmmsg(fd, messages.data(), kReceiveBatch, MSG_WAITFORONE, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(timedOut("netlink receive"));
      return std::unexpected(SystemError("netlink receive", errno));
    }
    for (int i = 0; i < got && !done; ++i) {
      if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) {
        return std::unexpected(
            Error{fmt::format("netlink receive: datagram larger than {} bytes", kReceiveBufferSize), EMSGSIZE});
      }
      const auto st = parser.Feed({buffer + i * kReceiveBufferSize, messages[i].msg_len}, 0);
      if (st == ReplyParser::Status::Failed) return std::unexpected(parser.Failure());
      done = st == ReplyParser::Status::Done;
    }
  }
  interrupted = parser.Interrupted();
  auto sets = parser.Take();
  if (everySet) lastSetCount.store(sets.size(), std::memory_order_relaxed);
  return sets;
}

std::expected<std::vector<SetInfo>, Error> dump(const ListRequest& request, const MemberOptions& members,
                                                  std::uint8_t* buffer) {
  for (int attempt = 0; attempt < kListAttempts; ++attempt) {
    bool interrupted = false;
    auto sets = dumpOnce(request, members, buffer, interrupted);
    if (!sets || !interrupted) return sets;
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
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBufferSize * kReceiveBatch);
  const bool headersOnly = options.Mode != CountMode::List;
  auto admits = [&](std::string_view name) { return !options.Admits || options.Admits(name); };
  MemberOptions members;
  if (options.Members.Wants) {
    members.Top = options.Members.Top;
    members.Wants = [&](std::string_view name) { return admits(name) && options.Members.Wants(name); };
  }
  auto sets = dump(ListRequest{.HeadersOnly = headersOnly}, members, buffer.get());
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
    auto own = dump(ListRequest{.SetName = info.Name}, members, buffer.get());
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
