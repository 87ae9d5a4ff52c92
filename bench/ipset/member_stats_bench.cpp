// What member statistics cost, in one run and interleaved so drift in the
// machine's load hits both alike, on a 1,000,000-member hash:ip set created
// with counters and a timeout: the collector in list mode without them
// (before) against the same with the set in member_stats and a top 10; then,
// when the daemon binary is there, two daemons side by side, scraped in
// turn, with their peak RSS.
// Usage: member_stats_bench [rounds] [daemon binary]; run as root in a
// private network namespace (it makes its own).

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/metrics/ipset.h"
#include "tests/support/daemon.h"
#include "tests/support/http_client.h"
#include "tests/support/netns.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace vt = vantrel::testing;

constexpr int kMembers = 1'000'000;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::optional<long> vmHwmKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return std::nullopt;
}

bool fixture() {
  const vt::TempDir dir;
  const std::string path = dir / "restore";
  {
    std::ofstream out(path);
    out << "create big hash:ip counters timeout 86400 maxelem 2000000 hashsize 524288\n";
    for (int i = 0; i < kMembers; ++i) {
      out << "add big 10." << ((i >> 16) & 255) << '.' << ((i >> 8) & 255) << '.' << (i & 255) << " timeout "
          << (i % 5 == 0 ? 0 : 30 + i % 80000) << " packets " << (i % 7 == 0 ? i % 1000 : 0) << " bytes " << i % 5000
          << '\n';
    }
  }
  return vt::Shell("ipset restore < " + path) == 0;
}

std::shared_ptr<vantrel::metrics::IPSetCount> collector(bool members) {
  // At share 1 every Collect lists: this measures the listing.
  vantrel::metrics::IPSetOptions options{.Mode = vantrel::metrics::CountMode::List, .MaxListingShare = 1};
  if (members) {
    options.MemberStats = {"big"};
    options.MemberStatsTop = 10;
  }
  return vantrel::metrics::NewIPSetCount("ipset_count", "The total number of ipset entries", {"set"}, options);
}

void collectors(int rounds) {
  auto plain = collector(false);
  auto stats = collector(true);
  std::size_t samples[2] = {};
  auto run = [&](vantrel::metrics::IPSetCount& c, std::size_t& n) {
    n = 0;
    c.Collect([&](vantrel::prom::Sample) { ++n; }, {});
  };
  run(*plain, samples[0]);  // warm
  run(*stats, samples[1]);
  std::vector<double> a, b;
  // Each goes first in every other round.
  for (int i = 0; i < 2 * rounds; ++i) {
    const bool plainFirst = i % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      const bool isPlain = (k == 0) == plainFirst;
      auto t0 = Clock::now();
      run(isPlain ? *plain : *stats, samples[isPlain ? 0 : 1]);
      (isPlain ? a : b).push_back(millis(Clock::now() - t0));
    }
  }
  fmt::print("  collector, list mode (before)            median {:8.1f} ms  {} samples\n", median(a), samples[0]);
  fmt::print("  collector, list mode, member_stats top 10 median {:8.1f} ms  {} samples  {:.3f} x before\n",
             median(b), samples[1], median(b) / median(a));
}

void daemons(const std::string& binary, int rounds) {
  const vt::TempDir tmp;
  const std::string& dir = tmp.Path();
  const std::uint16_t ports[2] = {9115, 9116};
  std::vector<std::unique_ptr<vt::Daemon>> ds;
  for (int i = 0; i < 2; ++i) {
    const std::string path = fmt::format("{}/c{}.yaml", dir, i);
    vt::WriteFile(path, fmt::format("port: {}\nlog:\n  log_path: {}/v{}.log\nipset:\n  count_mode: list\n  max_listing_share: 1\n{}", ports[i],
                                    dir, i, i ? "  member_stats: [big]\n  member_stats_top: 10\n" : ""));
    ds.push_back(std::make_unique<vt::Daemon>(std::vector<std::string>{binary, "--config", path}));
    if (!vt::WaitForPort(ports[i], 10000)) {
      fmt::print("daemon: skipped, it did not listen on {}\n", ports[i]);
      return;
    }
  }
  std::vector<double> times[2];
  for (int r = 0; r < 2 * rounds; ++r)
    for (int k = 0; k < 2; ++k) {
      const int i = (k + r) % 2;  // each goes first in every other round
      auto t0 = Clock::now();
      auto reply = vt::HttpGet(ports[i], "/metrics");
      times[i].push_back(millis(Clock::now() - t0));
      if (!reply || reply->Status != 200) {
        fmt::print("daemon {}: failed scrape\n", i);
        return;
      }
    }
  const char* names[2] = {"plain list scrape     ", "member_stats, top 10  "};
  long hwm[2] = {};
  for (int i = 0; i < 2; ++i) {
    hwm[i] = vmHwmKiB(ds[i]->Pid()).value_or(0);
    fmt::print("  daemon, {} median {:8.1f} ms  VmHWM {} KiB\n", names[i], median(times[i]), hwm[i]);
    ds[i]->Signal(SIGTERM);
    ds[i]->Wait(std::chrono::seconds(5));
  }
  fmt::print("  targets: time {:.3f} x plain (<= 1.25), VmHWM {:+} KiB (<= 1024)\n",
             median(times[1]) / median(times[0]), hwm[1] - hwm[0]);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::string binary = argc > 2 ? argv[2] : VANTREL_BINARY;
  std::string why;
  if (!vt::EnterPrivateNetns(&why)) {
    fmt::print(stderr, "cannot enter a private network namespace: {}\n", why);
    return 1;
  }
  vt::Shell("ipset flush; ipset destroy");
  auto t0 = Clock::now();
  if (!fixture()) {
    fmt::print(stderr, "ipset restore failed\n");
    return 1;
  }
  fmt::print("fixture: hash:ip of {} members with counters and timeouts ({:.0f} ms)\n", kMembers,
             millis(Clock::now() - t0));
  collectors(rounds);
  if (::access(binary.c_str(), X_OK) == 0) {
    daemons(binary, rounds);
  } else {
    fmt::print("daemon: skipped, no binary at {}\n", binary);
  }
  vt::Shell("ipset flush; ipset destroy");
  return 0;
}
