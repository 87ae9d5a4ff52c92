#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::logger {

// Decides which reports of a failed log write reach standard error: at most
// one a second, so a full disk cannot flood the journal with one line per
// lost log line. The first report after a quiet second says how many were
// left out since the one before. No lock and no clock of its own: the logger
// calls it under its lock with the time.
class ReportLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // The line to write for a failure with this error text at now, line end
  // included, or nullopt when it is left out.
  std::optional<std::string> Report(std::string_view error, Clock::time_point now);

 private:
  std::optional<Clock::time_point> lastShown;
  std::uint64_t leftOut = 0;
};

}  // namespace vantrel::logger
