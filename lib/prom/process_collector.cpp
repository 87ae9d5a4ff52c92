/*
 * Turns the kernel's own figures about this process into samples. A collection reads
 * /proc/self/stat, cuts it into numbers with ParseProcStat and converts ticks and pages to seconds
 * and bytes; the start time also needs the boot time, which ParseBootTime takes from /proc/stat.
 * The descriptor count and limit come from separate calls, so a failed stat read does not cost
 * them. The descriptors built with the collector are not changed afterwards, and each collection
 * keeps its readings in locals.
 */
#include "lib/prom/process_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "lib/base/c_ptr.h"
#include "lib/base/unique_fd.h"

namespace vantrel::prom {
namespace {

const Error kErrMalformedStat{"malformed /proc stat line"};
const Error kErrNoBootTime{"no btime line in /proc/stat"};

// Fields of /proc/<pid>/stat counted from the state letter, which comes
// right after the command name (field 3 in proc(5)).
constexpr std::size_t kUtime = 14 - 3;
constexpr std::size_t kStime = 15 - 3;
constexpr std::size_t kStarttime = 22 - 3;
constexpr std::size_t kVsize = 23 - 3;
// The highest index used: the one size check against it in ParseProcStat covers the other four.
constexpr std::size_t kRss = 24 - 3;

// The whole text must be the number: "12x", "" and " 12" all fail. After a failure out may still
// have been written, as 12 is for "12x", so use it only on true.
template <typename T>
bool parseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Runs of separators yield no empty fields, so " S  1\n" gives "S" and "1". The views point into
// text, which must outlive them.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// procfs files report no size, so read until the end.
std::expected<std::string, Error> readProcFile(const char* path) {
  UniqueFd fd{::open(path, O_RDONLY | O_CLOEXEC)};
  if (!fd) return std::unexpected(SystemError(std::string("open ") + path, errno));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal can interrupt a read before any data arrives; that is no failure, so try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SystemError(std::string("read ") + path, errno));
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// Descriptors open in this process, not counting the one used to look.
std::expected<std::int64_t, Error> countOpenFds() {
  UniqueFd owned{::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (!owned) return std::unexpected(SystemError("open /proc/self/fd", errno));
  const int fd = owned.get();
  CPtr<DIR, ::closedir> dir{::fdopendir(fd)};
  if (!dir) return std::unexpected(SystemError("open /proc/self/fd", errno));
  // Released only once fdopendir has succeeded: until then owned must close the descriptor, and
  // afterwards two owners would close it twice.
  owned.release();  // the DIR closes it now
  std::int64_t count = 0;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    int number = -1;
    // With 0, 1 and 2 open, the directory also lists, say, 3 for this very look; skipping it gives
    // a count of 3, not 4.
    if (parseNumber(name, number) && number == fd) continue;
    ++count;
  }
  return count;
}

class ProcessCollector : public Collector {
 public:
  void Describe(const DescSink& sink) override {
    // Registry::Register checks these names, and refuses a second process collector in the same
    // registry because they are taken.
    for (const auto& desc : {cpuSeconds, openFds, maxFds, virtualMemory, residentMemory, startTime}) sink(desc);
  }

  void Collect(const SampleSink& sink, const GatherContext&) override {
    auto send = [&](const std::shared_ptr<const Desc>& desc, ValueType type, double value) {
      Emit(sink, desc, type, value);
    };
    long ticks = ::sysconf(_SC_CLK_TCK);
    long pageSize = ::sysconf(_SC_PAGESIZE);
    if (auto text = readProcFile("/proc/self/stat"); text && ticks > 0) {
      if (auto stat = ParseProcStat(*text)) {
        double perTick = 1.0 / static_cast<double>(ticks);
        // At 100 ticks a second, 250 user and 50 system ticks make 3 seconds.
        send(cpuSeconds, ValueType::Counter,
             static_cast<double>(stat->UserTicks + stat->SystemTicks) * perTick);
        send(virtualMemory, ValueType::Gauge, static_cast<double>(stat->VirtualBytes));
        send(residentMemory, ValueType::Gauge,
             static_cast<double>(stat->ResidentPages) * static_cast<double>(pageSize));
        if (auto boot = readProcFile("/proc/stat")) {
          if (auto btime = ParseBootTime(*boot)) {
            // StartTicks counts from boot, so 5000 ticks at 100 a second after a btime of
            // 1700000000 give 1700000050.
            send(startTime, ValueType::Gauge,
                 static_cast<double>(*btime) + static_cast<double>(stat->StartTicks) * perTick);
          }
        }
      }
    }
    if (auto fds = countOpenFds()) send(openFds, ValueType::Gauge, static_cast<double>(*fds));
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      send(maxFds, ValueType::Gauge, static_cast<double>(limit.rlim_cur));
    }
  }

 private:
  // Names, help texts and units as the Prometheus client libraries have them,
  // so dashboards made for any exporter work here too.
  std::shared_ptr<const Desc> cpuSeconds =
      NewDesc("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", {});
  std::shared_ptr<const Desc> openFds =
      NewDesc("process_open_fds", "Number of open file descriptors.", {});
  std::shared_ptr<const Desc> maxFds =
      NewDesc("process_max_fds", "Maximum number of open file descriptors.", {});
  std::shared_ptr<const Desc> virtualMemory =
      NewDesc("process_virtual_memory_bytes", "Virtual memory size in bytes.", {});
  std::shared_ptr<const Desc> residentMemory =
      NewDesc("process_resident_memory_bytes", "Resident memory size in bytes.", {});
  std::shared_ptr<const Desc> startTime = NewDesc(
      "process_start_time_seconds", "Start time of the process since unix epoch in seconds.", {});
};

}  // namespace

std::expected<ProcStat, Error> ParseProcStat(std::string_view text) {
  // The command name is the user's to choose: only the last ')' ends it.
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::unexpected(kErrMalformedStat);
  std::vector<std::string_view> rest = fields(text.substr(close + 1));
  if (rest.size() <= kRss) return std::unexpected(kErrMalformedStat);
  ProcStat stat;
  // One bad number rejects the line, so no half-filled ProcStat gets out. Only ResidentPages is
  // signed; a minus sign in the others fails.
  bool ok = parseNumber(rest[kUtime], stat.UserTicks) && parseNumber(rest[kStime], stat.SystemTicks) &&
            parseNumber(rest[kStarttime], stat.StartTicks) &&
            parseNumber(rest[kVsize], stat.VirtualBytes) && parseNumber(rest[kRss], stat.ResidentPages);
  if (!ok) return std::unexpected(kErrMalformedStat);
  return stat;
}

std::expected<std::uint64_t, Error> ParseBootTime(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // The last line may lack its newline; pos then lands past the end and stops the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    std::vector<std::string_view> parts = fields(line);
    std::uint64_t btime = 0;
    // A btime line with a bad number or extra fields is passed over like other lines, so the
    // result is kErrNoBootTime unless a good one follows.
    if (parts.size() == 2 && parts[0] == "btime" && parseNumber(parts[1], btime)) return btime;
  }
  return std::unexpected(kErrNoBootTime);
}

std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }

}  // namespace vantrel::prom
