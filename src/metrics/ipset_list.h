#pragma once

// The kernel's ipset listing over netlink: one LIST dump per call, reduced to
// a member count per set while it is read. Members are never stored, so the
// memory of a listing grows with the number of sets, not of their members.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/error.h"

namespace vantrel::metrics {

// One set of the listing with the number of its members.
struct SetCount {
  std::string Name;
  std::uint64_t Entries = 0;
  bool operator==(const SetCount&) const = default;
};

inline constexpr std::size_t kListRequestSize = 28;
// The largest datagram one receive takes.
inline constexpr std::size_t kReceiveBufferSize = 65536;
// At most this many dumps when the kernel flags them as interrupted.
inline constexpr int kListAttempts = 3;

// The LIST dump request for all sets, with the given sequence number.
std::array<std::uint8_t, kListRequestSize> BuildListRequest(std::uint32_t seq);

// Text for an error number from a kernel reply: the ipset subsystem's own
// codes (4096 and up) get our wording, anything else the system's text.
std::string IPSetErrorText(int err);

// Decodes the reply to one LIST dump, datagram by datagram, without a socket.
// Every read is bounds-checked: a truncated or lying length fails the reply.
// Not thread-safe; one parser per dump.
class ReplyParser {
 public:
  enum class Status { Continue, Done, Failed };

  ReplyParser(std::uint32_t seq, std::uint32_t portId) : seq(seq), portId(portId) {}

  // Handles every message of one datagram; senderPortId is the port id the
  // datagram came from (0 is the kernel). Once Done or Failed, further
  // datagrams are ignored and the same status is returned.
  Status Feed(std::span<const std::uint8_t> datagram, std::uint32_t senderPortId);

  // True when any message carried NLM_F_DUMP_INTR: the kernel's listing may
  // be incomplete or inconsistent.
  bool Interrupted() const { return interrupted; }
  // The reason, once Feed returned Failed.
  const Error& Failure() const { return failure; }
  // The sets in the order the kernel first named them, members of a set
  // spread over several messages summed into one record.
  std::vector<SetCount> Take();

 private:
  Status fail(Error err);
  Status handleMessage(std::uint16_t type, std::uint16_t flags,
                       std::span<const std::uint8_t> payload);
  Status handleData(std::span<const std::uint8_t> payload);
  void add(std::string_view name, std::uint64_t entries);

  std::uint32_t seq;
  std::uint32_t portId;
  Status status = Status::Continue;
  bool interrupted = false;
  Error failure;
  std::vector<SetCount> sets;
  std::unordered_map<std::string, std::size_t> indexByName;
};

// Lists every ipset set of the calling thread's network namespace: a new
// netlink socket, one dump (repeated while the kernel flags it interrupted,
// at most kListAttempts in all). Safe to call from several threads at once.
std::expected<std::vector<SetCount>, Error> ListIPSets();

}  // namespace vantrel::metrics
