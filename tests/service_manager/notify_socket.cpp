#include "tests/service_manager/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace vantrel::testing {

NotifySocket::NotifySocket() : dir(MakeTempDir()), path(dir + "/notify") {
  fd = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
}

NotifySocket::~NotifySocket() {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::optional<std::string> NotifySocket::Next(std::chrono::milliseconds timeout) {
  pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char buffer[4096];
  ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::vector<std::string> NotifySocket::Until(std::string_view prefix, std::chrono::milliseconds timeout) {
  std::vector<std::string> seen;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return seen;
    auto message = Next(left);
    if (!message) return seen;
    seen.push_back(*message);
    if (message->starts_with(prefix)) return seen;
  }
}

}  // namespace vantrel::testing
