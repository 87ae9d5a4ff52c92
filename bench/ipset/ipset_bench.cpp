// Lists a 1,000,000-member hash:ip set in a private network namespace and
// compares, in one run:
//   (a) the collector: kernel listing, decoding and one sample per set;
//   (b) a bare netlink dump with the same request that only counts members,
//       the floor any listing pays for the kernel's work;
//   (c) when the daemon binary is there and starts, a scrape of its metrics
//       path, with the daemon's peak RSS (VmHWM) before and after.
// Usage: ipset_bench [rounds] [daemon binary]; run as root, best through
// run.sh (unshare -n).

#include <linux/netfilter/ipset/ip_set.h>
#include <linux/netlink.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/base/unique_fd.h"
#include "src/metrics/ipset.h"
#include "src/metrics/ipset_list.h"
#include "tests/support/daemon.h"
#include "tests/support/http_client.h"
#include "tests/support/netns.h"

namespace {

using Clock = std::chrono::steady_clock;
using vantrel::metrics::SetCount;
namespace vt = vantrel::testing;

constexpr int kMembers = 1'000'000;
constexpr std::uint16_t kDaemonPort = 9115;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// User and system CPU time of the calling thread in ms: steadier than wall
// time on a busy machine.
double threadCpuMillis() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Peak resident set of a process in KiB, from /proc/<pid>/status.
std::optional<long> vmHwmKiB(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return std::nullopt;
}

bool makeFixture() {
  std::string dir = vt::MakeTempDir();
  std::string path = dir + "/restore";
  {
    std::ofstream out(path);
    out << "create big hash:ip maxelem 2000000 hashsize 1048576\n";
    for (int i = 0; i < kMembers; ++i)
      out << "add big 10." << ((i >> 16) & 255) << '.' << ((i >> 8) & 255) << '.' << (i & 255) << '\n';
    out << "create small hash:ip\nadd small 192.0.2.1\n";
  }
  int rc = vt::Shell("ipset restore < " + path);
  std::filesystem::remove_all(dir);
  return rc == 0;
}

// The floor: same request, one reused buffer, no checks beyond the loop's
// own, members counted by walking the ADT containers.
std::uint64_t rawDump() {
  vantrel::UniqueFd fd{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER)};
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) std::abort();
  static std::uint32_t seq = 1u << 30;
  auto req = vantrel::metrics::BuildListRequest(++seq);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    std::abort();
  static std::vector<std::uint8_t> buf(65536);
  std::uint64_t members = 0;
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n <= 0) std::abort();
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return members;
      auto* p = reinterpret_cast<std::uint8_t*>(NLMSG_DATA(h)) + 4;
      auto* end = reinterpret_cast<std::uint8_t*>(h) + h->nlmsg_len;
      while (p < end) {
        auto* a = reinterpret_cast<nlattr*>(p);
        if ((a->nla_type & NLA_TYPE_MASK) == IPSET_ATTR_ADT) {
          for (auto* q = p + NLA_HDRLEN; q < p + a->nla_len;) {
            ++members;
            q += NLA_ALIGN(reinterpret_cast<nlattr*>(q)->nla_len);
          }
        }
        p += NLA_ALIGN(a->nla_len);
      }
    }
  }
}

struct Stats {
  double min, median;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2]};
}

