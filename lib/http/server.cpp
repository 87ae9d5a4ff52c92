// GCC 12 needs <utility> ahead of Asio's coroutine support.
#include <utility>

#include "lib/http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "lib/base/unique_fd.h"
#include "lib/http/worker_pool.h"

namespace vantrel::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Room for a full header block plus what a client pipelines behind it; the
// body streams through into the request's string.
constexpr std::size_t kReadBufferLimit = 2 * kMaxHeaderBytes;
// How much of an unwanted request we read after an error answer, so that
// closing does not reset the connection before the client reads the answer.
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr auto kLingerTime = 500ms;

std::string_view sv(beast::string_view text) { return {text.data(), text.size()}; }
beast::string_view bsv(std::string_view text) { return {text.data(), text.size()}; }

auto awaitable(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool hasPrefixNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && sameText(text.substr(0, prefix.size()), prefix);
}

struct Listener {
  UniqueFd fd;
  tcp protocol = tcp::v4();
  std::string display;  // as errors name it: "0.0.0.0:9115", "[::1]:80", ":9115"
};

struct AddrInfoFree {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

std::expected<std::uint16_t, vantrel::Error> resolvePort(std::string_view address,
                                                         const std::string& port) {
  if (port.empty()) return 0;
  if (port.find_first_not_of("0123456789") == std::string::npos) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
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
  listener.display = std::move(display);
  listener.protocol = addr->sa_family == AF_INET6 ? tcp::v6() : tcp::v4();
  listener.fd = UniqueFd(::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  auto fail = [&](std::string_view step, int err) {
    return std::unexpected(SystemError(fmt::format("listen tcp {}: {}", listener.display, step), err));
  };
  if (!listener.fd) return fail("socket", errno);
  int on = 1;
  ::setsockopt(listener.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (addr->sa_family == AF_INET6) {
    // "[::]" takes IPv4 too, as an empty host does.
    int off = 0;
    ::setsockopt(listener.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(listener.fd.get(), addr, length) != 0) return fail("bind", errno);
  if (::listen(listener.fd.get(), SOMAXCONN) != 0) return fail("listen", errno);
  return listener;
}

std::expected<Listener, vantrel::Error> openListener(std::string_view address) {
  auto split = SplitHostPort(address);
  if (!split) return std::unexpected(vantrel::Error{"listen tcp: " + split.error().Message});
  auto port = resolvePort(address, split->Port);
  if (!port) return std::unexpected(port.error());

  if (split->Host.empty()) {
    // Every local address: IPv6 with IPv4 mapped where the system has IPv6.
    std::string display = fmt::format(":{}", *port);
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(*port);
    auto listener = bindAndListen(reinterpret_cast<sockaddr*>(&any6), sizeof any6, display);
    if (listener || (listener.error().Errno != EAFNOSUPPORT && listener.error().Errno != EADDRNOTAVAIL)) {
      return listener;
    }
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = htons(*port);
    return bindAndListen(reinterpret_cast<sockaddr*>(&any4), sizeof any4, display);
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
  sockaddr_storage addr{};
  std::memcpy(&addr, chosen->ai_addr, chosen->ai_addrlen);
  if (addr.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(*port);
  } else {
    reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(*port);
  }
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  return bindAndListen(sa, chosen->ai_addrlen, displayAddress(sa, *port));
}

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text, n);
}

// A Content-Type for a handler that set none, from the first bytes of the body.
std::string_view sniffContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  std::size_t start = head.find_first_not_of("\t\n\x0c\r ");
  std::string_view text = start == std::string_view::npos ? std::string_view() : head.substr(start);
  static constexpr std::string_view kHtmlTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view tag : kHtmlTags) {
    if (hasPrefixNoCase(text, tag) && text.size() > tag.size() &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with(std::string_view("\0\0\1\0", 4))) return "image/x-icon";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (head.starts_with("\x1f\x8b\x08")) return "application/x-gzip";
  for (char ch : head) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// A handler's header that cannot break the response's framing.
bool safeHeader(std::string_view name, std::string_view value) {
  if (name.empty() || name.find_first_of(std::string_view(":\r\n\0 \t", 6)) != std::string_view::npos) {
    return false;
  }
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// One client connection. The serving thread owns it, except request and
// response, which the worker running the handler owns between dispatch and
// the hand-back.
struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)), wake(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer wake;  // the worker's hand-back; the linger deadline
  bool active = false;      // a request is being handled or answered: not idle
  bool handled = false;
  bool closeAfter = false;  // the handler failed: end the connection
  std::string peer;
  Request request;
  Response response;
};

}  // namespace

namespace detail {

struct ServerState : std::enable_shared_from_this<ServerState> {
  std::string address;
  Handler handler;
  std::function<void(std::string_view)> errorLog;
  WorkerPool pool;

