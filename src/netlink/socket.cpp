#include "src/netlink/socket.h"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

namespace vantrel::netlink {
namespace {

// Process-wide, so that no two requests of this process share a number.
std::atomic<std::uint32_t> lastSeq{0};

Error timedOut(std::string_view what) {
  return Error{fmt::format("{}: no answer from the kernel within {}s", what, kIoBound.tv_sec), EAGAIN};
}

}  // namespace

std::uint32_t NextSeq() { return lastSeq.fetch_add(1, std::memory_order_relaxed) + 1; }

std::expected<Socket, Error> Socket::Open(int protocol) {
  CPtr<mnl_socket, mnl_socket_close> nl{mnl_socket_open2(protocol, SOCK_CLOEXEC)};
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
  return Socket(std::move(nl));
}

std::expected<void, Error> Socket::Send(std::span<const std::uint8_t> request) {
  const ssize_t sent = mnl_socket_sendto(nl.get(), request.data(), request.size());
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(timedOut("netlink send"));
    return std::unexpected(SystemError("netlink send", errno));
  }
  if (static_cast<std::size_t>(sent) != request.size()) {
    return std::unexpected(Error{fmt::format("netlink send: {} of {} bytes sent", sent, request.size())});
  }
  return {};
}

std::expected<void, Error> Socket::Receive(const ReceiveBuffer& buffer,
                                           const std::function<Status(std::span<const std::uint8_t>)>& feed) {
  // No larger SO_RCVBUF: the kernel fills the next dump datagram only when
  // this one has been read, so a dump of any size cannot overrun the socket.
  const int fd = mnl_socket_get_fd(nl.get());
  std::array<iovec, kReceiveBatch> slices;
  std::array<mmsghdr, kReceiveBatch> messages{};
  for (std::size_t i = 0; i < kReceiveBatch; ++i) {
    slices[i] = {buffer.Slot(i), kReceiveBufferSize};
    messages[i].msg_hdr.msg_iov = &slices[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    // Waits for the first datagram only, then takes what is queued: reading
    // one makes the kernel queue the next part of the dump.
    const int got = ::recvmmsg(fd, messages.data(), kReceiveBatch, MSG_WAITFORONE, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(timedOut("netlink receive"));
      return std::unexpected(SystemError("netlink receive", errno));
    }
    for (int i = 0; i < got; ++i) {
      if (messages[i].msg_hdr.msg_flags & MSG_TRUNC) {
        return std::unexpected(
            Error{fmt::format("netlink receive: datagram larger than {} bytes", kReceiveBufferSize), EMSGSIZE});
      }
      if (feed({buffer.Slot(i), messages[i].msg_len}) != Status::Continue) return {};
    }
  }
}

}  // namespace vantrel::netlink
