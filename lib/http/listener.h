#pragma once

// Listen addresses: the "host:port" forms, name and port lookup, and the
// listening socket itself.

#include <expected>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/unique_fd.h"

namespace vantrel::http {

struct HostPort {
  std::string Host;  // without brackets; empty means every local address
  std::string Port;
};

// Splits "host:port", "[ipv6]:port" or ":port". An IPv6 literal must be
// bracketed; errors read like "address ::1:9115: too many colons in address".
std::expected<HostPort, vantrel::Error> SplitHostPort(std::string_view address);

struct Listener {
  UniqueFd Fd;                // listening, non-blocking, close-on-exec
  int Family = 0;             // AF_INET or AF_INET6
  std::string Display;        // as errors name it: "0.0.0.0:9115", "[::1]:80", ":9115"
};

// Resolves address and opens a listening socket on it. An empty host listens
// on every local address, IPv6 with IPv4 mapped where the system has IPv6.
std::expected<Listener, vantrel::Error> OpenListener(std::string_view address);

// Takes a socket opened by another process (a service manager): it must be a
// listening TCP socket, IPv4 or IPv6. Made non-blocking and close-on-exec;
// Display names its local address.
std::expected<Listener, vantrel::Error> AdoptListener(UniqueFd fd);

// Whether the listener is bound where OpenListener(address) would bind it.
// False as well when address does not resolve.
bool BoundTo(const Listener& listener, std::string_view address);

}  // namespace vantrel::http
