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
#include "src/utils/notify.h"
#include "lib/webconfig/reloader.h"

namespace vantrel::server {
namespace {

// A list as "[a b]".
std::string listText(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}


// Reads and decodes the file over a copy of base. Errors carry the texts the
// operator sees; Errno is ENOENT only for a file that is not there.
std::expected<exporter::Config, vantrel::Error> decodeFile(const std::string& path, const exporter::Config& base) {
  auto data = ReadRegularFile(path, exporter::kMaxConfigFileSize);
  if (!data) {
    return std::unexpected(vantrel::Error{"Failed to read config file: " + data.error().Message, data.error().Errno});
  }
  // Before decoding, so a typo shows beside the error it may explain.
  for (const std::string& warning : exporter::UnknownKeyWarnings(*data)) logger::ConfigWarnf("{}", warning);
  // Decoded into a copy: after a type error not even the keys that did
  // decode may be used.
  exporter::Config decoded = base;
  if (auto decodedOk = yaml::Unmarshal(*data, exporter::ConfigFields(), decoded); !decodedOk) {
    return std::unexpected(vantrel::Error{"Failed to parse config file: " + decodedOk.error().Message});
  }
  return decoded;
}

// Hands the ipset section to the collector; the values it cannot take are
// warned about.
void applyIPSet(const exporter::IPSetConfig& ipset, metrics::IPSetCount& collector) {
  // The collector keeps its filter when handed an empty list.
  collector.SetNames(ipset.Names);
  auto mode = metrics::ParseCountMode(ipset.CountMode);
  if (!mode) {
    logger::ConfigWarnf("Invalid value {} for ipset.count_mode (want list, header or auto): using auto",
                        Quote(ipset.CountMode));
  }
  collector.SetCountMode(mode.value_or(metrics::CountMode::Auto));
  collector.SetExtendedMetrics(ipset.ExtendedMetrics);
  const ListingShareOption share = CheckListingShare(ipset.MaxListingShare);
  if (share.Warning) logger::ConfigWarnf("{}", *share.Warning);
  collector.SetMaxListingShare(share.Share);
}

// The keys a reload cannot apply, with their running values put back into
// next; their names, in file order.
std::vector<std::string> keepFixed(const exporter::Config& running, exporter::Config& next) {
  std::vector<std::string> kept;
  auto keep = [&](auto& nextValue, const auto& runningValue, std::string name) {
    if (nextValue == runningValue) return;
    nextValue = runningValue;
    kept.push_back(std::move(name));
  };
  keep(next.Logging.LogPath, running.Logging.LogPath, "log.log_path");
  // The rotating file takes its size and age when it is made.
  keep(next.Logging.MaxSize, running.Logging.MaxSize, "log.max_size");
  keep(next.Logging.MaxAge, running.Logging.MaxAge, "log.max_age");
  keep(next.Address, running.Address, "address");
  keep(next.Port, running.Port, "port");
  keep(next.MetricsPath, running.MetricsPath, "metricsPath");
  keep(next.ExporterMetrics, running.ExporterMetrics, "exporter_metrics");
  // The HTTP server takes its budget and timeouts when it is made.
  keep(next.Web.MaxConnections, running.Web.MaxConnections, "web.max_connections");
  keep(next.Web.ReadHeaderTimeout, running.Web.ReadHeaderTimeout, "web.read_header_timeout");
  keep(next.Web.IdleTimeout, running.Web.IdleTimeout, "web.idle_timeout");
  keep(next.Web.WriteTimeout, running.Web.WriteTimeout, "web.write_timeout");
  keep(next.Web.ConfigFile, running.Web.ConfigFile, "web.config_file");
  return kept;
}

}  // namespace

std::expected<void, vantrel::Error> LoadConfig(const std::string& path, exporter::Config& config,
                                               metrics::IPSetCount& collector) {
  auto decoded = decodeFile(path, config);
  if (!decoded) {
    // Only a file that is not there keeps the defaults; one that is there
    // but cannot be used may hold a bind address, TLS or authentication.
    if (decoded.error().Errno != ENOENT) return std::unexpected(decoded.error());
    logger::Errorf("{}", decoded.error().Message);
    logger::Infof("Use default config");
    return {};
  }
  config = std::move(*decoded);
  logger::Infof("Loaded config file from: {}", path);
  logger::Infof("CommonConfig file loaded");
  // The line shows the list from the file, even an empty one.
  logger::Infof("IPSet collector configured with names: {}", listText(config.IPSet.Names));
  applyIPSet(config.IPSet, collector);
  return {};
}

bool ReloadConfig(const std::string& path, exporter::Config& running, metrics::IPSetCount& collector) {
  auto next = decodeFile(path, exporter::kDefaultConfig);
  if (!next) {
    logger::ConfigErrorf("{}; keeping the running configuration", next.error().Message);
    return false;
  }
  std::vector<std::string> kept = keepFixed(running, *next);
  if (!kept.empty()) {
    logger::ConfigWarnf("Config file {}: {} changed; that takes effect at the next restart", path,
                        fmt::join(kept, ", "));
  }
  applyIPSet(next->IPSet, collector);
  // Its own warnings ("unknown log level") go where they always go.
  if (next->Logging.Level != running.Logging.Level) logger::SetLevelByName(next->Logging.Level);
  running = std::move(*next);
  logger::Infof("Reloaded config file from: {}", path);
  return true;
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

namespace vantrel::server {

void Server::Reload() {
  utils::NotifyReloading();
  ReloadConfig(exporter::ConfigFileFlag(), CommonConfig, metrics::DefaultIPSetCount());
  // The web configuration is read again when its files changed; it logs
  // what it took or refused.
  if (webConfig) webConfig->Current();
  utils::NotifyReady();
}

}  // namespace vantrel::server
