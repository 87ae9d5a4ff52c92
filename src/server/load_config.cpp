#include "src/server/load_config.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include "src/logger/byte_size.h"
#include "src/logger/file_rotator.h"
#include "src/logger/logger.h"
#include "src/metrics/ipset.h"
#include "src/server/ipset_options.h"
#include "src/server/server.h"
#include "src/utils/notify.h"
#include "src/utils/open_files.h"
#include "src/server/web_options.h"
#include "lib/http/server.h"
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

// Warns of the ipset values the collector cannot use (IPSetOptionsFrom
// replaces them).
void warnIPSet(const exporter::IPSetConfig& ipset) {
  if (!metrics::ParseCountMode(ipset.CountMode)) {
    logger::ConfigWarnf("Invalid value {} for ipset.count_mode (want list, header or auto): using auto",
                        Quote(ipset.CountMode));
  }
  if (const ListingShareOption share = CheckListingShare(ipset.MaxListingShare); share.Warning) {
    logger::ConfigWarnf("{}", *share.Warning);
  }
  if (const std::int64_t top = std::clamp<std::int64_t>(ipset.MemberStatsTop, 0, metrics::kMaxMemberStatsTop);
      top != ipset.MemberStatsTop) {
    logger::ConfigWarnf("Invalid value {} for ipset.member_stats_top (want 0 to {}): using {}", ipset.MemberStatsTop,
                        metrics::kMaxMemberStatsTop, top);
  }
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
  keep(next.Address, running.Address, "address");
  keep(next.Port, running.Port, "port");
  keep(next.MetricsPath, running.MetricsPath, "metricsPath");
  keep(next.Web.ConfigFile, running.Web.ConfigFile, "web.config_file");
  keep(next.Web.StatusPage, running.Web.StatusPage, "web.status_page");
  return kept;
}

}  // namespace

std::expected<void, vantrel::Error> LoadConfig(const std::string& path, exporter::Config& config) {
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
  // An empty list admits every set, yet the line shows the list from the file.
  logger::Infof("IPSet collector configured with names: {}", listText(config.IPSet.Names));
  warnIPSet(config.IPSet);
  return {};
}

std::expected<exporter::Config, vantrel::Error> ReloadConfig(const std::string& path,
                                                            const exporter::Config& running) {
  auto next = decodeFile(path, exporter::kDefaultConfig);
  if (!next) return std::unexpected(next.error());
  // Checked as at start, where a bad size stops set-up.
  if (auto size = logger::ParseByteSize(next->Logging.MaxSize); !size) {
    return std::unexpected(vantrel::Error{"Parsing log size failed: " + size.error().Message});
  }
  std::vector<std::string> kept = keepFixed(running, *next);
  if (!kept.empty()) {
    logger::ConfigWarnf("Config file {}: {} changed; that takes effect at the next restart", path,
                        fmt::join(kept, ", "));
  }
  warnIPSet(next->IPSet);
  return std::move(*next);
}

metrics::IPSetOptions IPSetOptionsFrom(const exporter::IPSetConfig& ipset) {
  return {.Names = ipset.Names,
          .Mode = metrics::ParseCountMode(ipset.CountMode).value_or(metrics::CountMode::Auto),
          .ExtendedMetrics = ipset.ExtendedMetrics,
          .MaxListingShare = CheckListingShare(ipset.MaxListingShare).Share,
          .MemberStats = ipset.MemberStats,
          .MemberStatsTop = static_cast<int>(std::clamp<std::int64_t>(ipset.MemberStatsTop, 0, metrics::kMaxMemberStatsTop))};
}

void OverrideScrapeUri(const std::string& optionValue, config::Settings& settings) {
  if (optionValue.empty()) return;
  logger::Infof("Using command-line parameters to override configuration parameters");
  settings.ScrapeUri = optionValue;
}

std::expected<void, vantrel::Error> Server::loadConfig(exporter::Config& config) {
  return LoadConfig(exporter::ConfigFileFlag(), config);
}

void Server::overrideScrapeUri(config::Settings& settings) { OverrideScrapeUri(config::ScrapeUriFlag(), settings); }

}  // namespace vantrel::server

namespace vantrel::server {

void Server::Reload() {
  utils::NotifyReloading();
  logger::ReopenLogFile();
  const std::string path = exporter::ConfigFileFlag();
  std::shared_ptr<const Snapshot> running = Current();
  auto config = ReloadConfig(path, running->Config);
  if (!config) {
    // The state first: a reader who saw the line scrapes what it says.
    reloadState->LastSuccessful.store(false);
    logger::ConfigErrorf("{}; keeping the running configuration", config.error().Message);
    utils::NotifyReloadResult(config.error().Message);
  } else {
    const bool levelChanged = config->Logging.Level != running->Config.Logging.Level;
    Snapshot next = *running;
    next.Config = std::move(*config);
    // In force in one step: a scrape already running finishes with the
    // options it started with.
    Apply(std::make_shared<const Snapshot>(std::move(next)));
    // Its own warnings (an unknown level) go where they always go.
    if (levelChanged) logger::SetLevelByName(Current()->Config.Logging.Level);
    const logger::Config& logging = Current()->Config.Logging;
    // Checked by ReloadConfig; ParseByteSize refuses anything from 2^63 up.
    const auto maxSize = static_cast<std::int64_t>(logger::ParseByteSize(logging.MaxSize).value_or(0));
    logger::WithOutput([&](logger::Output* out) {
      if (auto* rotator = dynamic_cast<logger::FileRotator*>(out)) rotator->SetLimits(maxSize, logging.MaxAge);
    });
    // Each small limit is warned about once, when it is first set.
    const logger::Config& was = running->Config.Logging;
    const std::vector<std::string> warned = logger::LimitWarnings(
        static_cast<std::int64_t>(logger::ParseByteSize(was.MaxSize).value_or(0)), was.MaxAge);
    for (const std::string& warning : logger::LimitWarnings(maxSize, logging.MaxAge)) {
      if (std::find(warned.begin(), warned.end(), warning) == warned.end()) logger::ConfigWarnf("{}", warning);
    }
    const exporter::WebConfig& web = Current()->Config.Web;
    if (web != running->Config.Web && server) {
      WebLimits limits = CheckWebConfig(web, utils::OpenFileLimit());
      for (const std::string& warning : limits.Warnings) logger::ConfigWarnf("{}", warning);
      server->SetLimits(limits.Options);
    }
    reloadState->LastSuccessSeconds.store(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    reloadState->LastSuccessful.store(true);
    logger::Infof("Reloaded config file from: {}", path);
    utils::NotifyReloadResult(std::nullopt);
  }
  // The web configuration is read again when its files changed; it logs
  // what it took or refused.
  if (webConfig) webConfig->Current();
  utils::NotifyReady();
}

}  // namespace vantrel::server
