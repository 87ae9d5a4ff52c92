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
// names to the collector. A missing file (or an empty path) is logged and
// keeps config and the collector as they were. Any other file that cannot be
// read, is not a regular file or does not decode is returned as an error
// ("Failed to read config file: ..." or "Failed to parse config file: ...")
// and changes nothing: the defaults would drop the bind address, TLS or
// authentication it may ask for.
[[nodiscard]] std::expected<void, Error> LoadConfig(const std::string& path, exporter::Config& config,
                                                    metrics::IPSetCount& collector);

// The reload on SIGHUP: decodes the file at path over the built-in defaults
// and applies what can change while serving (the ipset section, the log
// level) at once. Keys that need a restart keep their running values, with
// one warning naming them. A file that cannot be read or decoded (a missing
// one too) changes nothing and gives one error line. running becomes the
// configuration in force. Returns whether the file was taken.
bool ReloadConfig(const std::string& path, exporter::Config& running, metrics::IPSetCount& collector);

// The scrape-URI override: a non-empty option value replaces the scrape URI
// of settings, with an info line.
void OverrideScrapeUri(const std::string& optionValue, config::Settings& settings);

}  // namespace vantrel::server
