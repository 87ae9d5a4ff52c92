// Compares, in one run and interleaved so drift in the machine's load hits
// all alike, the ways of counting on two fixtures in a private network
// namespace:
//   fixture A: a 2,000,000-member hash:ip set, 100 small sets and a
//              bitmap:port set with a timeout;
//   fixture B: 10,000 sets of 10 members each.
// For each: the collector in list mode (what every scrape did before),
// header mode and auto mode; the listing alone in list and header mode
// (what the collector adds is the difference); a bare full dump that only
// counts members and a bare header-only dump, each one datagram per receive
// (the reference of the collector's targets), and both again taking as
// many datagrams per call as the collector does. Then, when the daemon binary is
// there, a scrape of its metrics path in list and header mode on fixture A
// with its peak RSS.
// Usage: ipset_bench [rounds] [daemon binary]; FIXTURES ("A B") picks the
// fixtures, ONLY (a part of a row's name) the rows. Run as root, best
// through run.sh (unshare -n).

#include <arpa/inet.h>
#include <linux/netfilter/ipset/ip_set.h>
#include <linux/netlink.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/base/unique_fd.h"
#include "src/metrics/ipset.h"
#include "src/metrics/ipset_list.h"
#include "src/metrics/ipset_reply.h"
#include "tests/support/daemon.h"
#include "tests/support/http_client.h"
#include "tests/support/netns.h"

namespace {

using Clock = std::chrono::steady_clock;
using vantrel::metrics::CountMode;
namespace vt = vantrel::testing;

constexpr int kBigMembers = 2'000'000;
constexpr std::uint16_t kDaemonPort = 9115;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Peak resident set of a process in KiB, from /proc/<pid>/status.
std::optional<long> vmHwmKiB(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return std::nullopt;
}

bool restore(const std::function<void(std::ofstream&)>& write) {
  const vt::TempDir dir;
  const std::string path = dir / "restore";
  {
    std::ofstream out(path);
    write(out);
  }
  return vt::Shell("ipset restore < " + path) == 0;
}

bool fixtureA() {
  return restore([](std::ofstream& out) {
    out << "create big hash:ip maxelem 4000000 hashsize 1048576\n";
    for (int i = 0; i < kBigMembers; ++i)
      out << "add big 10." << ((i >> 16) & 255) << '.' << ((i >> 8) & 255) << '.' << (i & 255) << '\n';
    for (int s = 0; s < 100; ++s) {
      out << "create small" << s << " hash:ip\n";
      for (int i = 0; i < 5; ++i) out << "add small" << s << " 192.0." << s << '.' << i << '\n';
    }
    out << "create ports bitmap:port range 1-65535 timeout 7200\n";
    for (int p = 1; p <= 1000; ++p) out << "add ports " << p << '\n';
  });
}

bool fixtureB() {
  return restore([](std::ofstream& out) {
    for (int s = 0; s < 10000; ++s) {
      out << "create s" << s << " hash:ip\n";
      for (int i = 0; i < 10; ++i) out << "add s" << s << " 10." << (s >> 8) << '.' << (s & 255) << '.' << i << '\n';
    }
  });
}

// A reply as it came, to parse again without the kernel.
struct KeptReply {
  std::uint32_t Seq = 0;
  std::uint32_t PortId = 0;
  std::vector<std::vector<std::uint8_t>> Datagrams;
};

// Counts what one datagram of a dump brings; true at its end.
bool countDatagram(bool headersOnly, std::uint8_t* data, ssize_t n, std::uint64_t& counted) {
  for (auto* h = reinterpret_cast<nlmsghdr*>(data); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return true;
    auto* p = reinterpret_cast<std::uint8_t*>(NLMSG_DATA(h)) + 4;
    auto* end = reinterpret_cast<std::uint8_t*>(h) + h->nlmsg_len;
    while (p < end) {
      auto* a = reinterpret_cast<nlattr*>(p);
      if (headersOnly && (a->nla_type & NLA_TYPE_MASK) == IPSET_ATTR_DATA) {
        for (auto* q = p + NLA_HDRLEN; q < p + a->nla_len;) {
          auto* e = reinterpret_cast<nlattr*>(q);
          if ((e->nla_type & NLA_TYPE_MASK) == IPSET_ATTR_ELEMENTS) {
            std::uint32_t v;
            std::memcpy(&v, q + NLA_HDRLEN, sizeof v);
            counted += ntohl(v);
          }
          q += NLA_ALIGN(e->nla_len);
        }
      } else if (!headersOnly && (a->nla_type & NLA_TYPE_MASK) == IPSET_ATTR_ADT) {
        for (auto* q = p + NLA_HDRLEN; q < p + a->nla_len;) {
          ++counted;
          q += NLA_ALIGN(reinterpret_cast<nlattr*>(q)->nla_len);
        }
      }
      p += NLA_ALIGN(a->nla_len);
    }
  }
  return false;
}

// The reference: one request, one reused buffer, one datagram per receive,
// no checks beyond the loop's own; counts the member containers (or,
// header-only, sums the kernel's own counts, the least a count from headers
// reads). `batched`: as many datagrams per recvmmsg call as the collector
// takes. With `keep`, also keeps the datagrams.
std::uint64_t rawDump(bool headersOnly, KeptReply* keep = nullptr, bool batched = false) {
  vantrel::UniqueFd fd{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER)};
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) std::abort();
  static std::uint32_t seq = 1u << 30;
  auto req = vantrel::metrics::BuildListRequest({++seq, headersOnly, ""});
  if (keep) {
    socklen_t len = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) std::abort();
    *keep = {seq, local.nl_pid, {}};
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    std::abort();
  using vantrel::metrics::kReceiveBatch;
  constexpr std::size_t kSlot = vantrel::metrics::kReceiveBufferSize;
  static std::vector<std::uint8_t> buf(kSlot * kReceiveBatch);
  std::uint64_t counted = 0;
  if (!batched) {
    for (;;) {
      ssize_t n = ::recv(fd.get(), buf.data(), kSlot, 0);
      if (n <= 0) std::abort();
      if (keep) keep->Datagrams.emplace_back(buf.begin(), buf.begin() + n);
      if (countDatagram(headersOnly, buf.data(), n, counted)) return counted;
    }
  }
  std::array<iovec, kReceiveBatch> slices;
  std::array<mmsghdr, kReceiveBatch> messages{};
  for (std::size_t i = 0; i < kReceiveBatch; ++i) {
    slices[i] = {buf.data() + i * kSlot, kSlot};
    messages[i].msg_hdr.msg_iov = &slices[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    const int got = ::recvmmsg(fd.get(), messages.data(), kReceiveBatch, MSG_WAITFORONE, nullptr);
    if (got <= 0) std::abort();
    for (int i = 0; i < got; ++i)
      if (countDatagram(headersOnly, buf.data() + i * kSlot, messages[i].msg_len, counted)) return counted;
  }
}

