#pragma once

// How the configuration file's keys map onto the settings records. Both
// reading passes decode the same top-level mapping, each with its own keys.

#include <string>
#include <string_view>
#include <vector>

#include "lib/yaml/decode.h"
#include "src/config/settings.h"
#include "src/exporter/config.h"

namespace vantrel::exporter {

// log, address, port, metricsPath, ipset, exporter_metrics, web.
const yaml::Fields<Config>& ConfigFields();

// scrape_uri, insecure.
const yaml::Fields<config::Settings>& SettingsFields();

// Every key of the configuration file that either reading pass reads,
// walked from the records the unknown-key check is given, so the list
// cannot differ from what the daemon accepts.
std::vector<yaml::KnownKey> KnownKeys();

// The keys of the configuration file that neither reading pass reads.
yaml::UnknownKeys FindUnknownKeys(const yaml::Document& doc);

// One line per key of the configuration file that neither reading pass
// reads, in document order, but for those of the strict sections (web:,
// nftables:), which are errors:
//   Unknown configuration key "wbe" at line 7: ignored
// Pure: the caller logs them.
std::vector<std::string> UnknownKeyWarnings(const yaml::UnknownKeys& found);
// The same for the file's text. A text that does not compose gives none:
// decoding reports it.
std::vector<std::string> UnknownKeyWarnings(std::string_view text);

}  // namespace vantrel::exporter
