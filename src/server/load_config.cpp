#include "src/server/load_config.h"

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/base/quote.h"
#include "lib/base/read_file.h"
#include "lib/yaml/decode.h"
#include "src/config/flags.h"
#include "src/exporter/config_schema.h"
#include "src/exporter/flags.h"
#include "src/exporter/unpack.h"
#include "src/logger/logger.h"
#include "src/metrics/ipset.h"
#include "src/server/ipset_options.h"
#include "src/server/server.h"

namespace vantrel::server {
namespace {

// A list as "[a b]".
std::string listText(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

}  // namespace

std::expected<void, vantrel::Error> LoadConfig(const std::string& path, exporter::Config& config,
                                               metrics::IPSetCount& collector) {
  auto data = ReadRegularFile(path, exporter::kMaxConfigFileSize);
  if (!data) {
    // Only a file that is not there keeps the defaults; one that is there
    // but cannot be used may hold a bind address, TLS or authentication.
    if (data.error().Errno != ENOENT) {
      return std::unexpected(vantrel::Error{"Failed to read config file: " + data.error().Message});
    }
    logger::Errorf("Failed to read config file: {}", data.error().Message);
    logger::Infof("Use default config");
    return {};
  }
  // Before decoding, so a typo shows beside the error it may explain.
  for (const std::string& warning : exporter::UnknownKeyWarnings(*data)) {
    logger::ConfigWarnf("{}", warning);
  }
  // Decoded into a copy: after a type error not even the keys that did
  // decode may reach config.
  exporter::Config decoded = config;
  if (auto decodedOk = yaml::Unmarshal(*data, exporter::ConfigFields(), decoded); !decodedOk) {
    return std::unexpected(vantrel::Error{"Failed to parse config file: " + decodedOk.error().Message});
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
    logger::ConfigWarnf("Invalid value {} for ipset.count_mode (want list, header or auto): using auto",
                  Quote(config.IPSet.CountMode));
  }
  collector.SetCountMode(mode.value_or(metrics::CountMode::Auto));
  collector.SetExtendedMetrics(config.IPSet.ExtendedMetrics);
  const ListingShareOption share = CheckListingShare(config.IPSet.MaxListingShare);
  if (share.Warning) logger::ConfigWarnf("{}", *share.Warning);
  collector.SetMaxListingShare(share.Share);
  return {};
}

void OverrideScrapeUri(const std::string& optionValue, config::Settings& settings) {
  if (optionValue.empty()) return;
  logger::Infof("Using command-line parameters to override configuration parameters");
  settings.ScrapeUri = optionValue;
}

std::expected<void, vantrel::Error> Server::loadConfig() {
  return LoadConfig(exporter::ConfigFileFlag(), CommonConfig, metrics::DefaultIPSetCount());
}

void Server::overrideScrapeUri() { OverrideScrapeUri(config::ScrapeUriFlag(), ExporterConfig); }

}  // namespace vantrel::server