// What the collector's parser costs in user space alone: a kept reply
// parsed again.
std::function<void()> parseKept(bool headersOnly) {
  auto kept = std::make_shared<KeptReply>();
  rawDump(headersOnly, kept.get());
  return [kept] {
    vantrel::metrics::ReplyParser parser(kept->Seq, kept->PortId);
    for (const auto& d : kept->Datagrams) parser.Feed(d, 0);
    if (parser.Take().empty()) std::abort();
  };
}

struct Stats {
  double min, median;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2]};
}

// Processor times come in ticks of the kernel's clock: a mean of many
// rounds still resolves a fraction of one.
double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// Median scrape of the daemon's metrics path in one count mode, and its
// peak RSS.
void scrapeDaemon(const std::string& binary, const std::string& mode, int rounds) {
  const vt::TempDir tmp;
  const std::string& dir = tmp.Path();
  vt::WriteFile(dir + "/c.yaml", fmt::format("port: {}\nlog:\n  log_path: {}/v.log\nipset:\n  count_mode: {}\n  max_listing_share: 1\n",
                                             kDaemonPort, dir, mode));
  vt::Daemon daemon({binary, "--config", dir + "/c.yaml"});
  if (!vt::WaitForPort(kDaemonPort, 10000)) {
    fmt::print("daemon ({}): skipped, it did not listen on {} (stderr: {})\n", mode, kDaemonPort, daemon.Stderr());
    return;
  }
  std::string pid = std::to_string(daemon.Pid());
  auto idle = vmHwmKiB(pid);
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto reply = vt::HttpGet(kDaemonPort, "/metrics");
    times.push_back(millis(Clock::now() - t0));
    if (!reply || reply->Status != 200 || reply->Body.find("ipset_count{set=\"big\"} 2e+06\n") == std::string::npos) {
      fmt::print("daemon ({}): unexpected answer: status {} body {:?}\n", mode, reply ? reply->Status : 0,
                 reply ? reply->Body.substr(0, 300) : std::string());
      break;
    }
  }
  auto peak = vmHwmKiB(pid);
  Stats st = stats(times);
  fmt::print("  daemon scrape, count_mode {:<6}  min {:8.1f} ms  median {:8.1f} ms", mode, st.min, st.median);
  if (idle && peak) fmt::print("  VmHWM idle {} KiB, peak {} KiB", *idle, *peak);
  fmt::print("\n");
  daemon.Signal(SIGTERM);
  daemon.Wait(std::chrono::seconds(5));
}

