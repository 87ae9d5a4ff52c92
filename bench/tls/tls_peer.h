#pragma once

// What the TLS benchmarks share: a client connection, plain or TLS, that
// sends GETs and reads whole answers, and a daemon started with a web
// configuration of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/c_ptr.h"
#include "lib/base/unique_fd.h"
#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/netns.h"

namespace vantrel::bench {

namespace vt = vantrel::testing;
using vantrel::UniqueFd;

// A client that is done says so before it goes.
inline void shutdownAndFree(SSL* ssl) {
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

// One client connection, plain or TLS.
class Conn {
 public:
  static std::optional<Conn> Open(std::uint16_t port, SSL_CTX* tls) {
    Conn c;
    c.fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(c.fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
    if (tls) {
      c.ssl.reset(SSL_new(tls));
      SSL_set_fd(c.ssl.get(), c.fd.get());
      if (SSL_connect(c.ssl.get()) != 1) return std::nullopt;
    }
    return c;
  }

  // One GET; true when a 200 answer was read whole.
  bool Get(const std::string& path, const std::string& auth) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n" + auth + "\r\n";
    if (!write(request)) return false;
    std::string in;
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!read()) return false;
    }
    std::string head = buffer.substr(0, end);
    auto at = head.find("Content-Length: ");
    std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    while (buffer.size() < end + 4 + length) {
      if (!read()) return false;
    }
    buffer.erase(0, end + 4 + length);
    return head.starts_with("HTTP/1.1 200");
  }

 private:
  bool write(const std::string& data) {
    if (ssl) return SSL_write(ssl.get(), data.data(), static_cast<int>(data.size())) > 0;
    return ::send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  bool read() {
    char chunk[16384];
    int n = ssl ? SSL_read(ssl.get(), chunk, sizeof chunk)
                : static_cast<int>(::recv(fd.get(), chunk, sizeof chunk, 0));
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  UniqueFd fd;
  CPtr<SSL, shutdownAndFree> ssl;  // declared after fd: freed first
  std::string buffer;
};

struct DaemonRun {
  std::unique_ptr<vt::Daemon> daemon;
  bool ok = false;
};

inline DaemonRun startDaemon(const std::string& binary, const std::string& dir, std::uint16_t port,
                      const std::string& web) {
  std::string name = std::to_string(port);
  std::string config = "port: " + name + "\nlog:\n  log_path: " + dir + "/vantrel" + name + ".log\n  level: warn\n";
  if (!web.empty()) {
    vt::WriteFile(dir + "/web" + name + ".yml", web);
    config += "web:\n  config_file: web" + name + ".yml\n";
  }
  vt::WriteFile(dir + "/vantrel" + name + ".yaml", config);
  DaemonRun run;
  run.daemon = std::make_unique<vt::Daemon>(
      std::vector<std::string>{binary, "--config", dir + "/vantrel" + name + ".yaml"});
  run.ok = vt::WaitForPort(port, 20000);
  if (!run.ok) std::fprintf(stderr, "daemon did not start: %s\n", run.daemon->Stderr().c_str());
  return run;
}

inline void stopDaemon(DaemonRun& run) {
  run.daemon->Signal(SIGTERM);
  run.daemon->Wait(std::chrono::seconds(5));
  run.daemon.reset();
}

}  // namespace vantrel::bench
