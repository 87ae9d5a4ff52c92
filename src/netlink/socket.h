#pragma once

// A netlink socket to the kernel for one request, and the batched receive
// loop that reads its reply.

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include <libmnl/libmnl.h>

#include "lib/base/c_ptr.h"
#include "lib/base/error.h"
#include "src/netlink/reply.h"

namespace vantrel::netlink {

// The largest datagram one receive takes. The kernel fills a dump datagram
// up to the receive size last used, at most 32 KiB.
inline constexpr std::size_t kReceiveBufferSize = 65536;
// How many datagrams one system call takes at most. In a virtual machine a
// system call costs far more than a small datagram: a batch pays it once.
// Only the pages datagrams fill become resident: a batch of large ones
// (about 32 KiB each) holds 8 x 32 KiB while it is read.
inline constexpr std::size_t kReceiveBatch = 8;
// How long a send or a receive waits for the kernel.
inline constexpr timeval kIoBound{60, 0};

// The next sequence number of this process: no two requests share one.
std::uint32_t NextSeq();

// Room for one batch of datagrams, reused by every request of a listing.
class ReceiveBuffer {
 public:
  ReceiveBuffer() : bytes(std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBufferSize * kReceiveBatch)) {}
  std::uint8_t* Slot(std::size_t i) const { return bytes.get() + i * kReceiveBufferSize; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes;
};

// One socket per request: connected to the kernel (which then refuses any
// other sender), close-on-exec, with send and receive timeouts. Move-only.
class Socket {
 public:
  // A bound and connected socket of `protocol` (NETLINK_NETFILTER).
  static std::expected<Socket, Error> Open(int protocol);

  std::uint32_t PortId() const { return mnl_socket_get_portid(nl.get()); }
  // Sends one whole request.
  [[nodiscard]] std::expected<void, Error> Send(std::span<const std::uint8_t> request);
  // Reads datagrams into buffer, up to kReceiveBatch per system call, and
  // hands each to feed until it answers Done or Failed; the reply's own
  // failure stays with whoever feed fed. Fails on a socket error, a timeout
  // or a datagram larger than a slot.
  [[nodiscard]] std::expected<void, Error> Receive(
      const ReceiveBuffer& buffer, const std::function<Status(std::span<const std::uint8_t>)>& feed);

 private:
  explicit Socket(CPtr<mnl_socket, mnl_socket_close> nl) : nl(std::move(nl)) {}
  CPtr<mnl_socket, mnl_socket_close> nl;
};


}  // namespace vantrel::netlink
