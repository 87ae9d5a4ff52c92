#include "src/metrics/ipset_list.h"

#include <libmnl/libmnl.h>
#include <linux/netfilter/ipset/ip_set.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

namespace vantrel::metrics {
namespace {

// Process-wide, so that no two requests of this process share a number.
std::atomic<std::uint32_t> lastSeq{0};

constexpr std::size_t kHeaderSize = 16;  // struct nlmsghdr
constexpr std::size_t kNfGenSize = 4;    // struct nfgenmsg
constexpr std::size_t kAttrHeaderSize = 4;
constexpr std::uint8_t kProtocolVersion = 6;
constexpr timeval kIoBound{60, 0};

struct MnlClose {
  void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};
using MnlSocketPtr = std::unique_ptr<mnl_socket, MnlClose>;

// Replies are read with memcpy, not through struct pointers: a datagram
// handed in by a caller need not be aligned.
std::uint16_t load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, sizeof v); }
void store32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, sizeof v); }

std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

Error malformed(std::string_view what) { return Error{fmt::format("malformed ipset reply: {}", what)}; }

// Calls f(type, payload) for each attribute in data. False when an attribute
// header is cut off or its length does not fit what is left.
template <typename F>
bool walkAttributes(std::span<const std::uint8_t> data, F&& f) {
  std::size_t off = 0;
  while (off < data.size()) {
    const std::size_t left = data.size() - off;
    if (left < kAttrHeaderSize) return false;
    const std::uint16_t len = load16(data.data() + off);
    const std::uint16_t type = load16(data.data() + off + 2);
    if (len < kAttrHeaderSize || len > left) return false;
    f(type, data.subspan(off + kAttrHeaderSize, len - kAttrHeaderSize));
    off += std::min(align4(len), left);
  }
  return true;
}

std::uint16_t attrType(std::uint16_t type) { return type & NLA_TYPE_MASK; }
bool nested(std::uint16_t type) { return (type & NLA_F_NESTED) != 0; }

Error timedOut(std::string_view what) {
  return Error{fmt::format("{}: no answer from the kernel within {}s", what, kIoBound.tv_sec), EAGAIN};
}

}  // namespace

