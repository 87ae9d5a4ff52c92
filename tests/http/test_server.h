#pragma once

// A Server on a thread of its own and a raw TCP client, for the server's tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/unique_fd.h"
#include "lib/http/server.h"

namespace vantrel::http {

using namespace std::chrono_literals;

// Runs a Server on 127.0.0.1, port 0, on a thread of its own.
class TestServer {
 public:
  explicit TestServer(Handler handler, std::string address = "127.0.0.1:0", ServerOptions options = {})
      : server(std::make_unique<Server>(std::move(address), std::move(handler), options)) {
    server->SetErrorLog([this](std::string_view line) {
      std::lock_guard lock(logMutex);
      log.emplace_back(line);
    });
    std::promise<std::uint16_t> bound;
    auto boundFuture = bound.get_future();
    thread = std::thread([this, &bound] {
      served.set_value(server->ListenAndServe([&bound](std::uint16_t p) { bound.set_value(p); }));
    });
    servedFuture = served.get_future();
    if (boundFuture.wait_for(30s) == std::future_status::ready) {
      port = boundFuture.get();
    } else {
      ADD_FAILURE() << "server did not start listening";
    }
  }
  ~TestServer() {
    if (thread.joinable()) {
      (void)server->Shutdown(std::chrono::steady_clock::now() + 10s);
      thread.join();
    }
  }

  // Shuts down and returns what ListenAndServe returned.
  std::expected<void, vantrel::Error> Stop(std::chrono::steady_clock::time_point deadline,
                                           std::expected<void, vantrel::Error>* shutdown = nullptr) {
    auto result = server->Shutdown(deadline);
    if (shutdown) *shutdown = result;
    thread.join();
    return servedFuture.get();
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(logMutex);
    return log;
  }

  std::unique_ptr<Server> server;
  std::uint16_t port = 0;

 private:
  std::promise<std::expected<void, vantrel::Error>> served;
  std::future<std::expected<void, vantrel::Error>> servedFuture;
  std::thread thread;
  std::mutex logMutex;
  std::vector<std::string> log;
};

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A plain TCP client, to send what a library client never would.
class RawClient {
 public:
  // receiveBuffer, when set, shrinks the socket's receive buffer before it
  // connects, so that a client that does not read stops the server's writes soon.
  explicit RawClient(std::uint16_t port, int receiveBuffer = 0) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (receiveBuffer > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One response; the body by Content-Length (none for HEAD).
  std::optional<RawResponse> Read(bool head = false) {
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawResponse r;
    std::string head_block = pending.substr(0, end);
    pending.erase(0, end + 4);
    std::size_t lineEnd = head_block.find("\r\n");
    std::string statusLine = head_block.substr(0, lineEnd);
    if (statusLine.size() < 12) return std::nullopt;
    r.status = std::stoi(statusLine.substr(9, 3));
    std::size_t pos = lineEnd == std::string::npos ? head_block.size() : lineEnd + 2;
    while (pos < head_block.size()) {
      std::size_t next = head_block.find("\r\n", pos);
      if (next == std::string::npos) next = head_block.size();
      std::string line = head_block.substr(pos, next - pos);
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers[name] = v == std::string::npos ? "" : line.substr(v);
      pos = next + 2;
    }
    std::size_t length = r.headers.contains("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    if (head || r.status == 100) length = 0;
    while (pending.size() < length) {
      if (!fill()) return std::nullopt;
    }
    r.body = pending.substr(0, length);
    pending.erase(0, length);
    return r;
  }

  // True when the server closed the connection (after what was pending).
  bool PeerClosed() {
    while (fill()) {
    }
    return eof;
  }

  // Bytes received so far and not yet taken by Read.
  std::size_t Pending() const { return pending.size(); }
  void Discard() { pending.clear(); }

  bool connected = false;

 private:
  bool fill() {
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

  UniqueFd fd;
  std::string pending;
  bool eof = false;
};

}  // namespace vantrel::http