  std::mutex mutex;
  std::condition_variable stopped;  // serving ended
  bool serving = false;
  std::atomic<bool> closing{false};

  // Serving thread only.
  std::optional<vantrel::Error> serveError;
  std::string display;
  tcp protocol = tcp::v4();
  std::unordered_set<Conn*> conns;

  // Last, so they go first: the io_context takes unfinished coroutine frames
  // with it, and those still touch the members above.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptBackoff{ioc};

  void logError(std::string_view message) {
    if (errorLog) {
      errorLog(message);
    } else {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    }
  }

  // Stops accepting and ends every connection that has no request in progress.
  void closeIdle() {
    beast::error_code ec;
    acceptor.close(ec);
    acceptBackoff.cancel();
    for (Conn* conn : conns) {
      if (!conn->active) conn->socket.close(ec);
    }
  }
};

}  // namespace detail

namespace {

using State = detail::ServerState;

// Keeps the connection in the state's set for as long as its coroutine lives,
// including when an abandoned frame is destroyed with the io_context.
class ConnEntry {
 public:
  ConnEntry(State* st, Conn* conn) : st(st), conn(conn) { st->conns.insert(conn); }
  ~ConnEntry() { st->conns.erase(conn); }
  ConnEntry(const ConnEntry&) = delete;
  ConnEntry& operator=(const ConnEntry&) = delete;

