#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/http/server.h"
#include "src/exporter/config.h"

namespace vantrel::server {

// Descriptors kept out of the connection budget for the daemon's own files:
// standard streams, log file, listener, the event loop's own, one netlink
// socket per running scrape.
inline constexpr std::uint64_t kDescriptorReserve = 64;

struct WebLimits {
  http::ServerOptions Options;
  std::vector<std::string> Warnings;  // one line per value replaced or lowered
};

// The HTTP server's options from the web section. A budget of zero or less,
// or a timeout below one millisecond, gets its default; a budget the
// open-file limit cannot hold is lowered to that limit less the reserve.
// Pure: the caller logs the warnings.
WebLimits CheckWebConfig(const exporter::WebConfig& web, std::uint64_t openFileLimit);

}  // namespace vantrel::server
