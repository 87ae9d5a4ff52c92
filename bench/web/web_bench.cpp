// The daemon's bounds on clients, measured on two binaries in one run: the
// one before (given) and the one built here. In a private network namespace:
//   held      open-file limit 1024 (soft and hard), 5,000 half-sent requests
//             held open: fresh /healthz and /metrics latency, failures;
//   rss       10,000 half-sent requests at a high limit: peak resident
//             memory, and after they all closed;
//   scrapes   64 concurrent scrapes of a 1,000,000-entry set: time until all
//             are answered against one scrape alone, most threads seen;
//   keepalive 1,000,000 keep-alive /healthz requests: descriptors and
//             resident memory, early and at the end.
// Usage: web_bench [before binary] [scenario ...]; run as root through run.sh.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/base/c_ptr.h"
#include "lib/base/unique_fd.h"
#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace vt = vantrel::testing;
using vantrel::CPtr;
using vantrel::UniqueFd;

constexpr std::uint16_t kPort = 9115;
constexpr int kMembers = 1'000'000;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long statusKiB(pid_t pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}
long rssKiB(pid_t pid) { return statusKiB(pid, "VmRSS:"); }
long hwmKiB(pid_t pid) { return statusKiB(pid, "VmHWM:"); }
long threads(pid_t pid) { return statusKiB(pid, "Threads:"); }

long descriptors(pid_t pid) {
  long n = 0;
  std::string path = fmt::format("/proc/{}/fd", pid);
  if (const CPtr<DIR, ::closedir> dir{::opendir(path.c_str())}) {
    while (dirent* e = ::readdir(dir.get())) {
      if (e->d_name[0] != '.') ++n;
    }
  }
  return n;
}

UniqueFd connectLoopback(std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return {};
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return {};
  }
  return fd;
}

bool sendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN) return false;
    pollfd p{fd, POLLOUT, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0 || ::poll(&p, 1, left) != 1) return false;
  }
  return true;
}

// One answer on fd: the header block and a Content-Length body. Status, or
// 0 on failure or past the deadline.
int readAnswer(int fd, std::string& pending, Clock::time_point deadline) {
  char buf[16384];
  std::size_t end;
  auto fill = [&] {
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        pending.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0 || errno != EAGAIN) return false;
      pollfd p{fd, POLLIN, 0};
      int left =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0 || ::poll(&p, 1, left) != 1) return false;
    }
  };
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return 0;
  }
  if (pending.size() < 12) return 0;
  int status = std::atoi(pending.c_str() + 9);
  std::size_t length = 0;
  std::size_t at = pending.find("Content-Length: ");
  if (at == std::string::npos) at = pending.find("content-length: ");
  if (at != std::string::npos && at < end) length = std::strtoul(pending.c_str() + at + 16, nullptr, 10);
  while (pending.size() < end + 4 + length) {
    if (!fill()) return 0;
  }
  pending.erase(0, end + 4 + length);
  return status;
}

// A fresh connection, one GET, its latency; nullopt on any failure.
std::optional<double> timedGet(std::string_view path, std::chrono::milliseconds timeout) {
  auto start = Clock::now();
  auto deadline = start + timeout;
  UniqueFd fd = connectLoopback(timeout);
  if (!fd) return std::nullopt;
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", path);
  if (!sendAll(fd.get(), request, deadline)) return std::nullopt;
  std::string pending;
  if (readAnswer(fd.get(), pending, deadline) != 200) return std::nullopt;
  return millis(Clock::now() - start);
}

struct Daemon {
  Daemon(const std::string& binary, const std::string& extraConfig, const std::string& nofile)
      : dir(tmp.Path()) {
    vt::WriteFile(dir + "/c.yaml",
                  fmt::format("port: {}\nlog:\n  log_path: {}/v.log\n{}", kPort, dir, extraConfig));
    std::vector<std::string> args;
    if (!nofile.empty()) args = {"/usr/bin/prlimit", "--nofile=" + nofile};
    args.insert(args.end(), {binary, "--config", dir + "/c.yaml"});
    process = std::make_unique<vt::Daemon>(args);
    for (int i = 0; i < 300 && !timedGet("/healthz", 1s); ++i) std::this_thread::sleep_for(20ms);
  }
  ~Daemon() {
    process->Signal(SIGTERM);
    if (!process->Wait(10s)) process->Signal(SIGKILL);
    process.reset();
  }
  pid_t Pid() const { return process->Pid(); }

