#include "src/server/setup_log.h"

#include <cstdint>
#include <string>

#include "src/logger/byte_size.h"
#include "src/logger/file_rotator.h"
#include "src/logger/logger.h"
#include "src/server/server.h"

namespace vantrel::server {

std::expected<void, Error> SetupLog(const logger::Config& cfg) {
  auto maxSize = logger::ParseByteSize(cfg.MaxSize);
  if (!maxSize) {
    logger::Errorf("Parsing log size failed: {}", maxSize.error().Message);
    return std::unexpected(maxSize.error());
  }
  // ParseByteSize refuses anything from 2^63 up, so this cannot go negative.
  const auto maxSizeBytes = static_cast<std::int64_t>(*maxSize);
  for (const std::string& warning : logger::LimitWarnings(maxSizeBytes, cfg.MaxAge)) logger::ConfigWarnf("{}", warning);
  auto rotator = logger::NewConfig(cfg.LogPath, maxSizeBytes, cfg.MaxAge);
  logger::Init(rotator, cfg.Level);
  return {};
}

std::expected<void, vantrel::Error> Server::setupLog(const logger::Config& config) { return SetupLog(config); }

}  // namespace vantrel::server
