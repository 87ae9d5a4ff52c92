// A kept-alive scrape while many clients make TLS handshakes, for two daemon
// builds side by side in one run (before and after a change), in a private
// network namespace. Both serve the same web configuration: TLS (ECDSA
// P-256) and basic authentication (bcrypt cost 10, remembered after the
// first request).
//   - while 50 clients each loop over a fresh connection, a full handshake
//     (no session resumption) and one GET /healthz, one client scrapes
//     /metrics over one kept-alive TLS connection: its p50 and p99 latency,
//     and how many scrapes it made;
//   - the same kept-alive scrape alone: scrapes per second, best turn.
// With NODE_EXPORTER naming a node_exporter binary, it runs beside them as
// the reference, given the same web configuration file.
// Turns rotate which daemon goes first, so a busy moment of the shared
// machine hurts all alike.
// Usage: handshake_bench <before binary> [seconds per turn] [after binary];
// run as root, best through handshake.sh (unshare -n).

#include <crypt.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/tls/tls_peer.h"
#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/bcrypt.h"
#include "tests/support/pki.h"

namespace {

namespace vt = vantrel::testing;
using namespace vantrel::bench;
using vantrel::CPtr;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kBeforePort = 9116;
constexpr std::uint16_t kAfterPort = 9117;
constexpr std::uint16_t kReferencePort = 9118;
constexpr int kTurns = 5;
constexpr int kHandshakers = 50;
const std::string kAuth = "Authorization: Basic c2NyYXBlcjpzZWNyZXQ=\r\n";  // scraper:secret

struct Figures {
  std::vector<double> latenciesMs;  // kept-alive scrapes during the handshakes
  long scrapes = 0;
  long handshakes = 0;
  double stormSeconds = 0;
  double aloneBest = 0;  // scrapes per second, best turn
  int failures = 0;
};

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void underHandshakes(std::uint16_t port, SSL_CTX* tls, double seconds, Figures& f) {
  auto scraper = Conn::Open(port, tls);
  if (!scraper || !scraper->Get("/metrics", kAuth)) {  // the first one pays for bcrypt
    ++f.failures;
    return;
  }
  std::atomic<bool> stop = false;
  std::atomic<long> handshakes = 0, failures = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < kHandshakers; ++i) {
    clients.emplace_back([&] {
      while (!stop) {
        auto c = Conn::Open(port, tls);
        if (c && c->Get("/healthz", kAuth)) {
          ++handshakes;
        } else if (!stop) {
          ++failures;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the storm is under way
  auto start = Clock::now();
  auto until = after(seconds);
  long before = handshakes;
  while (Clock::now() < until) {
    auto t0 = Clock::now();
    if (!scraper->Get("/metrics", kAuth)) {
      ++f.failures;
      scraper = Conn::Open(port, tls);
      if (!scraper) break;
      continue;
    }
    f.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ++f.scrapes;
  }
  f.stormSeconds += std::chrono::duration<double>(Clock::now() - start).count();
  f.handshakes += handshakes - before;
  stop = true;
  for (auto& t : clients) t.join();
  f.failures += static_cast<int>(failures);
}

void alone(std::uint16_t port, SSL_CTX* tls, double seconds, Figures& f) {
  auto scraper = Conn::Open(port, tls);
  if (!scraper || !scraper->Get("/metrics", kAuth)) {
    ++f.failures;
    return;
  }
  auto start = Clock::now();
  auto until = after(seconds);
  long scrapes = 0;
  while (Clock::now() < until) {
    if (scraper->Get("/metrics", kAuth)) {
      ++scrapes;
    } else {
      ++f.failures;
    }
  }
  f.aloneBest = std::max(f.aloneBest, scrapes / std::chrono::duration<double>(Clock::now() - start).count());
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void print(const char* name, const Figures& f) {
  std::printf("%-7s %9.2f %9.2f %9ld %13.0f %15.0f %9d\n", name, percentile(f.latenciesMs, 0.50),
              percentile(f.latenciesMs, 0.99), f.scrapes, f.stormSeconds > 0 ? f.handshakes / f.stormSeconds : 0.0,
              f.aloneBest, f.failures);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: handshake_bench <before binary> [seconds per turn] [after binary]\n");
    return 2;
  }
  std::string beforeBinary = argv[1];
  double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  std::string afterBinary = argc > 3 ? argv[3] : vt::DaemonBinary();
  std::string why;
  if (!vt::EnterPrivateNetns(&why)) {
    std::fprintf(stderr, "cannot enter a private network namespace: %s\n", why.c_str());
    return 1;
  }
  vt::Shell("ipset create bench hash:ip >/dev/null 2>&1; ipset add bench 10.0.0.1 >/dev/null 2>&1");
  const vt::TempDir tmp;
  const std::string dir = tmp.Path();
  const vt::TestPki& pki = vt::SharedPki();
  std::filesystem::copy_file(pki.ServerCert, dir + "/tls.crt");
  std::filesystem::copy_file(pki.ServerKey, dir + "/tls.key");
  const std::string hash = vt::BcryptHash("secret", 10);
  const std::string web =
      "tls_server_config:\n  cert_file: tls.crt\n  key_file: tls.key\nbasic_auth_users:\n  scraper: " + hash + "\n";

  const CPtr<SSL_CTX, SSL_CTX_free> clientContext(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* client = clientContext.get();
  SSL_CTX_load_verify_locations(client, pki.CaCert.c_str(), nullptr);
  SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_OFF);  // every handshake a full one

  struct Contestant {
    const char* name;
    std::uint16_t port;
    DaemonRun run;
    Figures figures;
  };
  std::vector<Contestant> all;
  all.push_back({"before", kBeforePort, startDaemon(beforeBinary, dir, kBeforePort, web), {}});
  all.push_back({"after", kAfterPort, startDaemon(afterBinary, dir, kAfterPort, web), {}});
  if (const char* reference = std::getenv("NODE_EXPORTER"); reference && *reference) {
    // Its own flags, the same web configuration (paths in it are relative to
    // the file, as for vantrel).
    const std::string name = std::to_string(kReferencePort);
    vt::WriteFile(dir + "/web" + name + ".yml", web);
    DaemonRun run;
    run.daemon = std::make_unique<vt::Daemon>(std::vector<std::string>{
        reference, "--web.listen-address=127.0.0.1:" + name, "--web.config.file=" + dir + "/web" + name + ".yml"});
    run.ok = vt::WaitForPort(kReferencePort, 20000);
    if (!run.ok) std::fprintf(stderr, "node_exporter did not start: %s\n", run.daemon->Stderr().c_str());
    all.push_back({"node_ex", kReferencePort, std::move(run), {}});
  }
  for (const Contestant& c : all) {
    if (!c.run.ok) return 1;
  }
  // Which daemon goes first rotates each turn: a figure taken right after
  // another daemon's storm differs from one taken after a quiet moment.
  for (int turn = 0; turn < kTurns; ++turn) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      Contestant& c = all[(i + static_cast<std::size_t>(turn)) % all.size()];
      underHandshakes(c.port, client, seconds, c.figures);
    }
    for (std::size_t i = all.size(); i-- > 0;) {
      Contestant& c = all[(i + static_cast<std::size_t>(turn)) % all.size()];
      alone(c.port, client, seconds, c.figures);
    }
  }
  for (Contestant& c : all) stopDaemon(c.run);
  std::printf("%.1f s per turn, %d turns each, rotating; %d handshaking clients; %u cores\n", seconds, kTurns,
              kHandshakers, std::thread::hardware_concurrency());
  std::printf("        kept-alive /metrics during handshakes       handshakes/s  alone: /metrics/s  failures\n");
  std::printf("%-7s %9s %9s %9s\n", "", "p50 ms", "p99 ms", "scrapes");
  for (const Contestant& c : all) print(c.name, c.figures);
  vt::Shell("ipset destroy bench >/dev/null 2>&1");
  std::filesystem::remove_all(dir);
  return 0;
}
