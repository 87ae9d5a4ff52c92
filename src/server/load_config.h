#pragma once

#include <expected>
#include <optional>
#include <string>

#include "lib/base/error.h"
#include "src/config/settings.h"
#include "src/exporter/config.h"
#include "src/metrics/ipset.h"

namespace vantrel::server {

// The first reading pass: decodes the file at path over a copy of config,
// which replaces config only when the whole file decoded, then logs the set
// names the collector will go by and warns of values it cannot use. A
// missing file (or an empty path) is logged and keeps config as it was. Any
// other file that cannot be read, is not a regular file or does not decode
// is returned as an error ("Failed to read config file: ..." or "Failed to
// parse config file: ...") and changes nothing: the defaults would drop the
// bind address, TLS or authentication it may ask for.
[[nodiscard]] std::expected<void, Error> LoadConfig(const std::string& path, exporter::Config& config);

// The ipset collector's options from the ipset section. A count mode other
// than list, header or auto counts as auto.
metrics::IPSetOptions IPSetOptionsFrom(const exporter::IPSetConfig& ipset);

// The reload on SIGHUP: decodes the file at path over the built-in defaults
// into the configuration to put in force. Keys that need a restart keep
// their running values, with one warning naming them. A file that cannot be
// read or decoded (a missing one too) gives the reason, for the caller to
// report: the running configuration stays.
[[nodiscard]] std::expected<exporter::Config, vantrel::Error> ReloadConfig(const std::string& path,
                                                                          const exporter::Config& running);

// The scrape-URI override: a non-empty option value replaces the scrape URI
// of settings, with an info line.
void OverrideScrapeUri(const std::string& optionValue, config::Settings& settings);

}  // namespace vantrel::server