 private:
  State* st;
  Conn* conn;
};

void fillRequest(Request& request, bhttp::request<bhttp::string_body>&& message) {
  request.Method = std::string(message.method_string());
  request.Target = std::string(message.target());
  std::string_view target = request.Target;
  if (request.Method == "CONNECT" && !target.starts_with('/')) {
    target = {};  // an authority, no path
  } else if (!target.starts_with('/') && target != "*") {
    // Absolute form: the path starts after scheme and authority.
    std::size_t scheme = target.find("://");
    std::size_t slash = scheme == std::string_view::npos ? 0 : target.find_first_of("/?", scheme + 3);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  SplitTarget(target, request.Path, request.Query);
  if (request.Path.empty() && request.Method != "CONNECT") request.Path = "/";
  request.Headers.clear();
  for (const auto& field : message) {
    request.Headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
  }
  request.Body = std::move(message.body());
}

// The request target forms a server answers: origin form, absolute form,
// "*", and an authority for CONNECT.
bool validTarget(std::string_view method, std::string_view target) {
  if (target.starts_with('/')) return true;
  if (target == "*") return true;
  if (method == "CONNECT") return !target.empty();
  return hasPrefixNoCase(target, "http://") || hasPrefixNoCase(target, "https://");
}

bhttp::response<bhttp::string_body> buildResponse(Response& response, unsigned version, bool head,
                                                  bool& keepAlive) {
  bhttp::response<bhttp::string_body> out;
  out.version(version == 10 ? 10 : 11);
  out.result(static_cast<unsigned>(response.Status));
  bool hasDate = false;
  bool hasType = false;
  for (const Header& h : response.Headers) {
    if (!safeHeader(h.Name, h.Value)) continue;
    // Framing is the server's: the body is always sent whole, with its length.
    if (sameText(h.Name, "Content-Length") || sameText(h.Name, "Transfer-Encoding")) continue;
    if (sameText(h.Name, "Connection")) {
      if (sameText(h.Value, "close")) keepAlive = false;
      continue;
    }
    hasDate = hasDate || sameText(h.Name, "Date");
    hasType = hasType || sameText(h.Name, "Content-Type");
    out.insert(h.Name, h.Value);
  }
  if (!hasDate) out.set(bhttp::field::date, httpDate());
  int status = response.Status;
  bool bodyAllowed = !(status < 200 || status == 204 || status == 304);
  if (bodyAllowed) {
    if (!hasType && !response.Body.empty()) out.set(bhttp::field::content_type, bsv(sniffContentType(response.Body)));
    out.content_length(response.Body.size());
    // HEAD: the length a GET would have, and no body.
    if (!head) out.body() = std::move(response.Body);
  }
  out.keep_alive(keepAlive);
  return out;
}

// Writes an error answer of the server's own and ends the connection, reading
// what the client still sends for a moment so that it gets the answer rather
// than a reset.
asio::awaitable<void> answerAndClose(std::shared_ptr<Conn> conn, unsigned version, int status,
                                     std::string_view text) {
  Response response;
  Error(response, text, status);
  bool keepAlive = false;
  auto message = buildResponse(response, version == 10 ? 10 : 11, false, keepAlive);
  beast::error_code ec;
  co_await bhttp::async_write(conn->socket, message, awaitable(ec));
  if (ec) co_return;
  conn->socket.shutdown(tcp::socket::shutdown_send, ec);
  conn->wake.expires_after(kLingerTime);
  conn->wake.async_wait([conn](const beast::error_code& waited) {
    beast::error_code ignored;
    if (!waited) conn->socket.cancel(ignored);
  });
  std::array<char, 4096> scratch;
  std::size_t total = 0;
  while (total < kLingerBytes) {
    std::size_t n = co_await conn->socket.async_read_some(asio::buffer(scratch), awaitable(ec));
    if (ec) break;
    total += n;
  }
  conn->wake.cancel();
}

// The status the server answers a request it could not read with; 0 when it
// just closes (the client went away or sent nothing).
int readErrorStatus(const beast::error_code& ec, std::string_view& text) {
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return 0;
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return 0;
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    text = "431 Request Header Fields Too Large";
    return 431;
  }
  if (ec == bhttp::error::body_limit) {
    text = "413 Request Entity Too Large";
    return 413;
  }
  text = "400 Bad Request";
  return 400;
}

void runHandler(State& st, Conn& conn) {
  auto fail = [&](std::string_view what) {
    st.logError(fmt::format("http: panic serving {}: {}", conn.peer, what));
    conn.response = Response{};
    Error(conn.response, "Internal Server Error", 500);
    conn.closeAfter = true;
  };
  try {
    st.handler(conn.request, conn.response);
  } catch (const std::exception& e) {
    fail(e.what());
    return;
  } catch (...) {
    fail("unknown exception");
    return;
  }
  if (conn.response.Status < 100 || conn.response.Status > 999) {
    fail(fmt::format("invalid status code {}", conn.response.Status));
  }
}

asio::awaitable<void> serveConn(State* st, std::shared_ptr<Conn> conn) {
  ConnEntry entry(st, conn.get());
  beast::error_code ec;
  if (auto peer = conn->socket.remote_endpoint(ec); !ec) {
    conn->peer = fmt::format("{}:{}", peer.address().to_string(), peer.port());
  }
  beast::flat_buffer buffer(kReadBufferLimit);
  while (!st->closing) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    co_await bhttp::async_read_header(conn->socket, buffer, parser, awaitable(ec));
    if (!ec && !parser.is_done()) {
      const auto& header = parser.get();
      if (header.version() >= 11 && sameText(sv(header[bhttp::field::expect]), "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(conn->socket, asio::buffer(kContinue.data(), kContinue.size()), awaitable(ec));
        if (ec) break;
      }
      co_await bhttp::async_read(conn->socket, buffer, parser, awaitable(ec));
    }
    if (ec) {
      std::string_view text;
      if (int status = readErrorStatus(ec, text)) {
        unsigned version = parser.is_header_done() ? parser.get().version() : 11;
        co_await answerAndClose(conn, version, status, text);
      }
      break;
    }
    // Shut down between reading and here: the request is dropped unanswered,
    // as the connection was idle when the shutdown began.
    if (st->closing) break;
    auto message = parser.release();
    unsigned version = message.version();
    if (version >= 20) {
      co_await answerAndClose(conn, 11, 505, "505 HTTP Version Not Supported");
      break;
    }
    if (!validTarget(sv(message.method_string()), sv(message.target()))) {
      co_await answerAndClose(conn, version, 400, "400 Bad Request: invalid request target");
      break;
    }
    bool keepAlive = message.keep_alive();
    bool head = message.method() == bhttp::verb::head;
    conn->active = true;
    conn->handled = false;
    conn->response = Response{};
    fillRequest(conn->request, std::move(message));

    auto submitted = st->pool.Submit([state = st->shared_from_this(), conn]() mutable {
      runHandler(*state, *conn);
      // The reference moves into the hand-back, so the worker keeps none.
      auto& ioc = state->ioc;
      asio::post(ioc, [conn = std::move(conn)] {
        conn->handled = true;
        conn->wake.cancel();
      });
    });
    if (!submitted) {
      st->logError(fmt::format("http: cannot serve {} from {}: {}", conn->request.Target, conn->peer,
                               submitted.error().Message));
      Error(conn->response, "Internal Server Error", 500);
    } else {
      conn->wake.expires_at(asio::steady_timer::time_point::max());
      while (!conn->handled) co_await conn->wake.async_wait(awaitable(ec));
    }

    if (conn->closeAfter || st->closing) keepAlive = false;
    auto out = buildResponse(conn->response, version, head, keepAlive);
    co_await bhttp::async_write(conn->socket, out, awaitable(ec));
    conn->active = false;
    conn->request = Request{};
    conn->response = Response{};
    if (ec || !keepAlive) break;
    // An idle connection keeps no more than it needs for the next request.
    if (buffer.size() == 0) buffer.shrink_to_fit();
  }
  conn->socket.shutdown(tcp::socket::shutdown_both, ec);
  conn->socket.close(ec);
}

bool temporaryAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

asio::awaitable<void> acceptLoop(State* st) {
  beast::error_code ec;
  auto delay = 0ms;
  for (;;) {
    co_await st->acceptor.async_wait(tcp::acceptor::wait_read, awaitable(ec));
    if (ec || st->closing) break;
    UniqueFd fd(::accept4(st->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO ||
          err == EPERM) {
        continue;
      }
      if (temporaryAcceptError(err)) {
        // Out of descriptors or memory: the connections we serve free some
        // when they end, so wait and try again.
        delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
        st->logError(fmt::format("http: Accept error: {}; retrying in {}ms", ErrnoText(err), delay.count()));
        st->acceptBackoff.expires_after(delay);
        co_await st->acceptBackoff.async_wait(awaitable(ec));
        if (st->closing) break;
        continue;
      }
      st->serveError = SystemError(fmt::format("accept tcp {}", st->display), err);
      st->ioc.stop();
      break;
    }
    delay = 0ms;
    tcp::socket socket(st->ioc);
    socket.assign(st->protocol, fd.get(), ec);
    if (ec) continue;
    fd.release();
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(st->ioc, serveConn(st, std::make_shared<Conn>(std::move(socket))), asio::detached);
  }
}

}  // namespace

std::expected<HostPort, vantrel::Error> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(vantrel::Error{fmt::format("address {}: {}", address, why)});
  };
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t j = 0;
  std::size_t k = 0;
  if (address.front() == '[') {
    std::size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      return fail(address[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = address.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (address.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (address.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

Server::Server(std::string address, Handler handler) : state(std::make_shared<detail::ServerState>()) {
  state->address = std::move(address);
  state->handler = std::move(handler);
}

Server::~Server() {
  {
    std::lock_guard lock(state->mutex);
    state->closing = true;
    // Only reached while serving when the owner skipped Shutdown.
    if (state->serving) state->ioc.stop();
  }
  state->pool.Close();
}

void Server::SetErrorLog(std::function<void(std::string_view)> log) { state->errorLog = std::move(log); }

std::expected<void, vantrel::Error> Server::ListenAndServe(std::function<void(std::uint16_t)> onListening) {
  // Held while serving, so the state outlives a Server destroyed meanwhile.
  std::shared_ptr<State> st = state;
  {
    std::lock_guard lock(st->mutex);
    if (st->closing) return std::unexpected(kErrServerClosed);
    if (st->serving) return std::unexpected(vantrel::Error{"http: Server already serving"});
    st->serving = true;
  }
  auto finish = [&] {
    beast::error_code ignored;
    st->acceptor.close(ignored);
    std::lock_guard lock(st->mutex);
    st->serving = false;
    st->stopped.notify_all();
  };

  auto listener = openListener(st->address);
  if (!listener) {
    finish();
    return std::unexpected(listener.error());
  }
  beast::error_code ec;
  st->acceptor.assign(listener->protocol, listener->fd.get(), ec);
  if (ec) {
    finish();
    return std::unexpected(vantrel::Error{fmt::format("listen tcp {}: {}", listener->display, ec.message())});
  }
  listener->fd.release();
  st->protocol = listener->protocol;
  st->display = listener->display;
  std::uint16_t port = st->acceptor.local_endpoint(ec).port();
  if (st->closing) {
    finish();
    return std::unexpected(kErrServerClosed);
  }
  if (onListening) onListening(port);

  asio::co_spawn(st->ioc, acceptLoop(st.get()), asio::detached);
  for (;;) {
    try {
      st->ioc.run();
      break;
    } catch (...) {
      // Nothing on the serving thread should throw; if something did, keep serving.
    }
  }
  std::optional<vantrel::Error> failure = std::move(st->serveError);
  finish();
  if (failure) return std::unexpected(*failure);
  return std::unexpected(kErrServerClosed);
}

std::expected<void, vantrel::Error> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<State> st = state;
  std::unique_lock lock(st->mutex);
  st->closing = true;
  if (!st->serving) return {};
  asio::post(st->ioc, [raw = st.get()] { raw->closeIdle(); });
  // Serving ends by itself once no connection is left.
  if (st->stopped.wait_until(lock, deadline, [&] { return !st->serving; })) return {};
  st->ioc.stop();
  return std::unexpected(kErrDeadlineExceeded);
}

}  // namespace vantrel::http
