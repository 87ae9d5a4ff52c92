#pragma once

#include <expected>
#include <string>

#include "lib/base/error.h"
#include "src/logger/logger.h"

namespace vantrel::logger {

// The log file's line format. Placeholders are filled one after the other,
// each into its first occurrence in the text built so far. Pure: the time and
// caller come from the entry, so the same entry always gives the same line.
class Formatter : public LineFormatter {
 public:
  // Empty: RFC 3339 with nanoseconds. Otherwise a strftime layout.
  std::string TimestampFormat;
  // Empty: kDefaultLogFormat.
  std::string LogFormat;

  // Never fails.
  std::expected<std::string, Error> Format(const Entry& entry) override;
};

inline constexpr std::string_view kDefaultLogFormat =
    "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

// Local time as RFC 3339 with the fraction's trailing zeros trimmed:
// 2024-03-01T12:00:00.5+01:00, or ...Z at a zero offset.
std::string Rfc3339Nano(Time t);

}  // namespace vantrel::logger