struct Row {
  std::string name;
  std::function<void()> run;
  std::vector<double> times;
  std::vector<double> cpu;     // this thread's processor time, user and kernel, ms
  std::vector<double> user;    // of which in user space, ms
  std::vector<double> faults;  // minor page faults: each costs several microseconds in a guest
};

// This thread's processor time in user space (ms: what the kernel's share
// of a row is not) and its minor page faults.
struct Usage {
  double userMillis, faults;
};
Usage threadUsage() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return {u.ru_utime.tv_sec * 1e3 + u.ru_utime.tv_usec / 1e3, static_cast<double>(u.ru_minflt)};
}

double threadCpuMillis() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Interleaved rounds of every row; prints each with its ratio to `base`.
void compare(std::vector<Row>& rows, int rounds, std::size_t base) {
  // ONLY keeps the rows whose name holds it, the first of them the base.
  if (const char* only = std::getenv("ONLY")) {
    std::erase_if(rows, [&](const Row& r) { return r.name.find(only) == std::string::npos; });
    if (rows.empty()) return;
    base = 0;
  }
  for (auto& r : rows) r.run();  // warm: page cache, allocator
  for (int i = 0; i < rounds; ++i)
    for (std::size_t k = 0; k < rows.size(); ++k) {
      Row& r = rows[k];
      // The thread bears the row's number while it runs, so that a profile
      // of the whole run (perf report --sort comm) tells the rows apart.
      ::prctl(PR_SET_NAME, fmt::format("row {}", k).c_str());
      const double cpu0 = threadCpuMillis();
      const Usage usage0 = threadUsage();
      auto t0 = Clock::now();
      r.run();
      r.times.push_back(millis(Clock::now() - t0));
      r.cpu.push_back(threadCpuMillis() - cpu0);
      const Usage usage = threadUsage();
      r.user.push_back(usage.userMillis - usage0.userMillis);
      r.faults.push_back(usage.faults - usage0.faults);
    }
  const double baseMedian = stats(rows[base].times).median;
  for (auto& r : rows) {
    Stats st = stats(r.times);
    // Elapsed time on a busy machine measures the scheduler too; the
    // processor time still compares.
    fmt::print(
        "  {:<40} min {:8.1f} ms  median {:8.1f} ms  {:6.3f} x {}  (processor {:.1f} ms, user {:.2f} ms, {:.0f} page "
        "faults)\n",
        r.name, st.min, st.median, st.median / baseMedian, rows[base].name, stats(r.cpu).median, mean(r.user),
        stats(r.faults).median);
  }
}

// The median over rounds of one row's time over another's in that round.
double pairedRatio(const Row& row, const Row& base) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < row.times.size() && i < base.times.size(); ++i)
    ratios.push_back(row.times[i] / base.times[i]);
  return stats(ratios).median;
}

// The collector's Collect in one mode; checks the count of `check` once.
std::function<void()> collectIn(CountMode mode, std::string check, double want) {
  // At share 1 every Collect lists: this measures the listing.
  auto collector = vantrel::metrics::NewIPSetCount("ipset_count", "The total number of ipset entries", {"set"},
                                                   {.Mode = mode, .MaxListingShare = 1});
  return [collector, check, want, checked = false]() mutable {
    double got = -1;
    collector->Collect(
        [&](vantrel::prom::Sample s) {
          if (s.LabelValues.at(0) == check) got = s.Value;
        },
        {});
    if (!checked && got != want) {
      fmt::print(stderr, "wrong count for {}: {} (want {})\n", check, got, want);
      std::exit(1);
    }
    checked = true;
  };
}

void listAlone(CountMode mode) {
  auto sets = vantrel::metrics::ListIPSets({.Mode = mode});
  if (!sets || sets->empty()) std::abort();
}

