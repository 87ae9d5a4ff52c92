#include <cstdint>

#include "src/logger/byte_size.h"
#include "src/logger/file_rotator.h"
#include "src/logger/logger.h"
#include "src/server/server.h"

namespace vantrel::server {

// Switches the logger from the console to the rotating log file. A size text
// that cannot be read leaves the console form in place and fails set-up.
std::expected<void, vantrel::Error> Server::setupLog() {
  const logger::Config& cfg = CommonConfig.Logging;
  auto maxSize = logger::ParseByteSize(cfg.MaxSize);
  if (!maxSize) {
    logger::Errorf("Parsing log size failed: {}", maxSize.error().Message);
    return std::unexpected(maxSize.error());
  }
  // ParseByteSize refuses anything from 2^63 up, so this cannot go negative.
  auto rotator = logger::NewConfig(cfg.LogPath, static_cast<std::int64_t>(*maxSize), cfg.MaxAge);
  logger::Init(rotator, cfg.Level);
  return {};
}

}  // namespace vantrel::server
