#pragma once

// The two line formats: the console's key=value lines (optionally coloured)
// and the log file's placeholder layout. Both are called under the logger's
// lock, one entry at a time.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "src/logger/logger.h"

namespace vantrel::logger {

// The console format: key=value pairs, or the coloured form when the output
// is standard error and that is a terminal (decided at the first line).
class ConsoleFormatter : public LineFormatter {
 public:
  std::expected<std::string, Error> Format(const Entry& entry) override;
  static std::string Plain(const Entry& entry);
  static std::string Coloured(const Entry& entry);

 private:
  std::optional<bool> coloured;
};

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
