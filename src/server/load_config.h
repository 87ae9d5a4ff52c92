#pragma once

#include <expected>
#include <string>

#include "lib/base/error.h"
#include "src/config/settings.h"
#include "src/exporter/config.h"
#include "src/metrics/ipset.h"

namespace vantrel::server {

// The first reading pass: decodes the file at path over a copy of config,
// which replaces config only when the whole file decoded, then logs the set
// names the collector will go by and warns of a count mode it cannot use. A
// file that cannot be read or decoded is logged and leaves config as it was;
// it fails set-up only when it names a web configuration file
// (web.config_file), since the defaults would serve plain HTTP where TLS or
// authentication was asked for.
[[nodiscard]] std::expected<void, Error> LoadConfig(const std::string& path, exporter::Config& config);

// The ipset collector's options from the ipset section. A count mode other
// than list, header or auto counts as list.
metrics::IPSetOptions IPSetOptionsFrom(const exporter::IPSetConfig& ipset);

// The scrape-URI override: a non-empty option value replaces the scrape URI
// of settings, with an info line.
void OverrideScrapeUri(const std::string& optionValue, config::Settings& settings);

}  // namespace vantrel::server
