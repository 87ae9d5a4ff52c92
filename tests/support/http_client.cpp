/*
 * A small blocking HTTP/1.1 client for servers on the loopback address. HttpRequest sends one
 * request, reads until the connection ends, splits the text at the first blank line and gives the
 * part before it to ParseReplyHead. WaitForPort repeats the same connect step until a starting
 * server accepts. No state is kept between calls.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "lib/base/unique_fd.h"

namespace vantrel::testing {
namespace {

UniqueFd connectTo(std::uint16_t port) {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!fd) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  // Limits each recv to 30 seconds without data, not the whole reply. On expiry the read loop in
  // HttpRequest ends as it does at a close.
  timeval tv{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::optional<HttpReply> HttpRequest(std::uint16_t port, const std::string& method,
                                     const std::string& target,
                                     const std::vector<std::pair<std::string, std::string>>& headers) {
  UniqueFd fd = connectTo(port);
  if (!fd) return std::nullopt;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end the
  // test binary.
  if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return std::nullopt;
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  auto parsed = ParseReplyHead(std::string_view(raw).substr(0, headEnd));
  if (!parsed) return std::nullopt;
  HttpReply& reply = *parsed;
  reply.Body = raw.substr(headEnd + 4);
  if (auto it = reply.Headers.find("content-length"); it != reply.Headers.end()) {
    std::size_t len = std::stoul(it->second);
    // Only cuts, never pads: a body shorter than announced stays short, so a test can notice it. A
    // HEAD reply announces a length but carries no body.
    if (method != "HEAD" && reply.Body.size() > len) reply.Body.resize(len);
  }
  return parsed;
}

std::optional<HttpReply> ParseReplyHead(std::string_view head) {
  HttpReply reply;
  std::size_t lineEnd = head.find("\r\n");
  std::string_view status = head.substr(0, lineEnd);
  // "HTTP/1.1 200" is 12 characters: 8 of version, a space and 3 of status. The reason phrase is
  // not kept.
  if (status.size() < 12) return std::nullopt;
  reply.Version = std::string(status.substr(0, 8));
  reply.Status = std::stoi(std::string(status.substr(9, 3)));
  std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    // The last line has no CRLF, as the caller cut the head before the blank line.
    if (e == std::string_view::npos) e = head.size();
    std::string_view line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      // For a value of spaces only, find_first_not_of returns npos; min turns that into the full
      // length and the value becomes empty.
      value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
      // A repeated header keeps its last value.
      reply.Headers[lower(std::string(line.substr(0, colon)))] = std::string(value);
    }
    pos = e + 2;
  }
  return reply;
}

std::string BasicAuthorization(std::string_view user, std::string_view password) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in = std::string(user) + ":" + std::string(password), out = "Basic ";
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes: "a:b" gives "YTpi". Missing bytes
    // count as zero bits and show as '=', so "a:" gives "YTo=".
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

bool WaitForPort(std::uint16_t port, int timeoutMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The clock is checked before each attempt, so a timeout of zero returns false without trying.
  while (std::chrono::steady_clock::now() < until) {
    if (connectTo(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace vantrel::testing