std::array<std::uint8_t, kListRequestSize> BuildListRequest(std::uint32_t seq) {
  std::array<std::uint8_t, kListRequestSize> req{};
  store32(&req[0], kListRequestSize);
  store16(&req[4], (NFNL_SUBSYS_IPSET << 8) | IPSET_CMD_LIST);
  store16(&req[6], NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
  store32(&req[8], seq);
  store32(&req[12], 0);
  req[16] = AF_NETLINK;
  req[17] = NFNETLINK_V0;
  store16(&req[18], 0);  // res_id, big-endian zero
  // The kernel refuses any ipset request without the protocol attribute.
  store16(&req[20], kAttrHeaderSize + 1);
  store16(&req[22], IPSET_ATTR_PROTOCOL);
  req[24] = kProtocolVersion;
  return req;
}

std::string IPSetErrorText(int err) {
  switch (err) {
    case IPSET_ERR_PRIVATE: return "Kernel error received: ipset private error";
    case IPSET_ERR_PROTOCOL: return "Kernel error received: ipset protocol error";
    case IPSET_ERR_FIND_TYPE: return "Kernel error received: set type not supported";
    case IPSET_ERR_MAX_SETS: return "Kernel error received: the maximal number of sets is reached";
    case IPSET_ERR_BUSY: return "Set cannot be destroyed: it is in use by a kernel component";
    case IPSET_ERR_EXIST_SETNAME2: return "The second set is missing or its name is already taken";
    case IPSET_ERR_TYPE_MISMATCH: return "The sets cannot be swapped: their types differ";
    case IPSET_ERR_EXIST: return "The element is already in the set";
    case IPSET_ERR_INVALID_CIDR: return "The CIDR value of the address is invalid";
    case IPSET_ERR_INVALID_NETMASK: return "The netmask value is invalid";
    case IPSET_ERR_INVALID_FAMILY: return "The protocol family is not supported by the set type";
    case IPSET_ERR_TIMEOUT: return "The set was created without timeout support";
    case IPSET_ERR_REFERENCED: return "Set cannot be destroyed: another set refers to it";
    case IPSET_ERR_IPADDR_IPV4: return "An IPv4 address is expected";
    case IPSET_ERR_IPADDR_IPV6: return "An IPv6 address is expected";
    case IPSET_ERR_COUNTER: return "The set was created without counter support";
    case IPSET_ERR_COMMENT: return "The set was created without comment support";
    case IPSET_ERR_INVALID_MARKMASK: return "The markmask value is invalid";
    case IPSET_ERR_SKBINFO: return "The set was created without skbinfo support";
    default: break;
  }
  if (err >= IPSET_ERR_TYPE_SPECIFIC) return fmt::format("Kernel error received: set type specific error code {}", err);
  if (err >= IPSET_ERR_PRIVATE) return fmt::format("Kernel error received: unknown ipset error code {}", err);
  return ErrnoText(err);
}

ReplyParser::Status ReplyParser::fail(Error err) {
  failure = std::move(err);
  status = Status::Failed;
  return status;
}

ReplyParser::Status ReplyParser::Feed(std::span<const std::uint8_t> datagram,
                                      std::uint32_t senderPortId) {
  if (status != Status::Continue) return status;
  if (senderPortId != 0) {
    return fail(Error{fmt::format("netlink reply from port id {}, not from the kernel", senderPortId)});
  }
  std::size_t off = 0;
  while (off < datagram.size()) {
    const std::size_t left = datagram.size() - off;
    if (left < kHeaderSize) return fail(malformed(fmt::format("{} bytes left, too few for a message header", left)));
    const std::uint8_t* h = datagram.data() + off;
    const std::uint32_t len = load32(h);
    const std::uint16_t type = load16(h + 4);
    const std::uint16_t flags = load16(h + 6);
    const std::uint32_t msgSeq = load32(h + 8);
    const std::uint32_t msgPort = load32(h + 12);
    if (len < kHeaderSize || len > left) {
      return fail(malformed(fmt::format("message length {} with {} bytes left", len, left)));
    }
    if (msgSeq != seq) {
      return fail(Error{fmt::format("netlink reply with sequence number {}, expected {}", msgSeq, seq)});
    }
    if (msgPort == portId) {
      if (flags & NLM_F_DUMP_INTR) interrupted = true;
      if (handleMessage(type, flags, datagram.subspan(off + kHeaderSize, len - kHeaderSize)) != Status::Continue) {
        return status;
      }
    }
    off += std::min(align4(len), left);
  }
  return status;
}

ReplyParser::Status ReplyParser::handleMessage(std::uint16_t type, std::uint16_t flags,
                                               std::span<const std::uint8_t> payload) {
  switch (type) {
    case NLMSG_DONE:
      if (payload.empty()) {
        status = Status::Done;
        return status;
      }
      [[fallthrough]];
    case NLMSG_ERROR: {
      if (payload.size() < sizeof(std::int32_t)) return fail(malformed("error message without its code"));
      const auto code = static_cast<std::int32_t>(load32(payload.data()));
      if (code == 0) {
        status = Status::Done;
        return status;
      }
      // Widened first: -INT32_MIN does not fit an int.
      const std::int64_t err = code < 0 ? -std::int64_t{code} : code;
      if (err > INT_MAX) return fail(malformed(fmt::format("error code {}", code)));
      return fail(Error{fmt::format("ipset list: {}", IPSetErrorText(static_cast<int>(err))), static_cast<int>(err)});
    }
    case NLMSG_OVERRUN:
      return fail(Error{"netlink overrun: part of the ipset listing was lost"});
    default:
      break;
  }
  // Other control messages (NLMSG_NOOP and the reserved types) carry no set.
  if (type < NLMSG_MIN_TYPE) return status;
  if (handleData(payload) != Status::Continue) return status;
  if (!(flags & NLM_F_MULTI)) status = Status::Done;
  return status;
}

ReplyParser::Status ReplyParser::handleData(std::span<const std::uint8_t> payload) {
  if (payload.size() < kNfGenSize) return fail(malformed("data message shorter than its nfgenmsg"));
  std::optional<std::string_view> name;
  std::uint64_t entries = 0;
  bool entriesOk = true;
  const bool ok = walkAttributes(payload.subspan(kNfGenSize), [&](std::uint16_t type, std::span<const std::uint8_t> body) {
    if (attrType(type) == IPSET_ATTR_SETNAME) {
      if (name) return;
      std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
      name = text.substr(0, text.find('\0'));
    } else if (attrType(type) == IPSET_ATTR_ADT && nested(type)) {
      // Each data container directly inside is one member, whatever it holds.
      entriesOk = walkAttributes(body, [&](std::uint16_t inner, std::span<const std::uint8_t>) {
                    if (attrType(inner) == IPSET_ATTR_DATA && nested(inner)) ++entries;
                  }) && entriesOk;
    }
  });
  if (!ok || !entriesOk) return fail(malformed("attribute length does not fit its message"));
  if (!name) return fail(malformed("set record without a name"));
  add(*name, entries);
  return status;
}

void ReplyParser::add(std::string_view name, std::uint64_t entries) {
  // The kernel sends the messages of one set back to back; the map catches
  // a name that comes back later.
  if (!sets.empty() && sets.back().Name == name) {
    sets.back().Entries += entries;
    return;
  }
  std::string key(name);
  if (auto it = indexByName.find(key); it != indexByName.end()) {
    sets[it->second].Entries += entries;
    return;
  }
  indexByName.emplace(key, sets.size());
  sets.push_back(SetCount{std::move(key), entries});
}

std::vector<SetCount> ReplyParser::Take() {
  indexByName.clear();
  return std::move(sets);
}

std::expected<std::vector<SetCount>, Error> ListIPSets() {
  // One socket per listing: scrapes run on their own worker threads, and two
  // dumps on one socket would read each other's replies.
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
  const std::uint32_t portId = mnl_socket_get_portid(nl.get());
  // No larger SO_RCVBUF: the kernel fills the next dump datagram only when
  // this one has been read, so a dump of any size cannot overrun the socket.
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBufferSize);

  for (int attempt = 0; attempt < kListAttempts; ++attempt) {
    const std::uint32_t seq = lastSeq.fetch_add(1, std::memory_order_relaxed) + 1;
    const auto request = BuildListRequest(seq);
    const ssize_t sent = mnl_socket_sendto(nl.get(), request.data(), request.size());
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(timedOut("netlink send"));
      return std::unexpected(SystemError("netlink send", errno));
    }
    if (static_cast<std::size_t>(sent) != request.size()) {
      return std::unexpected(Error{fmt::format("netlink send: {} of {} bytes sent", sent, request.size())});
    }

    ReplyParser parser(seq, portId);
    for (;;) {
      sockaddr_nl from{};
      iovec iov{buffer.get(), kReceiveBufferSize};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      const ssize_t got = ::recvmsg(fd, &msg, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(timedOut("netlink receive"));
        return std::unexpected(SystemError("netlink receive", errno));
      }
      if (msg.msg_flags & MSG_TRUNC) {
        return std::unexpected(
            Error{fmt::format("netlink receive: datagram larger than {} bytes", kReceiveBufferSize), EMSGSIZE});
      }
      if (msg.msg_namelen != sizeof from) {
        return std::unexpected(Error{"netlink receive: sender address of unexpected size"});
      }
      const auto st = parser.Feed({buffer.get(), static_cast<std::size_t>(got)}, from.nl_pid);
      if (st == ReplyParser::Status::Failed) return std::unexpected(parser.Failure());
      if (st == ReplyParser::Status::Done) break;
    }
    if (!parser.Interrupted()) return parser.Take();
  }
  return std::unexpected(
      Error{fmt::format("ipset listing interrupted {} times in a row: the sets kept changing", kListAttempts)});
}

}  // namespace vantrel::metrics
