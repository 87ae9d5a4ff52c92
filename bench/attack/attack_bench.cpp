// What a client can make a daemon hold, for vantrel before and after a
// change and node_exporter as the reference, side by side in one run, in a
// private network namespace; once over plain HTTP and once with TLS and
// basic authentication (the same web configuration file for all). Two
// attacks, each from 127.0.0.2 with 1,024 connections (vantrel's default
// budget), while a legitimate client on 127.0.0.1 opens a fresh connection
// and scrapes /metrics every 100 ms:
//   bodies   each connection sends a request with a 1 MiB body, whole, to
//            the metrics path, without credentials, then stalls;
//   unread   each connection asks for a large answer (vantrel: the status
//            page of 5,000 sets; node_exporter: its metrics) with
//            credentials and never reads.
// Figures: resident memory at idle and its peak above idle during the
// attack, the legitimate scrapes' p50 and p99 latency, and how many of
// them failed.
// Usage: attack_bench <before binary> [seconds per attack] [after binary];
// run as root through run.sh, which also finds node_exporter.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/base/c_ptr.h"
#include "lib/base/unique_fd.h"
#include "tests/support/bcrypt.h"
#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/netns.h"
#include "tests/support/pki.h"

namespace {

namespace vt = vantrel::testing;
using vantrel::CPtr;
using vantrel::UniqueFd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kAttackers = 1024;
constexpr int kSets = 5000;
const std::string kAuth = "Authorization: Basic c2NyYXBlcjpzZWNyZXQ=\r\n";  // scraper:secret

long residentKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// One client connection, plain or TLS, from a given loopback address.
struct Conn {
  UniqueFd fd;
  CPtr<SSL, SSL_free> ssl;  // after fd: freed first

