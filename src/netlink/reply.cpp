/*
 * Walks the netlink messages of each datagram and turns them into one lasting status for the whole
 * reply. Feed checks the sender and the alignment, feedAligned steps from message to message, and
 * handle ends the reply or passes data to the decoder. Every failure goes through fail, which
 * stores the reason and the status together, so State and Failure agree once Feed has returned.
 */
#include "src/netlink/reply.h"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <climits>
#include <cstring>

#include <fmt/format.h>

namespace vantrel::netlink {

Error ReplyFramer::Malformed(std::string_view what) const {
  return Error{fmt::format("malformed {}: {}", protocol.Reply, what)};
}

Status ReplyFramer::fail(Error err) {
  failure = std::move(err);
  status = Status::Failed;
  return status;
}

Status ReplyFramer::Feed(std::span<const std::uint8_t> datagram, std::uint32_t senderPortId) {
  if (status != Status::Continue) return status;
  if (senderPortId != 0) {
    return fail(Error{fmt::format("netlink reply from port id {}, not from the kernel", senderPortId)});
  }
  // feedAligned counts the remaining bytes in an int, so the size must fit one before the cast
  // there.
  if (datagram.size() > INT_MAX) return fail(Malformed("datagram too large"));
  // libmnl reads headers in place; a caller's bytes need not be aligned.
  if (reinterpret_cast<std::uintptr_t>(datagram.data()) % alignof(nlmsghdr) != 0) {
    alignedCopy.assign(datagram.begin(), datagram.end());
    return feedAligned(alignedCopy);
  }
  return feedAligned(datagram);
}

Status ReplyFramer::feedAligned(std::span<const std::uint8_t> datagram) {
  int left = static_cast<int>(datagram.size());
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(datagram.data());
  // mnl_nlmsg_ok compares the length as a signed int, so a length of 2^31
  // or more would pass it: that is checked here first.
  auto fits = [&] {
    // The order matters: nlmsg_len may be read only once a whole header is known to be left.
    return left >= static_cast<int>(sizeof(nlmsghdr)) && nlh->nlmsg_len <= static_cast<std::uint32_t>(left) &&
           mnl_nlmsg_ok(nlh, left);
  };
  for (; fits(); nlh = mnl_nlmsg_next(nlh, &left)) {
    if (nlh->nlmsg_seq != seq) {
      return fail(Error{fmt::format("netlink reply with sequence number {}, expected {}", nlh->nlmsg_seq, seq)});
    }
    // Skipped, not failed, and before its flags are read, so a message for another port id cannot
    // mark this dump as interrupted.
    if (nlh->nlmsg_pid != portId) continue;
    if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
    const Status st = handle(nlh->nlmsg_type, nlh->nlmsg_flags, static_cast<const std::uint8_t*>(mnl_nlmsg_get_payload(nlh)),
                             nlh->nlmsg_len - MNL_NLMSG_HDRLEN);
    if (st != Status::Continue) return st;
  }
  // An unpadded last message takes left below zero, which counts as fully read: length 18 with 18
  // bytes left steps over 20 and leaves -2.
  if (left > 0) {
    if (static_cast<std::size_t>(left) < sizeof(nlmsghdr)) {
      return fail(Malformed(fmt::format("{} bytes left, too few for a message header", left)));
    }
    return fail(Malformed(fmt::format("message length {} with {} bytes left", nlh->nlmsg_len, left)));
  }
  return status;
}

Status ReplyFramer::handle(std::uint16_t type, std::uint16_t flags, const std::uint8_t* payload, std::size_t size) {
  switch (type) {
    case NLMSG_DONE:
      // With a payload, NLMSG_DONE carries a result code and is read like NLMSG_ERROR: 0 ends the
      // reply well, -2 fails it with error 2.
      if (size == 0) {
        status = Status::Done;
        return status;
      }
      [[fallthrough]];
    case NLMSG_ERROR: {
      if (size < sizeof(std::int32_t)) return fail(Malformed("error message without its code"));
      std::int32_t code;
      std::memcpy(&code, payload, sizeof code);
      if (code == 0) {
        status = Status::Done;
        return status;
      }
      // Widened first: -INT32_MIN does not fit an int.
      const std::int64_t err = code < 0 ? -std::int64_t{code} : code;
      if (err > INT_MAX) return fail(Malformed(fmt::format("error code {}", code)));
      const int e = static_cast<int>(err);
      return fail(Error{fmt::format("{}: {}", protocol.Request, protocol.ErrorText ? protocol.ErrorText(e) : ErrnoText(e)), e});
    }
    case NLMSG_OVERRUN:
      return fail(Error{fmt::format("netlink overrun: part of the {} was lost", protocol.Listing)});
    default:
      break;
  }
  // Other control messages (NLMSG_NOOP and the reserved types) carry no data.
  if (type < NLMSG_MIN_TYPE) return status;
  if (auto err = decode(Message{type, flags, {payload, size}})) return fail(std::move(*err));
  // Set only after decoding succeeded, so a decoder's error is not hidden by Done.
  if (!(flags & NLM_F_MULTI)) status = Status::Done;
  return status;
}

}  // namespace vantrel::netlink
