#include "tests/support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <utility>

namespace vantrel::testing {

RawClient::RawClient(std::uint16_t port, int receiveBuffer, std::string_view source)
    : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (receiveBuffer > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (!source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, std::string(source).c_str(), &local.sin_addr) != 1 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return;  // not connected
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool RawClient::Send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<HttpReply> RawClient::Read(bool head) {
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  auto reply = ParseReplyHead(pending.substr(0, end));
  pending.erase(0, end + 4);
  if (!reply) return std::nullopt;
  auto it = reply->Headers.find("content-length");
  std::size_t length = it != reply->Headers.end() ? std::stoul(it->second) : 0;
  if (head || reply->Status == 100) length = 0;
  while (pending.size() < length) {
    if (!fill()) return std::nullopt;
  }
  reply->Body = pending.substr(0, length);
  pending.erase(0, length);
  return reply;
}

bool RawClient::PeerClosed() {
  while (fill()) {
  }
  return eof;
}

bool RawClient::Answered() {
  if (!pending.empty()) return true;
  pollfd p{fd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

std::string RawClient::ReadUntilClosed() {
  PeerClosed();
  return std::exchange(pending, {});
}

std::size_t RawClient::ReceiveSome(std::size_t max, std::chrono::milliseconds timeout) {
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return 0;
  std::string buf(max, '\0');
  ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
  if (n <= 0) {
    eof = n == 0;
    return 0;
  }
  pending.append(buf.data(), static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

bool RawClient::fill() {
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 30000) <= 0) return false;
  char buf[8192];
  ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  if (n <= 0) {
    eof = true;
    return false;
  }
  pending.append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace vantrel::testing