std::vector<Row> modeRows(const std::string& check, double want) {
  std::vector<Row> rows;
  rows.push_back({"collector, count_mode list (before)", collectIn(CountMode::List, check, want), {}});
  rows.push_back({"collector, count_mode header", collectIn(CountMode::Header, check, want), {}});
  rows.push_back({"collector, count_mode auto", collectIn(CountMode::Auto, check, want), {}});
  // The listing without the collector around it: what the samples cost is
  // the difference.
  rows.push_back({"listing alone, list", [] { listAlone(CountMode::List); }, {}});
  rows.push_back({"listing alone, header", [] { listAlone(CountMode::Header); }, {}});
  rows.push_back({"raw full dump, counting only", [] { rawDump(false); }, {}});
  rows.push_back({"raw header-only dump", [] { rawDump(true); }, {}});
  // As the collector takes datagrams: what it adds to such a loop.
  const std::string perCall = fmt::format(", {} per call", vantrel::metrics::kReceiveBatch);
  rows.push_back({"raw full dump" + perCall, [] { rawDump(false, nullptr, true); }, {}});
  rows.push_back({"raw header-only dump" + perCall, [] { rawDump(true, nullptr, true); }, {}});
  rows.push_back({"parser alone, kept full reply", parseKept(false), {}});
  rows.push_back({"parser alone, kept header reply", parseKept(true), {}});
  return rows;
}

bool runFixtureA(int rounds, const std::string& binary) {
  vt::Shell("ipset flush; ipset destroy");
  auto t0 = Clock::now();
  if (!fixtureA()) {
    fmt::print(stderr, "ipset restore failed\n");
    return false;
  }
  fmt::print("fixture A: hash:ip of {} members, 100 sets of 5, bitmap:port of 1000 with a timeout ({:.0f} ms)\n",
             kBigMembers, millis(Clock::now() - t0));
  auto rows = modeRows("big", kBigMembers);
  compare(rows, rounds, 0);
  if (std::getenv("ONLY")) return true;
  const double list = stats(rows[0].times).median, header = stats(rows[1].times).median,
               autoMode = stats(rows[2].times).median, rawFull = stats(rows[5].times).median,
               rawHeader = stats(rows[6].times).median;
  fmt::print("  targets: header/list {:.3f} (<= 0.2), header/raw header {:.3f} (<= 1.2), list/raw full {:.3f} "
             "(<= 1.15), auto/list {:.3f} (<= 0.25)\n",
             header / list, header / rawHeader, list / rawFull, autoMode / list);
  if (!binary.empty() && ::access(binary.c_str(), X_OK) == 0) {
    for (const char* mode : {"list", "header"}) scrapeDaemon(binary, mode, rounds);
  } else {
    fmt::print("daemon: skipped, no binary at {:?}\n", binary);
  }
  return true;
}

bool runFixtureB(int rounds) {
  vt::Shell("ipset flush; ipset destroy");
  auto t0 = Clock::now();
  if (!fixtureB()) {
    fmt::print(stderr, "ipset restore failed\n");
    return false;
  }
  fmt::print("fixture B: 10000 sets of 10 members ({:.0f} ms)\n", millis(Clock::now() - t0));
  auto rows = modeRows("s9999", 10);
  compare(rows, rounds, 0);
  if (std::getenv("ONLY")) return true;
  const double list = stats(rows[0].times).median, header = stats(rows[1].times).median,
               rawFull = stats(rows[5].times).median, rawHeader = stats(rows[6].times).median;
  fmt::print("  targets: list/raw full {:.3f} (<= 1.10), header/raw header {:.3f} (<= 1.10)\n", list / rawFull,
             header / rawHeader);
  // A row and its reference run within a tenth of a second of each other
  // in every round; on a shared machine the median of those pairs' ratios
  // sheds most of what other guests add.
  fmt::print("  paired by round: list/raw full {:.3f}, header/raw header {:.3f}\n", pairedRatio(rows[0], rows[5]),
             pairedRatio(rows[1], rows[6]));
  fmt::print("  against the raw dumps taking {} per call: list {:.3f}, header {:.3f}\n",
             vantrel::metrics::kReceiveBatch, list / stats(rows[7].times).median, header / stats(rows[8].times).median);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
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
  // FIXTURES="A", "B" or "A B" (the default) picks what runs.
  const char* fixturesEnv = std::getenv("FIXTURES");
  const std::string fixtures = fixturesEnv ? fixturesEnv : "A B";
  if (fixtures.find('A') != std::string::npos && !runFixtureA(rounds, binary)) return 1;
  if (fixtures.find('B') != std::string::npos && !runFixtureB(rounds)) return 1;
  vt::Shell("ipset flush; ipset destroy");
  return 0;
}
