/*
 * Turns the web section of the configuration into options for the HTTP server. A value that cannot
 * be used does not stop the start: it is replaced or lowered, and a warning line names both the
 * old value and the new one. The connection budget is settled first, against the open-file limit,
 * then the timeouts, then the buffer size.
 */
#include "src/server/web_options.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "lib/base/quote.h"
#include "src/logger/byte_size.h"

namespace vantrel::server {
namespace {

using namespace std::chrono_literals;

// The duration in its largest exact unit, as the configuration file takes it: "5m", "200ms", "-3s".
std::string durationText(std::chrono::nanoseconds d) {
  struct Unit {
    std::chrono::nanoseconds size;
    std::string_view name;
  };
  // Ordered from coarse to fine, so the first unit that divides evenly is the largest: 300s gives
  // "5m", while 90s is no whole number of minutes and stays "90s".
  static constexpr Unit kUnits[] = {{1h, "h"}, {1min, "m"}, {1s, "s"}, {1ms, "ms"}, {1us, "us"}};
  // Zero divides evenly by every unit and would come out as "0h".
  if (d == 0ns) return "0s";
  for (const Unit& u : kUnits) {
    if (d % u.size == 0ns) return fmt::format("{}{}", d / u.size, u.name);
  }
  return fmt::format("{}ns", d.count());
}

}  // namespace

WebLimits CheckWebConfig(const exporter::WebConfig& web, std::uint64_t openFileLimit) {
  const exporter::WebConfig defaults;
  WebLimits limits;
  std::int64_t budget = web.MaxConnections;
  if (budget <= 0) {
    limits.Warnings.push_back(fmt::format("Invalid web.max_connections {}: must be greater than zero; using {}",
                                          budget, defaults.MaxConnections));
    budget = defaults.MaxConnections;
  }
  // Above twice the reserve the whole reserve is held back, so a limit of 1024 leaves 960. At 128
  // or less, half the limit goes to connections, so 100 leaves 50, and at least one always
  // remains.
  std::uint64_t room = openFileLimit > 2 * kDescriptorReserve ? openFileLimit - kDescriptorReserve
                                                              : std::max<std::uint64_t>(openFileLimit / 2, 1);
  // The budget is positive by now, so the cast cannot turn a negative number into a huge one.
  if (static_cast<std::uint64_t>(budget) > room) {
    limits.Warnings.push_back(fmt::format(
        "web.max_connections {} is more than the open-file limit {} allows ({} kept for the daemon's own files); "
        "using {}",
        budget, openFileLimit, kDescriptorReserve, room));
    budget = static_cast<std::int64_t>(room);
  }
  limits.Options.MaxConnections = static_cast<std::size_t>(budget);

  auto timeout = [&](std::string_view key, std::chrono::nanoseconds value, std::chrono::nanoseconds fallback) {
    if (value >= 1ms) return value;
    limits.Warnings.push_back(fmt::format("Invalid web.{} {}: must be at least 1ms; using {}", key,
                                          durationText(value), durationText(fallback)));
    return fallback;
  };
  limits.Options.ReadHeaderTimeout =
      timeout("read_header_timeout", web.ReadHeaderTimeout, defaults.ReadHeaderTimeout);
  limits.Options.IdleTimeout = timeout("idle_timeout", web.IdleTimeout, defaults.IdleTimeout);
  limits.Options.WriteTimeout = timeout("write_timeout", web.WriteTimeout, defaults.WriteTimeout);

  auto buffered = logger::ParseByteSize(web.MaxBufferedBytes);
  // The default has to parse as a byte size, since its result is dereferenced at once.
  const std::uint64_t fallback = *logger::ParseByteSize(defaults.MaxBufferedBytes);
  if (!buffered || *buffered == 0) {
    limits.Warnings.push_back(fmt::format("Invalid web.max_buffered_bytes {}: {}; using {}",
                                          Quote(web.MaxBufferedBytes),
                                          buffered ? "must be greater than zero" : buffered.error().Message,
                                          defaults.MaxBufferedBytes));
  }
  limits.Options.MaxBufferedBytes = static_cast<std::size_t>(buffered && *buffered > 0 ? *buffered : fallback);
  return limits;
}

}  // namespace vantrel::server
