#include "src/server/load_config.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/base/quote.h"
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

void LoadConfig(const std::string& path, exporter::Config& config, metrics::IPSetCount& collector) {
  auto data = exporter::ReadConfigFile(path);
  if (!data) {
    logger::Errorf("Failed to read config file: {}", data.error().Message);
    logger::Infof("Use default config");
    return;
  }
  // Decoded into a copy: after a type error not even the keys that did
  // decode may reach config.
  exporter::Config decoded = config;
  if (auto decodedOk = yaml::Unmarshal(*data, exporter::ConfigFields(), decoded); !decodedOk) {
    logger::Errorf("Failed to parse config file: {}", decodedOk.error().Message);
    logger::Infof("Use default config");
    return;
  }
  config = std::move(decoded);
  logger::Infof("Loaded config file from: {}", path);
  logger::Infof("CommonConfig file loaded");

  // The collector keeps its filter when handed an empty list, yet the line
  // shows the list from the file.
  collector.SetNames(config.IPSet.Names);
  logger::Infof("IPSet collector configured with names: {}", listText(config.IPSet.Names));

  auto mode = metrics::ParseCountMode(config.IPSet.CountMode);
  if (!mode) {
    logger::Warnf("Invalid value {} for ipset.count_mode (want list, header or auto): using list",
                  Quote(config.IPSet.CountMode));
  }
  collector.SetCountMode(mode.value_or(metrics::CountMode::List));
  collector.SetExtendedMetrics(config.IPSet.ExtendedMetrics);
}

void OverrideScrapeUri(const std::string& optionValue, config::Settings& settings) {
  if (optionValue.empty()) return;
  logger::Infof("Using command-line parameters to override configuration parameters");
  settings.ScrapeUri = optionValue;
}

std::expected<void, vantrel::Error> Server::loadConfig() {
  LoadConfig(exporter::ConfigFileFlag(), CommonConfig, metrics::DefaultIPSetCount());
  return {};
}

void Server::overrideScrapeUri() { OverrideScrapeUri(config::ScrapeUriFlag(), ExporterConfig); }

}  // namespace vantrel::server
