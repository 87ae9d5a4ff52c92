#include "src/server/load_config.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/base/quote.h"
#include "lib/base/read_file.h"
#include "lib/yaml/decode.h"
#include "lib/yaml/node.h"
#include "lib/yaml/resolve.h"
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

const yaml::Node& deref(const yaml::Node& n) {
  return n.Kind == yaml::NodeKind::Alias && n.Target ? *n.Target : n;
}

// The value of key in a mapping, looking through merge keys too. Merges may
// fan out through aliases, so the mappings looked into are counted: past
// the budget, the search gives up and says so.
struct Lookup {
  int budget = 10'000;
  bool gaveUp = false;

  const yaml::Node* find(const yaml::Node& node, std::string_view key) {
    const yaml::Node& map = deref(node);
    if (map.Kind != yaml::NodeKind::Mapping) return nullptr;
    if (--budget < 0) {
      gaveUp = true;
      return nullptr;
    }
    for (std::size_t i = 0; i + 1 < map.Children.size(); i += 2) {
      const yaml::Node& k = deref(*map.Children[i]);
      if (k.Kind == yaml::NodeKind::Scalar && k.Value == key) return map.Children[i + 1];
    }
    for (std::size_t i = 0; i + 1 < map.Children.size() && !gaveUp; i += 2) {
      const yaml::Node& k = deref(*map.Children[i]);
      if (k.Kind != yaml::NodeKind::Scalar || k.Value != "<<") continue;
      const yaml::Node& merged = deref(*map.Children[i + 1]);
      if (merged.Kind == yaml::NodeKind::Sequence) {
        for (const yaml::Node* item : merged.Children) {
          if (const yaml::Node* found = find(*item, key)) return found;
          if (gaveUp) return nullptr;
        }
      } else if (const yaml::Node* found = find(merged, key)) {
        return found;
      }
    }
    return nullptr;
  }
};

// Whether a file that failed to decode asks for a web configuration file.
// Without a document to look into (a syntax error), any line that mentions
// the key outside a comment counts: serving plain HTTP by mistake is worse
// than not starting.
bool namesWebConfigFile(std::string_view text) {
  auto doc = yaml::ComposeFirst(text);
  if (!doc) {
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      line = line.substr(0, line.find('#'));
      if (line.find("config_file") != std::string_view::npos) return true;
      start = end + 1;
    }
    return false;
  }
  if (!*doc) return false;
  Lookup lookup;
  const yaml::Node* web = lookup.find((*doc)->Root(), "web");
  const yaml::Node* file = web ? lookup.find(*web, "config_file") : nullptr;
  if (lookup.gaveUp) return true;  // a file built to hide it: assume it is there
  if (!file) return false;
  const yaml::Node& value = deref(*file);
  if (value.Kind != yaml::NodeKind::Scalar) return true;  // a wrong type still asks for one
  auto scalar = yaml::Resolve(value.Value, value.Tag, value.Plain);
  return !(scalar && scalar->Kind == yaml::ScalarKind::Null) && !value.Value.empty();
}

}  // namespace

std::expected<void, vantrel::Error> LoadConfig(const std::string& path, exporter::Config& config) {
  auto data = ReadRegularFile(path, exporter::kMaxConfigFileSize);
  if (!data) {
    logger::Errorf("Failed to read config file: {}", data.error().Message);
    logger::Infof("Use default config");
    return {};
  }
  // Before decoding, so a typo shows beside the error it may explain.
  for (const std::string& warning : exporter::UnknownKeyWarnings(*data)) logger::Warnf("{}", warning);
  // Decoded into a copy: after a type error not even the keys that did
  // decode may reach config.
  exporter::Config decoded = config;
  if (auto decodedOk = yaml::Unmarshal(*data, exporter::ConfigFields(), decoded); !decodedOk) {
    logger::Errorf("Failed to parse config file: {}", decodedOk.error().Message);
    // The defaults would serve plain HTTP to whoever asked for TLS or
    // authentication.
    if (namesWebConfigFile(*data)) {
      return std::unexpected(vantrel::Error{fmt::format(
          "config file {} names a web configuration file (web.config_file) but could not be parsed; "
          "refusing to serve without it",
          path)});
    }
    logger::Infof("Use default config");
    return {};
  }
  config = std::move(decoded);
  logger::Infof("Loaded config file from: {}", path);
  logger::Infof("CommonConfig file loaded");

  // An empty list admits every set, yet the line shows the list from the file.
  logger::Infof("IPSet collector configured with names: {}", listText(config.IPSet.Names));
  if (!metrics::ParseCountMode(config.IPSet.CountMode)) {
    logger::Warnf("Invalid value {} for ipset.count_mode (want list, header or auto): using auto",
                  Quote(config.IPSet.CountMode));
  }
  if (const ListingShareOption share = CheckListingShare(config.IPSet.MaxListingShare); share.Warning) {
    logger::Warnf("{}", *share.Warning);
  }
  if (const std::int64_t top = std::clamp<std::int64_t>(config.IPSet.MemberStatsTop, 0, metrics::kMaxMemberStatsTop);
      top != config.IPSet.MemberStatsTop) {
    logger::Warnf("Invalid value {} for ipset.member_stats_top (want 0 to {}): using {}", config.IPSet.MemberStatsTop,
                  metrics::kMaxMemberStatsTop, top);
  }
  return {};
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
