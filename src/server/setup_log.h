#pragma once

#include <expected>

#include "lib/base/error.h"
#include <string>
#include <vector>

#include "src/server/configuration.h"

namespace vantrel::server {

// Switches the logger from the console to the rotating log file of the log
// section, after the warnings about its limits. A size text that could not
// be read is logged, leaves the console form in place and is returned.
[[nodiscard]] std::expected<void, Error> SetupLog(const LogSettings& log, const std::vector<std::string>& warnings);

}  // namespace vantrel::server
