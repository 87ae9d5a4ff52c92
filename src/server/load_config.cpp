#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/yaml/decode.h"
#include "src/config/flags.h"
#include "src/exporter/config_schema.h"
#include "src/exporter/flags.h"
#include "src/exporter/unpack.h"
#include "src/logger/logger.h"
#include "src/metrics/ipset.h"
#include "src/server/server.h"

namespace vantrel::server {
namespace {

// A list as "[a b]".
std::string listText(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace

// Never fails set-up: a file that cannot be read or decoded leaves the
// built-in defaults and the set-name filter as they were.
std::expected<void, vantrel::Error> Server::loadConfig() {
  const std::string& path = exporter::ConfigFileFlag();
  auto data = exporter::ReadConfigFile(path);
  if (!data) {
    logger::Errorf("Failed to read config file: {}", data.error().Message);
    logger::Infof("Use default config");
    return {};
  }
  // Decoded into a copy: after a type error not even the keys that did
  // decode may reach CommonConfig.
  exporter::Config decoded = CommonConfig;
  if (auto decodedOk = yaml::Unmarshal(*data, exporter::ConfigFields(), decoded); !decodedOk) {
    logger::Errorf("Failed to parse config file: {}", decodedOk.error().Message);
    logger::Infof("Use default config");
    return {};
  }
  CommonConfig = std::move(decoded);
  logger::Infof("Loaded config file from: {}", path);
  logger::Infof("CommonConfig file loaded");

  // The collector keeps its filter when handed an empty list, yet the line
  // shows the list from the file.
  metrics::DefaultIPSetCount().SetNames(CommonConfig.IPSet.Names);
  logger::Infof("IPSet collector configured with names: {}", listText(CommonConfig.IPSet.Names));
  return {};
}

void Server::overrideScrapeUri() {
  const std::string& uri = config::ScrapeUriFlag();
  if (uri.empty()) return;
  logger::Infof("Using command-line parameters to override configuration parameters");
  ExporterConfig.ScrapeUri = uri;
}

}  // namespace vantrel::server
