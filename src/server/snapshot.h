#pragma once

#include "src/config/settings.h"
#include "src/exporter/config.h"
#include "src/server/options.h"

namespace vantrel::server {

// One reading of the configuration: the exporter record of the file (log,
// address, ipset, web), the scrape settings and the rate-limit options of the
// command line. Built whole by set-up and never changed afterwards: a new
// configuration is a new Snapshot. Shared as std::shared_ptr<const
// Snapshot>, so whoever took one keeps it, unchanged, while it holds it.
struct Snapshot {
  exporter::Config Config;
  config::Settings Settings;
  RateLimitOptions RateLimit;
  bool operator==(const Snapshot&) const = default;
};

}  // namespace vantrel::server