  static std::optional<Conn> Open(std::uint16_t port, SSL_CTX* tls, const char* source, int receiveBuffer = 0) {
    Conn c;
    c.fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!c.fd) return std::nullopt;
    if (receiveBuffer > 0) ::setsockopt(c.fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    int one = 1;
    ::setsockopt(c.fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval bound{10, 0};
    ::setsockopt(c.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(c.fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    if (::bind(c.fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return std::nullopt;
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

  bool Write(std::string_view data) {
    while (!data.empty()) {
      int n = ssl ? SSL_write(ssl.get(), data.data(), static_cast<int>(data.size()))
                  : static_cast<int>(::send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One answer, read whole: its status, 0 when it did not come whole.
  int ReadAnswer() {
    std::string in;
    char chunk[65536];
    std::size_t end = std::string::npos, length = 0;
    for (;;) {
      if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
        auto at = in.find("Content-Length: ");
        if (at == std::string::npos || at > end) return 0;
        length = std::stoul(in.substr(at + 16));
      }
      if (end != std::string::npos && in.size() >= end + 4 + length) return std::atoi(in.c_str() + 9);
      int n = ssl ? SSL_read(ssl.get(), chunk, sizeof chunk) : static_cast<int>(::recv(fd.get(), chunk, sizeof chunk, 0));
      if (n <= 0) return 0;
      in.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

struct Contestant {
  std::string name;
  std::uint16_t port;
  std::unique_ptr<vt::Daemon> daemon;
  std::string largePath;  // the large answer of the unread attack
};

struct Figures {
  long idleKiB = 0, peakKiB = 0;
  std::vector<double> latenciesMs;
  int failed = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

Figures attack(const Contestant& c, SSL_CTX* tls, bool auth, bool bodies, double seconds) {
  Figures f;
  const std::string credentials = auth ? kAuth : "";
  // Warm: the legitimate client's password is remembered, the page built once.
  if (auto w = Conn::Open(c.port, tls, "127.0.0.1")) {
    w->Write("GET /metrics HTTP/1.1\r\nHost: b\r\n" + credentials + "\r\n");
    w->ReadAnswer();
  }
  if (auto w = Conn::Open(c.port, tls, "127.0.0.1")) {
    w->Write("GET " + c.largePath + " HTTP/1.1\r\nHost: b\r\n" + credentials + "\r\n");
    w->ReadAnswer();
  }
  std::this_thread::sleep_for(1500ms);
  f.idleKiB = residentKiB(c.daemon->Pid());

  std::atomic<bool> stop = false;
  std::atomic<long> peak = 0;
  std::thread sampler([&] {
    while (!stop) {
      peak = std::max(peak.load(), residentKiB(c.daemon->Pid()));
      std::this_thread::sleep_for(50ms);
    }
  });
  const std::string body(1 << 20, 'b');
  const std::string request = bodies ? "POST /metrics HTTP/1.1\r\nHost: b\r\nContent-Length: 1048576\r\n\r\n" + body
                                     : "GET " + c.largePath + " HTTP/1.1\r\nHost: b\r\n" + credentials + "\r\n";
  std::mutex held;
  std::vector<Conn> attackers;
  std::vector<std::thread> openers;
  for (int t = 0; t < 8; ++t) {
    openers.emplace_back([&] {
      for (int i = 0; i < kAttackers / 8 && !stop; ++i) {
        auto a = Conn::Open(c.port, tls, "127.0.0.2", bodies ? 0 : 4096);
        if (!a) continue;
        a->Write(request);  // a refused body is cut short; the connection is kept as it is
        std::lock_guard lock(held);
        attackers.push_back(std::move(*a));
      }
    });
  }
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < until) {
    const auto t0 = Clock::now();
    auto legit = Conn::Open(c.port, tls, "127.0.0.1");
    int status = legit && legit->Write("GET /metrics HTTP/1.1\r\nHost: b\r\n" + credentials + "\r\n")
                     ? legit->ReadAnswer()
                     : 0;
    if (status == 200) {
      f.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    } else {
      ++f.failed;
    }
    std::this_thread::sleep_until(t0 + 100ms);
  }
  stop = true;
  for (auto& t : openers) t.join();
  sampler.join();
  f.peakKiB = peak - f.idleKiB;
  attackers.clear();
  std::this_thread::sleep_for(2s);  // the daemon lets go of them before the next attack
  return f;
}

void startReference(std::vector<Contestant>& all, const std::string& dir, std::uint16_t port, const std::string& web) {
  const char* reference = std::getenv("NODE_EXPORTER");
  if (!reference || !*reference) return;
  std::vector<std::string> args{reference, fmt::format("--web.listen-address=127.0.0.1:{}", port)};
  if (!web.empty()) {
    vt::WriteFile(fmt::format("{}/web{}.yml", dir, port), web);
    args.push_back(fmt::format("--web.config.file={}/web{}.yml", dir, port));
  }
  auto d = std::make_unique<vt::Daemon>(args);
  if (!vt::WaitForPort(port, 20000)) {
    std::fprintf(stderr, "node_exporter did not start: %s\n", d->Stderr().c_str());
    return;
  }
  all.push_back({"node_ex", port, std::move(d), "/metrics"});
}

std::unique_ptr<vt::Daemon> startVantrel(const std::string& binary, const std::string& dir, std::uint16_t port,
                                         const std::string& web) {
  std::string config = fmt::format("port: {}\nlog:\n  log_path: {}/v{}.log\n  level: warn\nweb:\n  status_page: true\n",
                                    port, dir, port);
  if (!web.empty()) {
    vt::WriteFile(fmt::format("{}/web{}.yml", dir, port), web);
    config += fmt::format("  config_file: web{}.yml\n", port);
  }
  vt::WriteFile(fmt::format("{}/v{}.yaml", dir, port), config);
  auto d = std::make_unique<vt::Daemon>(
      std::vector<std::string>{binary, "--config", fmt::format("{}/v{}.yaml", dir, port)});
  if (!vt::WaitForPort(port, 20000)) {
    std::fprintf(stderr, "vantrel did not start: %s\n", d->Stderr().c_str());
    return nullptr;
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: attack_bench <before binary> [seconds per attack] [after binary]\n");
    return 2;
  }
  // OpenSSL writes with write(): a daemon that closes a refused connection
  // must not end the benchmark.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string beforeBinary = argv[1];
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
  const std::string afterBinary = argc > 3 ? argv[3] : vt::DaemonBinary();
  std::string why;
  if (!vt::EnterPrivateNetns(&why)) {
    std::fprintf(stderr, "cannot enter a private network namespace: %s\n", why.c_str());
    return 1;
  }
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  const vt::TempDir tmp;
  const std::string dir = tmp.Path();
  {
    std::ofstream out(dir + "/restore");
    for (int i = 0; i < kSets; ++i) out << fmt::format("create country-{:05}-v4 hash:net\nadd country-{:05}-v4 10.{}.{}.0/24\n", i, i, i >> 8, i & 255);
  }
  vt::Shell("ipset restore < " + dir + "/restore");
  const vt::TestPki& pki = vt::SharedPki();
  std::filesystem::copy_file(pki.ServerCert, dir + "/tls.crt");
  std::filesystem::copy_file(pki.ServerKey, dir + "/tls.key");
  const std::string webTls = "tls_server_config:\n  cert_file: tls.crt\n  key_file: tls.key\nbasic_auth_users:\n  scraper: " +
                             vt::BcryptHash("secret", 10) + "\n";
  const CPtr<SSL_CTX, SSL_CTX_free> clientContext(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* client = clientContext.get();
  SSL_CTX_load_verify_locations(client, pki.CaCert.c_str(), nullptr);
  SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);

  std::printf("1,024 attacking connections from 127.0.0.2, a fresh legitimate scrape every 100 ms from 127.0.0.1, "
              "%.0f s each; %u cores\n", seconds, std::thread::hardware_concurrency());
  std::printf("%-5s %-7s %-8s %9s %10s %9s %9s %7s\n", "mode", "attack", "daemon", "idle MiB", "+peak MiB",
              "p50 ms", "p99 ms", "failed");
  const char* only = std::getenv("ATTACK_MODE");  // "plain" or "tls": that mode alone
  for (bool secure : {false, true}) {
    if (only && std::string(only) != (secure ? "tls" : "plain")) continue;
    const std::string web = secure ? webTls : "";
    std::vector<Contestant> all;
    all.push_back({"before", 9116, startVantrel(beforeBinary, dir, 9116, web), "/sets"});
    all.push_back({"after", 9117, startVantrel(afterBinary, dir, 9117, web), "/sets"});
    startReference(all, dir, 9118, web);
    for (bool bodies : {true, false}) {
      for (Contestant& c : all) {
        if (!c.daemon) continue;
        Figures f = attack(c, secure ? client : nullptr, secure, bodies, seconds);
        std::printf("%-5s %-7s %-8s %9.1f %10.1f %9.1f %9.1f %7d\n", secure ? "tls" : "plain",
                    bodies ? "bodies" : "unread", c.name.c_str(), f.idleKiB / 1024.0, f.peakKiB / 1024.0,
                    percentile(f.latenciesMs, 0.5), percentile(f.latenciesMs, 0.99), f.failed);
        std::fflush(stdout);
      }
    }
    for (Contestant& c : all) {
      if (!c.daemon) continue;
      c.daemon->Signal(SIGTERM);
      c.daemon->Wait(5s);
    }
  }
  return 0;
}
