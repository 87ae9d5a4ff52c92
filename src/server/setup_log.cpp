/*
 * Puts the log section in force, checking the size limit first so that an unreadable one returns
 * before the logger is replaced.
 */
#include "src/server/setup_log.h"

#include "src/logger/file_rotator.h"
#include "src/logger/logger.h"
#include "src/server/server.h"

namespace vantrel::server {

std::expected<void, Error> SetupLog(const LogSettings& log, const std::vector<std::string>& warnings) {
  if (!log.MaxSize) {
    logger::Errorf("Parsing log size failed: {}", log.MaxSize.error().Message);
    return std::unexpected(log.MaxSize.error());
  }
  for (const std::string& warning : warnings) logger::ConfigWarnf("{}", warning);
  auto rotator = logger::NewConfig(log.Path, *log.MaxSize, log.MaxAge);
  logger::Init(rotator, log.Level);
  return {};
}

// Passes on the log messages alone; SetUp logs the scrape ones after the HTTP step.
std::expected<void, vantrel::Error> Server::setupLog(const LogSettings& log, const Messages& said) {
  return SetupLog(log, said.Log);
}

}  // namespace vantrel::server
