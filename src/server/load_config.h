#pragma once

#include <string>

#include "src/config/settings.h"
#include "src/server/configuration.h"

namespace vantrel::server {

// Logs a load's message at its level; warnings and errors of the
// configuration go to the log and, when that is the file, to standard
// error too.
void LogMessage(const Message& message);

// The scrape-URI override: a non-empty option value replaces the scrape URI
// of settings, with an info line.
void OverrideScrapeUri(const std::string& optionValue, config::Settings& settings);

}  // namespace vantrel::server
