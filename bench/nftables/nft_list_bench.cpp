// The nftables collector driven directly, as a scrape drives it (the daemon
// wiring comes later): one collection, or collections back to back for a
// while. Prints each set's count, the sets left out, and the process's
// resident memory before and at its peak.
//
// Usage: nft_list_bench [--none] [--loop SECONDS]
//   --none  admits no set: only the set dump, the floor of a listing
//   --loop  collects back to back and prints one line per collection

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "src/nftables/collector.h"

namespace {

long statusKib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantrel::nftables;
  bool none = false;
  double loopSeconds = 0;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--none")) none = true;
    if (!std::strcmp(argv[i], "--loop") && i + 1 < argc) loopSeconds = std::atof(argv[++i]);
  }
  NftablesOptions o;
  o.Mode = Enabled::On;
  o.MaxListingShare = 1;  // every collection lists
  if (none) o.Names = {{"ip", "no such table", "no such set"}};
  Observer observer;
  observer.SetLeftOut = [](const vantrel::Error& e) { std::printf("left out: %s\n", e.Message.c_str()); };
  observer.ListingFailed = [](const vantrel::Error& e) { std::printf("failed: %s\n", e.Message.c_str()); };
  const long idle = statusKib("VmRSS:");
  // Waits for the whole listing: the time bound of a scrape is not what is
  // measured here.
  NftablesCount collector(o, observer, nullptr, ListNftables, ReadModuleProbe, std::chrono::hours(1));
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(loopSeconds);
  do {
    std::string line;
    collector.Collect(
        [&](vantrel::prom::Sample s) {
          line += fmt::format("{}{} {} {} {}", line.empty() ? "" : "; ", s.LabelValues.at(0), s.LabelValues.at(1),
                              s.LabelValues.at(2), s.Value);
        },
        {});
    std::printf("%s\n", line.empty() ? "-" : line.c_str());
    std::fflush(stdout);
  } while (std::chrono::steady_clock::now() < until);
  std::fprintf(stderr, "idle_rss_kib=%ld hwm_kib=%ld\n", idle, statusKib("VmHWM:"));
  return 0;
}
