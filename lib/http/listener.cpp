/*
 * Turns a textual listen address into a listening TCP socket, or takes over a descriptor that
 * already listens. OpenListener splits the address, resolves port and host into an ordered
 * candidate list, and tries each until one listens or fails for a reason other than its address
 * being unavailable. AdoptListener checks an existing descriptor and sets the flags that
 * bindAndListen asks for at creation, so both give the same kind of Listener. BoundTo resolves an
 * address by the same path and compares the candidates with what a listener is really bound to.
 */
#include "lib/http/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "lib/base/c_ptr.h"

namespace vantrel::http {
namespace {

struct ListenAddress {
  sockaddr_storage Addr{};
  socklen_t Length = 0;
  std::string Display;
};

using AddrInfoPtr = CPtr<addrinfo, ::freeaddrinfo>;

// Gives the port in host byte order. An empty port becomes 0, which lets the system pick one at
// bind; digits are parsed here, and anything else is looked up as a service name, so "http" gives
// 80.
std::expected<std::uint16_t, vantrel::Error> resolvePort(std::string_view address,
                                                         const std::string& port) {
  if (port.empty()) return 0;
  if (port.find_first_not_of("0123456789") == std::string::npos) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Two separate limits: "65536" parses but exceeds the port range, while "99999999999" already
    // overflows unsigned and sets ec.
    if (ec != std::errc() || value > 65535) {
      return std::unexpected(vantrel::Error{fmt::format("listen tcp: address {}: invalid port", address)});
    }
    return static_cast<std::uint16_t>(value);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(nullptr, port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::unexpected(vantrel::Error{fmt::format("listen tcp: lookup tcp/{}: unknown port", port)});
  }
  // Owns the list, so it is freed on either return below.
  AddrInfoPtr owner(found);
  if (found->ai_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_port);
}

std::string displayAddress(const sockaddr* addr, std::uint16_t port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, port);
  }
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, port);
}

std::expected<Listener, vantrel::Error> bindAndListen(const sockaddr* addr, socklen_t length,
                                                      std::string display) {
  Listener listener;
  listener.Display = std::move(display);
  listener.Family = addr->sa_family;
  // Setting both flags at creation leaves no moment when another thread's fork and exec could
  // inherit the descriptor.
  listener.Fd = UniqueFd(::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // The caller passes errno by value, so formatting the message cannot overwrite it first.
  auto fail = [&](std::string_view step, int err) {
    return std::unexpected(SystemError(fmt::format("listen tcp {}: {}", listener.Display, step), err));
  };
  if (!listener.Fd) return fail("socket", errno);
  int on = 1;
  ::setsockopt(listener.Fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (addr->sa_family == AF_INET6) {
    // "[::]" takes IPv4 too, as an empty host does.
    int off = 0;
    ::setsockopt(listener.Fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  // SO_REUSEADDR and IPV6_V6ONLY act on the bind, so they have to be set before it.
  if (::bind(listener.Fd.get(), addr, length) != 0) return fail("bind", errno);
  if (::listen(listener.Fd.get(), SOMAXCONN) != 0) return fail("listen", errno);
  return listener;
}

// Where address would bind, in order of preference: an empty host is every
// local address, IPv6 with IPv4 mapped where the system has IPv6, else IPv4.
std::expected<std::vector<ListenAddress>, vantrel::Error> resolveListenAddress(std::string_view address) {
  auto split = SplitHostPort(address);
  if (!split) return std::unexpected(vantrel::Error{"listen tcp: " + split.error().Message});
  auto port = resolvePort(address, split->Port);
  if (!port) return std::unexpected(port.error());

  // Both candidates share the display text, such as ":8080", so the result reads the same
  // whichever family binds.
  if (split->Host.empty()) {
    std::string display = fmt::format(":{}", *port);
    ListenAddress any6{.Display = display};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&any6.Addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(*port);
    any6.Length = sizeof(sockaddr_in6);
    ListenAddress any4{.Display = display};
    auto* in4 = reinterpret_cast<sockaddr_in*>(&any4.Addr);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    in4->sin_port = htons(*port);
    any4.Length = sizeof(sockaddr_in);
    return std::vector<ListenAddress>{any6, any4};
  }

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(split->Host.c_str(), nullptr, &hints, &found); rc != 0 || !found) {
    return std::unexpected(vantrel::Error{
        fmt::format("listen tcp: lookup {}: {}", split->Host, rc != 0 ? ::gai_strerror(rc) : "no such host")});
  }
  AddrInfoPtr owner(found);
  // Like a dual-stack resolver for a listener: the first IPv4 address wins.
  const addrinfo* chosen = nullptr;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
    if (ai->ai_family == AF_INET6 && !chosen) chosen = ai;
  }
  if (!chosen) {
    return std::unexpected(vantrel::Error{fmt::format("listen tcp: lookup {}: no suitable address", split->Host)});
  }
  ListenAddress out;
  // Copied because the list is freed on return. The lookup was given no service, so the port is
  // filled in afterwards, in network order.
  std::memcpy(&out.Addr, chosen->ai_addr, chosen->ai_addrlen);
  out.Length = chosen->ai_addrlen;
  if (out.Addr.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&out.Addr)->sin6_port = htons(*port);
  } else {
    reinterpret_cast<sockaddr_in*>(&out.Addr)->sin_port = htons(*port);
  }
  out.Display = displayAddress(reinterpret_cast<sockaddr*>(&out.Addr), *port);
  return std::vector<ListenAddress>{out};
}

// Compares only family, port and address, the parts that decide where a socket listens; ports and
// addresses are both in network order, so no conversion is needed.
bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  const auto& x = reinterpret_cast<const sockaddr_in&>(a);
  const auto& y = reinterpret_cast<const sockaddr_in&>(b);
  return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
}

