#pragma once

// The process's own health as every Prometheus client library shows it: CPU
// time, memory, descriptors and start time, under the usual process_* names.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "lib/base/error.h"
#include "lib/prom/collector.h"

namespace vantrel::prom {

// The fields of /proc/<pid>/stat the collector uses, in the kernel's units.
struct ProcStat {
  std::uint64_t UserTicks = 0;
  std::uint64_t SystemTicks = 0;
  std::uint64_t StartTicks = 0;  // after boot
  std::uint64_t VirtualBytes = 0;
  std::int64_t ResidentPages = 0;
  bool operator==(const ProcStat&) const = default;
};

// Pure: the text of /proc/<pid>/stat. The command name in parentheses may
// itself hold blanks and parentheses.
std::expected<ProcStat, Error> ParseProcStat(std::string_view text);

// Pure: the boot time, seconds since the epoch, from the "btime" line of /proc/stat.
std::expected<std::uint64_t, Error> ParseBootTime(std::string_view text);

// Reads /proc/self afresh at every collection; a value that cannot be read is
// left out of that collection and the others are still sent. Thread-safe.
std::shared_ptr<Collector> NewProcessCollector();

}  // namespace vantrel::prom
