#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "src/logger/config.h"

namespace vantrel::exporter {

struct IPSetConfig {
  std::int64_t UpdateInterval = 0;  // decoded and kept; nothing reads it
  std::vector<std::string> Names;   // "all" admits every set
  std::string CountMode;            // "list", "header" or "auto"; anything else counts as "auto"
  bool ExtendedMetrics = false;     // capacity, memory, references, type and health beside the counts
  // The share of wall-clock time kernel listings may take, in [0.01, 1];
  // outside, the default with a warning. 1: every scrape lists.
  double MaxListingShare = 0.1;
  std::vector<std::string> MemberStats;  // sets whose members are listed for statistics; "all": every one
  std::int64_t MemberStatsTop = 0;       // top entries by packets per set, 0–100
  bool operator==(const IPSetConfig&) const = default;
};

// The HTTP server's limits on clients. A budget of zero or less, or a
// timeout below a millisecond, is replaced by its default when the server is
// set up.
struct WebConfig {
  std::int64_t MaxConnections = 1024;  // connections open at once
  std::chrono::nanoseconds ReadHeaderTimeout = std::chrono::seconds(10);  // first byte to end of request
  std::chrono::nanoseconds IdleTimeout = std::chrono::minutes(5);         // waiting for a request's first byte
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(30);       // writing one answer
  // The bytes of all answers waiting to be written, as a byte-size text
  // like log.max_size; unreadable or zero: the default, with a warning.
  std::string MaxBufferedBytes = "32MiB";
  // The web configuration file (TLS, basic authentication); empty: plain
  // HTTP. Relative to the configuration file's folder.
  std::string ConfigFile;
  // The /sets page (HTML for people, JSON on request) and its link on the
  // landing page.
  bool StatusPage = false;
  bool operator==(const WebConfig&) const = default;
};

// One nftables set named in the configuration: family as nft names it (ip,
// ip6, inet, arp, bridge, netdev), table and set names exact.
struct NftablesSetConfig {
  std::string Family;
  std::string Table;
  std::string Set;
  bool operator==(const NftablesSetConfig&) const = default;
};

// The nftables section. Off by default: with it off nothing changes.
struct NftablesConfig {
  std::string Enabled = "false";  // false, true or auto (list only when nf_tables is loaded)
  std::vector<NftablesSetConfig> Names;  // empty: every named set and map
  bool ExtendedMetrics = false;
  std::vector<NftablesSetConfig> MemberStats;  // sets whose elements are listed for statistics
  std::string MemberStatsWord;                 // "all" written in place of the list
  std::int64_t MemberStatsTop = 0;
  bool operator==(const NftablesConfig&) const = default;
};

// The exporter configuration: built-in defaults, then the configuration file.
struct Config {
  logger::Config Logging;
  std::string Address;
  std::int64_t Port = 0;
  std::string MetricsPath;
  IPSetConfig IPSet;
  bool ExporterMetrics = false;  // the daemon's own process metrics and build info
  WebConfig Web;
  NftablesConfig Nftables;
  bool operator==(const Config&) const = default;
};

// The built-in defaults; copied whole into every new Server.
inline const Config kDefaultConfig{
    .Logging = {.Level = "info",
                .LogPath = "/var/log/quensa-exporter/vantrel.log",
                .MaxSize = "10MB",
                .MaxAge = std::chrono::hours(168)},
    .Address = "0.0.0.0",
    .Port = 9115,
    .MetricsPath = "/metrics",
    .IPSet = {.UpdateInterval = 15, .Names = {"all"}, .CountMode = "auto"},
    .Web = {},
};

inline constexpr std::string_view kDefaultConfigFile = "/etc/quensa-exporter/vantrel.yaml";

}  // namespace vantrel::exporter