void scrapeDaemon(const std::string& binary, int rounds) {
  if (binary.empty() || ::access(binary.c_str(), X_OK) != 0) {
    fmt::print("(c) daemon: skipped, no binary at {:?}\n", binary);
    return;
  }
  std::string dir = vt::MakeTempDir();
  vt::WriteFile(dir + "/c.yaml", fmt::format("port: {}\nlog:\n  log_path: {}/v.log\n", kDaemonPort, dir));
  vt::Daemon daemon({binary, "--config", dir + "/c.yaml"});
  if (!vt::WaitForPort(kDaemonPort, 10000)) {
    fmt::print("(c) daemon: skipped, it did not listen on {} (stderr: {})\n", kDaemonPort, daemon.Stderr());
    std::filesystem::remove_all(dir);
    return;
  }
  std::string pid = std::to_string(daemon.Pid());
  vt::HttpGet(kDaemonPort, "/healthz");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto idle = vmHwmKiB(pid);
  std::vector<double> times;
  std::optional<long> afterFirst;
  bool ok = true;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto reply = vt::HttpGet(kDaemonPort, "/metrics");
    times.push_back(millis(Clock::now() - t0));
    const bool counted = reply && (reply->Body.find("ipset_count{set=\"big\"} 1e+06\n") != std::string::npos ||
                                   reply->Body.find("ipset_count{set=\"big\"} 1000000\n") != std::string::npos);
    if (!reply || reply->Status != 200 || !counted) {
      ok = false;
      fmt::print("(c) daemon: unexpected answer: status {} body {:?}\n", reply ? reply->Status : 0,
                 reply ? reply->Body.substr(0, 400) : std::string());
      break;
    }
    if (i == 0) afterFirst = vmHwmKiB(pid);
  }
  auto peak = vmHwmKiB(pid);
  if (ok) {
    Stats s = stats(times);
    fmt::print("(c) daemon scrape of /metrics: min {:.1f} ms, median {:.1f} ms over {} scrapes\n", s.min, s.median,
               times.size());
  }
  if (idle && afterFirst && peak) {
    fmt::print("    daemon VmHWM: idle {} KiB, after first scrape {} KiB (+{} KiB), after all {} KiB (+{} KiB)\n",
               *idle, *afterFirst, *afterFirst - *idle, *peak, *peak - *idle);
  }
  daemon.Signal(SIGTERM);
  daemon.Wait(std::chrono::seconds(5));
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  if (rounds < 1) rounds = 1;
#ifdef VANTREL_BINARY
  std::string binary = VANTREL_BINARY;
#else
  std::string binary;
#endif
  if (argc > 2) binary = argv[2];

  std::string why;
  if (!vt::EnterPrivateNetns(&why)) {
    fmt::print(stderr, "cannot enter a private network namespace: {}\n", why);
    return 1;
  }
  auto t0 = Clock::now();
  if (!makeFixture()) {
    fmt::print(stderr, "ipset restore failed\n");
    return 1;
  }
  fmt::print("fixture: hash:ip with {} members (+1 small set) in {:.0f} ms\n", kMembers, millis(Clock::now() - t0));

  auto collector = vantrel::metrics::NewIPSetCount("ipset_count", "The total number of ipset entries", {"set"});
  double collected = 0;
  auto collect = [&] {
    collected = 0;
    collector->Collect([&](vantrel::prom::Sample s) {
      if (s.LabelValues.at(0) == "big") collected = s.Value;
    });
  };
  // Warm both paths once (page cache of the kernel's set, allocator).
  collect();
  std::uint64_t raw = rawDump();
  if (collected != kMembers || raw != kMembers + 1) {
    fmt::print(stderr, "wrong counts: collector {} raw {}\n", collected, raw);
    return 1;
  }
  auto hwmBefore = vmHwmKiB("self");

  // Interleaved, so drift in the machine's load hits both alike.
  std::vector<double> a, b, cpuA, cpuB;
  for (int i = 0; i < rounds; ++i) {
    auto s = Clock::now();
    double c = threadCpuMillis();
    collect();
    cpuA.push_back(threadCpuMillis() - c);
    a.push_back(millis(Clock::now() - s));
    s = Clock::now();
    c = threadCpuMillis();
    rawDump();
    cpuB.push_back(threadCpuMillis() - c);
    b.push_back(millis(Clock::now() - s));
  }
  auto hwmAfter = vmHwmKiB("self");
  Stats sa = stats(a), sb = stats(b);
  fmt::print("(a) collect (listing + decoding + samples): min {:.1f} ms, median {:.1f} ms\n", sa.min, sa.median);
  fmt::print("(b) raw netlink dump, counting only:        min {:.1f} ms, median {:.1f} ms\n", sb.min, sb.median);
  fmt::print("    ratio (a)/(b): median {:.3f}, min {:.3f} over {} rounds (target <= 1.15)\n", sa.median / sb.median,
             sa.min / sb.min, rounds);
  Stats ca = stats(cpuA), cb = stats(cpuB);
  fmt::print("    CPU time (user+sys): (a) median {:.1f} ms, (b) median {:.1f} ms, ratio {:.3f}\n", ca.median,
             cb.median, ca.median / cb.median);
  if (hwmBefore && hwmAfter)
    fmt::print("    bench process VmHWM across the rounds: {} KiB -> {} KiB (+{} KiB)\n", *hwmBefore, *hwmAfter,
               *hwmAfter - *hwmBefore);

  scrapeDaemon(binary, rounds);
  vt::Shell("ipset flush; ipset destroy");
  return 0;
}
