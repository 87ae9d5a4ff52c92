/*
 * Formats a failure line or counts the failure as left out, keeping both states in the limiter.
 */
#include "src/logger/report_limiter.h"

#include <fmt/format.h>

namespace vantrel::logger {

std::optional<std::string> ReportLimiter::Report(std::string_view error, Clock::time_point now) {
  if (lastShown && now - *lastShown < std::chrono::seconds(1)) {
    // lastShown stays as it is, so a steady stream of failures still gets a line about each
    // second.
    ++leftOut;
    return std::nullopt;
  }
  lastShown = now;
  std::string line = fmt::format("Failed to write to log, {}", error);
  if (leftOut == 1) {
    line += "; 1 earlier failure left out";
  } else if (leftOut > 1) {
    line += fmt::format("; {} earlier failures left out", leftOut);
  }
  leftOut = 0;
  line += '\n';
  return line;
}

}  // namespace vantrel::logger
