#pragma once

// How the configuration file's keys map onto the settings records. Both
// reading passes decode the same top-level mapping, each with its own keys.

#include "lib/yaml/decode.h"
#include "src/config/settings.h"
#include "src/exporter/config.h"

namespace vantrel::exporter {

// log, address, port, metricsPath, ipset, exporter_metrics, web.
const yaml::Fields<Config>& ConfigFields();

// scrape_uri, insecure.
const yaml::Fields<config::Settings>& SettingsFields();

}  // namespace vantrel::exporter
