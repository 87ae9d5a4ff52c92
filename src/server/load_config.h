#pragma once

#include <expected>
#include <string>

#include "lib/base/error.h"
#include "src/config/settings.h"
#include "src/exporter/config.h"

namespace vantrel::metrics {
class IPSetCount;
}

namespace vantrel::server {

// The first reading pass: decodes the file at path over a copy of config,
// which replaces config only when the whole file decoded, then hands the set
// names to the collector. A file that cannot be read or decoded is logged
// and leaves config and the collector as they were; it fails set-up only when
// it names a web configuration file (web.config_file), since the defaults
// would serve plain HTTP where TLS or authentication was asked for.
[[nodiscard]] std::expected<void, Error> LoadConfig(const std::string& path, exporter::Config& config,
                                                    metrics::IPSetCount& collector);

// The scrape-URI override: a non-empty option value replaces the scrape URI
// of settings, with an info line.
void OverrideScrapeUri(const std::string& optionValue, config::Settings& settings);

}  // namespace vantrel::server
