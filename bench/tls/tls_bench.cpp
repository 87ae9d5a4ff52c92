// The cost of TLS and basic authentication against plain HTTP, in one run,
// with the real daemon in a private network namespace:
//   - new connections per second, each with one /healthz request: plain TCP
//     against a full TLS handshake (no session resumption), ECDSA P-256;
//   - /metrics requests per second over one kept-alive connection: plain,
//     TLS, and TLS with basic authentication (bcrypt cost 10, remembered
//     after the first request);
//   - the daemon's resident memory per idle connection, plain and TLS.
// Usage: tls_bench [seconds per figure] [daemon binary]; run as root, best
// through run.sh (unshare -n).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/tls/tls_peer.h"
#include "lib/base/c_ptr.h"
#include "lib/base/unique_fd.h"
#include "tests/support/bcrypt.h"
#include "tests/support/daemon.h"
#include "tests/support/http_client.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/pki.h"

namespace {

namespace vt = vantrel::testing;
using Clock = std::chrono::steady_clock;
using vantrel::CPtr;
using vantrel::UniqueFd;
using vantrel::bench::Conn;
using vantrel::bench::DaemonRun;
using vantrel::bench::startDaemon;
using vantrel::bench::stopDaemon;

// Three daemons side by side, so the figures are taken in turns: on a busy
// machine a slow moment then hurts all of them alike.
constexpr std::uint16_t kPlainPort = 9115;
constexpr std::uint16_t kTlsPort = 9116;
constexpr std::uint16_t kAuthPort = 9117;
constexpr int kRounds = 3;

struct Rate {
  double perSecond = 0;
  int failures = 0;
};

template <typename F>
Rate measure(double seconds, F&& once) {
  Rate r;
  long done = 0;
  auto start = Clock::now();
  auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < until) {
    if (once()) {
      ++done;
    } else {
      ++r.failures;
    }
  }
  r.perSecond = done / std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

Rate newConnections(double seconds, std::uint16_t port, SSL_CTX* tls) {
  return measure(seconds, [&] {
    auto c = Conn::Open(port, tls);
    return c && c->Get("/healthz", "");
  });
}

Rate keptAlive(double seconds, std::uint16_t port, SSL_CTX* tls, const std::string& auth) {
  auto c = Conn::Open(port, tls);
  if (!c) return Rate{0, 1};
  c->Get("/metrics", auth);  // the first one pays for bcrypt
  return measure(seconds, [&] { return c->Get("/metrics", auth); });
}

// Resident memory of a process in KiB.
long rssKiB(pid_t pid) {
  std::string status = vt::ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

constexpr int kIdleConnections = 500;

// KiB of daemon memory per idle connection (handshake done, one request answered).
double idleCost(pid_t pid, std::uint16_t port, SSL_CTX* tls) {
  long before = rssKiB(pid);
  std::vector<Conn> held;
  for (int i = 0; i < kIdleConnections; ++i) {
    auto c = Conn::Open(port, tls);
    if (!c || !c->Get("/healthz", "")) break;
    held.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long after = rssKiB(pid);
  return held.empty() ? 0 : static_cast<double>(after - before) / static_cast<double>(held.size());
}

void print(const char* what, const Rate& plain, const Rate& other, const char* otherName) {
  std::printf("%-44s plain %9.0f/s   %s %9.0f/s   (%.2fx)%s\n", what, plain.perSecond, otherName,
              other.perSecond, plain.perSecond > 0 ? other.perSecond / plain.perSecond : 0.0,
              plain.failures + other.failures ? fmt::format("  failures {}", plain.failures + other.failures).c_str()
                                              : "");
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  std::string binary = argc > 2 ? argv[2] : vt::DaemonBinary();
  std::string why;
  if (!vt::EnterPrivateNetns(&why)) {
    std::fprintf(stderr, "cannot enter a private network namespace: %s\n", why.c_str());
    return 1;
  }
  vt::Shell("ipset create bench hash:ip >/dev/null 2>&1; ipset add bench 10.0.0.1 >/dev/null 2>&1");
  const vt::TempDir tmp;
  const std::string& dir = tmp.Path();
  const vt::TestPki& pki = vt::SharedPki();
  std::filesystem::copy_file(pki.ServerCert, dir + "/tls.crt");
  std::filesystem::copy_file(pki.ServerKey, dir + "/tls.key");
  const std::string hash = vt::BcryptHash("secret", 10);
  const std::string tlsWeb = "tls_server_config:\n  cert_file: tls.crt\n  key_file: tls.key\n";
  const std::string authHeader = "Authorization: Basic c2NyYXBlcjpzZWNyZXQ=\r\n";  // scraper:secret

  const CPtr<SSL_CTX, SSL_CTX_free> clientContext(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* client = clientContext.get();
  SSL_CTX_load_verify_locations(client, pki.CaCert.c_str(), nullptr);
  SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_OFF);  // every handshake a full one

  std::printf("%.1f s per figure, best of %d turns; loopback, one client, ECDSA P-256, TLS 1.3\n", seconds,
              kRounds);
  auto plain = startDaemon(binary, dir, kPlainPort, "");
  auto tls = startDaemon(binary, dir, kTlsPort, tlsWeb);
  auto auth = startDaemon(binary, dir, kAuthPort, tlsWeb + "basic_auth_users:\n  scraper: " + hash + "\n");
  if (!plain.ok || !tls.ok || !auth.ok) return 1;
  auto best = [](Rate& into, Rate r) {
    if (r.perSecond > into.perSecond) into.perSecond = r.perSecond;
    into.failures += r.failures;
  };
  Rate plainNew, plainKept, tlsNew, tlsKept, authKept;
  for (int round = 0; round < kRounds; ++round) {
    best(plainNew, newConnections(seconds, kPlainPort, nullptr));
    best(tlsNew, newConnections(seconds, kTlsPort, client));
    best(plainKept, keptAlive(seconds, kPlainPort, nullptr, ""));
    best(tlsKept, keptAlive(seconds, kTlsPort, client, ""));
    best(authKept, keptAlive(seconds, kAuthPort, client, authHeader));
  }
  double plainIdle = idleCost(plain.daemon->Pid(), kPlainPort, nullptr);
  double tlsIdle = idleCost(tls.daemon->Pid(), kTlsPort, client);
  stopDaemon(plain);
  stopDaemon(tls);
  stopDaemon(auth);
  print("new connection + GET /healthz", plainNew, tlsNew, "TLS (full handshake)");
  print("GET /metrics, one kept-alive connection", plainKept, tlsKept, "TLS");
  print("GET /metrics, kept-alive, basic auth (cached)", plainKept, authKept, "TLS+auth");
  std::printf("%-44s plain %7.1f KiB   TLS %7.1f KiB   (%d connections)\n", "daemon memory per idle connection",
              plainIdle, tlsIdle, kIdleConnections);
  vt::Shell("ipset destroy bench >/dev/null 2>&1");
  return 0;
}