std::uint16_t portOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}

// Returns -1 when the option cannot be read. No value the callers test for is -1, so a failed read
// counts as a mismatch.
int intOption(int fd, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, name, &value, &length) != 0) return -1;
  return value;
}

}  // namespace

std::expected<Listener, vantrel::Error> OpenListener(std::string_view address) {
  auto candidates = resolveListenAddress(address);
  if (!candidates) return std::unexpected(candidates.error());
  // A placeholder: a successful resolve gives at least one candidate, so the loop always
  // overwrites it.
  std::expected<Listener, vantrel::Error> listener = std::unexpected(vantrel::Error{});
  for (const ListenAddress& candidate : *candidates) {
    listener = bindAndListen(reinterpret_cast<const sockaddr*>(&candidate.Addr), candidate.Length, candidate.Display);
    // Only a missing address family moves on to the next candidate.
    if (listener || (listener.error().Errno != EAFNOSUPPORT && listener.error().Errno != EADDRNOTAVAIL)) break;
  }
  return listener;
}

// Takes ownership of fd, and moves it into the Listener only once every check and flag change has
// succeeded. The port shown is the one really bound, read back from the socket.
std::expected<Listener, vantrel::Error> AdoptListener(UniqueFd fd) {
  const int raw = fd.get();
  const int domain = intOption(raw, SO_DOMAIN);
  // A closed descriptor or a plain file ends here too, since its options read as -1. The protocol
  // check turns away stream sockets that are not TCP.
  if ((domain != AF_INET && domain != AF_INET6) || intOption(raw, SO_TYPE) != SOCK_STREAM ||
      intOption(raw, SO_PROTOCOL) != IPPROTO_TCP) {
    return std::unexpected(vantrel::Error{fmt::format("descriptor {} is not a TCP stream socket", raw)});
  }
  if (intOption(raw, SO_ACCEPTCONN) != 1) {
    return std::unexpected(vantrel::Error{fmt::format("descriptor {} is a TCP socket that is not listening", raw)});
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(raw, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return std::unexpected(SystemError(fmt::format("descriptor {}: getsockname", raw), errno));
  }
  // The accept loop needs it non-blocking; a program started later must not inherit it.
  const int flags = ::fcntl(raw, F_GETFL);
  // The status flags are read first and O_NONBLOCK added, because F_SETFL replaces the whole set.
  if (flags < 0 || ::fcntl(raw, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(raw, F_SETFD, FD_CLOEXEC) != 0) {
    return std::unexpected(SystemError(fmt::format("descriptor {}: fcntl", raw), errno));
  }
  Listener listener;
  listener.Family = domain;
  listener.Display = displayAddress(reinterpret_cast<const sockaddr*>(&local), portOf(local));
  listener.Fd = std::move(fd);
  return listener;
}

// Asks the socket itself rather than comparing Display, so different spellings of one address
// match. An address that does not resolve counts as not bound.
bool BoundTo(const Listener& listener, std::string_view address) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(listener.Fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  auto candidates = resolveListenAddress(address);
  if (!candidates) return false;
  for (const ListenAddress& candidate : *candidates) {
    if (sameAddress(local, candidate.Addr)) return true;
  }
  return false;
}

// Splits at the last colon and strips the brackets of an IPv6 host. Host and port may each come
// back empty, and neither is checked for meaning here: ":80" gives an empty host and "80".
std::expected<HostPort, vantrel::Error> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(vantrel::Error{fmt::format("address {}: {}", address, why)});
  };
  std::size_t colon = address.rfind(':');
  // Also catches an empty address, so front() below has a character to read.
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t j = 0;
  std::size_t k = 0;
  if (address.front() == '[') {
    std::size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    // The port's colon must directly follow the bracket. "[::1]:80:90" has too many colons;
    // "[::1]80:90" has no port where one is due.
    if (end + 1 != colon) {
      return fail(address[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = address.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = address.substr(0, colon);
    // A bare IPv6 address is refused, since "::1:80" could be read as an address with or without a
    // port.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // j and k step past the one legitimate pair of brackets. In "[::1]:80" the closing one is at 4,
  // so j is 1 and k is 5; without brackets both stay 0 and the whole address is searched.
  if (address.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (address.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

}  // namespace vantrel::http