  vt::TempDir tmp;
  std::string dir;
  std::unique_ptr<vt::Daemon> process;
};

// Connections that each send half a request header and stop.
std::vector<UniqueFd> holdHalfSent(int count) {
  std::vector<UniqueFd> held;
  held.reserve(count);
  for (int i = 0; i < count; ++i) {
    UniqueFd fd = connectLoopback(200ms);
    if (!fd) continue;
    ::send(fd.get(), "GET / HTTP/1.1\r\nHo", 18, MSG_NOSIGNAL);
    held.push_back(std::move(fd));
  }
  return held;
}

struct Latency {
  double p50 = 0, p99 = 0;
  int failed = 0, total = 0;
};

Latency freshRequests(std::string_view path, int count, int parallel) {
  std::vector<double> times;
  std::mutex mutex;
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < parallel; ++w) {
    workers.emplace_back([&] {
      while (next++ < count) {
        auto t = timedGet(path, 2s);
        std::lock_guard lock(mutex);
        if (t) {
          times.push_back(*t);
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  Latency l;
  l.failed = failed;
  l.total = count;
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    l.p50 = times[times.size() / 2];
    l.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  }
  return l;
}

void held(const std::string& label, const std::string& binary) {
  Daemon d(binary, "", "1024:1024");
  auto held = holdHalfSent(5000);
  // Until the daemon has taken the backlog: its descriptors hold still.
  for (long last = -1, now; (now = descriptors(d.Pid())) != last;) {
    last = now;
    std::this_thread::sleep_for(200ms);
  }
  Latency h = freshRequests("/healthz", 100, 10);
  Latency m = freshRequests("/metrics", 100, 10);
  fmt::print("  {:<7} {} connected; /healthz p50 {:.1f} ms p99 {:.1f} ms failed {}/{}; "
             "/metrics p50 {:.1f} ms p99 {:.1f} ms failed {}/{}; daemon fds {}\n",
             label, held.size(), h.p50, h.p99, h.failed, h.total, m.p50, m.p99, m.failed, m.total,
             descriptors(d.Pid()));
}

void rss(const std::string& label, const std::string& binary) {
  Daemon d(binary, "web:\n  max_connections: 20000\n", "");
  for (int i = 0; i < 20; ++i) timedGet("/healthz", 1s);
  std::this_thread::sleep_for(1500ms);
  long idle = rssKiB(d.Pid());
  long peak;
  {
    auto held = holdHalfSent(10000);
    std::this_thread::sleep_for(1s);
    peak = rssKiB(d.Pid());
    fmt::print("  {:<7} {} held: RSS idle {} KiB, with them {} KiB (VmHWM {} KiB)", label, held.size(), idle, peak,
               hwmKiB(d.Pid()));
  }
  std::this_thread::sleep_for(3s);
  timedGet("/healthz", 1s);
  long after = rssKiB(d.Pid());
  fmt::print(", 3 s after they closed {} KiB ({:+} KiB from idle)\n", after, after - idle);
}

bool makeFixture() {
  const vt::TempDir dir;
  const std::string path = dir / "restore";
  {
    std::ofstream out(path);
    out << "create big hash:ip maxelem 2000000 hashsize 1048576\n";
    for (int i = 0; i < kMembers; ++i)
      out << "add big 10." << ((i >> 16) & 255) << '.' << ((i >> 8) & 255) << '.' << (i & 255) << '\n';
  }
  return vt::Shell("ipset restore < " + path) == 0;
}

void scrapes(const std::string& label, const std::string& binary) {
  Daemon d(binary, "", "");
  std::vector<double> one;
  for (int i = 0; i < 3; ++i) {
    if (auto t = timedGet("/metrics", 60s)) one.push_back(*t);
  }
  std::sort(one.begin(), one.end());
  std::atomic<bool> done{false};
  long most = 0;
  std::thread sampler([&] {
    while (!done) {
      most = std::max(most, threads(d.Pid()));
      std::this_thread::sleep_for(2ms);
    }
  });
  std::atomic<int> failed{0};
  auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back([&] {
      if (!timedGet("/metrics", 120s)) ++failed;
    });
  }
  for (auto& t : clients) t.join();
  double all = millis(Clock::now() - start);
  done = true;
  sampler.join();
  double single = one.empty() ? 0 : one[one.size() / 2];
  fmt::print("  {:<7} one scrape {:.0f} ms; 64 at once: all answered in {:.0f} ms ({:.1f} x one), failed {}, "
             "most threads {}\n",
             label, single, all, single > 0 ? all / single : 0, failed.load(), most);
}

void keepalive(const std::string& label, const std::string& binary) {
  Daemon d(binary, "", "");
  constexpr int kClients = 4;
  constexpr int kTotal = 1'000'000;
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::atomic<bool> early{false};
  long earlyFds = 0, earlyRss = 0;
  auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      UniqueFd fd;
      std::string pending;
      const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
      for (int i; (i = next++) < kTotal;) {
        if (i == kTotal / 10 && !early.exchange(true)) {
          earlyFds = descriptors(d.Pid());
          earlyRss = rssKiB(d.Pid());
        }
        if (!fd) {
          fd = connectLoopback(2s);
          pending.clear();
          int on = 1;
          ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        auto deadline = Clock::now() + 5s;
        if (!fd || !sendAll(fd.get(), request, deadline) || readAnswer(fd.get(), pending, deadline) != 200) {
          ++failed;
          fd.reset();
        }
      }
      (void)c;
    });
  }
  for (auto& t : clients) t.join();
  double seconds = millis(Clock::now() - start) / 1000;
  long endFds = descriptors(d.Pid());
  long endRss = rssKiB(d.Pid());
  fmt::print("  {:<7} {} requests in {:.1f} s ({:.0f}/s), failed {}; at 10%: fds {} RSS {} KiB; at the end: "
             "fds {} RSS {} KiB ({:+.2f} %)\n",
             label, kTotal, seconds, kTotal / seconds, failed.load(), earlyFds, earlyRss, endFds, endRss,
             earlyRss > 0 ? 100.0 * (endRss - earlyRss) / earlyRss : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string after = VANTREL_BINARY;
  std::string before = argc > 1 ? argv[1] : "";
  std::set<std::string> wanted;
  for (int i = 2; i < argc; ++i) wanted.insert(argv[i]);
  auto want = [&](const std::string& name) { return wanted.empty() || wanted.contains(name); };

  // Room for the client side: 10,000 connections at once.
  rlimit room{65536, 65536};
  ::setrlimit(RLIMIT_NOFILE, &room);
  std::string why;
  if (!vt::EnterPrivateNetns(&why)) {
    fmt::print(stderr, "cannot enter a private network namespace: {}\n", why);
    return 1;
  }
  std::vector<std::pair<std::string, std::string>> binaries;
  if (!before.empty()) binaries.emplace_back("before", before);
  binaries.emplace_back("after", after);

  auto each = [&](auto scenario) {
    for (auto& [label, binary] : binaries) scenario(label, binary);
  };
  if (want("held")) {
    fmt::print("held: open-file limit 1024 (soft and hard), 5,000 half-sent requests held open\n");
    each(held);
  }
  if (want("rss")) {
    fmt::print("rss: 10,000 half-sent requests at a high limit (after: web.max_connections 20000)\n");
    each(rss);
  }
  if (want("scrapes")) {
    auto t0 = Clock::now();
    if (!makeFixture()) {
      fmt::print(stderr, "ipset restore failed\n");
      return 1;
    }
    fmt::print("scrapes: 64 concurrent scrapes of a {}-entry set (fixture in {:.0f} ms)\n", kMembers,
               millis(Clock::now() - t0));
    each(scrapes);
    vt::Shell("ipset flush; ipset destroy");
  }
  if (want("keepalive")) {
    fmt::print("keepalive: 1,000,000 /healthz requests on 4 kept-alive connections\n");
    each(keepalive);
  }
  return 0;
}
