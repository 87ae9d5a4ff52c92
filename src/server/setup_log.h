#pragma once

#include <expected>

#include "lib/base/error.h"
#include "src/logger/config.h"

namespace vantrel::server {

// Switches the logger from the console to the rotating log file of the log
// section. A size text that cannot be read is logged, leaves the console form
// in place and is returned.
[[nodiscard]] std::expected<void, Error> SetupLog(const logger::Config& config);

}  // namespace vantrel::server
