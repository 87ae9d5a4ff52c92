#pragma once

// The framing of a netlink dump's reply, pure: no socket, no clock. It checks
// each message's length against its datagram, its sequence number and port
// id, ends the reply at NLMSG_DONE, NLMSG_ERROR or a single-part message,
// notes NLM_F_DUMP_INTR, and hands each data message to the protocol's own
// decoder.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace vantrel::netlink {

enum class Status { Continue, Done, Failed };

// The words of a protocol's failures: "malformed <Reply>: …",
// "<Request>: <kernel error>", "part of the <Listing> was lost".
struct Protocol {
  std::string_view Reply;    // "ipset reply"
  std::string_view Request;  // "ipset list"
  std::string_view Listing;  // "ipset listing"
  // Text for an error number the kernel answered with.
  std::function<std::string(int)> ErrorText;
};

// One data message (type NLMSG_MIN_TYPE and up), valid during the call only.
struct Message {
  std::uint16_t Type = 0;
  std::uint16_t Flags = 0;
  std::span<const std::uint8_t> Payload;  // after the netlink header, 4-aligned
};

// Decodes one data message; an error fails the reply.
using Decoder = std::function<std::optional<Error>(const Message&)>;

// Frames the reply to one request, datagram by datagram. Not thread-safe;
// one per request.
class ReplyFramer {
 public:
  ReplyFramer(std::uint32_t seq, std::uint32_t portId, Protocol protocol, Decoder decode)
      : seq(seq), portId(portId), protocol(std::move(protocol)), decode(std::move(decode)) {}

  // Handles every message of one datagram; senderPortId is the port id the
  // datagram came from (0 is the kernel). Once Done or Failed, further
  // datagrams are ignored and the same status is returned.
  Status Feed(std::span<const std::uint8_t> datagram, std::uint32_t senderPortId);

  Status State() const { return status; }
  // True when any message carried NLM_F_DUMP_INTR.
  bool Interrupted() const { return interrupted; }
  // The reason, once Feed returned Failed. Errno holds the kernel's error
  // number when the kernel answered with one.
  const Error& Failure() const { return failure; }
  // "malformed <reply>: what", for decoders.
  Error Malformed(std::string_view what) const;

 private:
  Status fail(Error err);
  Status feedAligned(std::span<const std::uint8_t> datagram);
  Status handle(std::uint16_t type, std::uint16_t flags, const std::uint8_t* payload, std::size_t size);

  std::uint32_t seq;
  std::uint32_t portId;
  Protocol protocol;
  Decoder decode;
  Status status = Status::Continue;
  bool interrupted = false;
  Error failure;
  std::vector<std::uint8_t> alignedCopy;  // for datagrams handed in unaligned
};

}  // namespace vantrel::netlink
