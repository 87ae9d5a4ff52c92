/*
 * Ties the keys of the configuration file to the struct members they fill, and reports keys that
 * match none. ConfigFields and SettingsFields each build one table; withFileRecords hands both to
 * the key walkers, so the list of known keys and the search for unknown ones follow the same
 * tables. UnknownKeyWarnings turns the findings into text, from a finished search or straight from
 * the file's text.
 */
#include "src/exporter/config_schema.h"

#include <fmt/format.h>

#include "lib/base/quote.h"

namespace vantrel::exporter {

const yaml::Fields<Config>& ConfigFields() {
  // Built by the lambda on the first call and kept for the life of the program, so the returned
  // reference stays valid and later calls cost nothing.
  static const yaml::Fields<Config> fields = [] {
    yaml::Fields<logger::Config> log("logger.Config");
    log.String("level", &logger::Config::Level)
        .String("log_path", &logger::Config::LogPath)
        .String("max_size", &logger::Config::MaxSize)
        .Duration("max_age", &logger::Config::MaxAge);
    yaml::Fields<IPSetConfig> ipset("exporter.IPSetConfig");
    ipset.Int64("update_interval", &IPSetConfig::UpdateInterval)
        .Strings("names", &IPSetConfig::Names)
        .String("count_mode", &IPSetConfig::CountMode)
        .Bool("extended_metrics", &IPSetConfig::ExtendedMetrics)
        .Float64("max_listing_share", &IPSetConfig::MaxListingShare)
        .Strings("member_stats", &IPSetConfig::MemberStats)
        .Int64("member_stats_top", &IPSetConfig::MemberStatsTop);
    yaml::Fields<WebConfig> web("exporter.WebConfig");
    web.Int64("max_connections", &WebConfig::MaxConnections)
        .Duration("read_header_timeout", &WebConfig::ReadHeaderTimeout)
        .Duration("idle_timeout", &WebConfig::IdleTimeout)
        .Duration("write_timeout", &WebConfig::WriteTimeout)
        .String("max_buffered_bytes", &WebConfig::MaxBufferedBytes)
        .String("config_file", &WebConfig::ConfigFile)
        .Bool("status_page", &WebConfig::StatusPage)
        .Strict();
    // One table for a set's three keys, used below by both names and member_stats; it has to be
    // built before the nftables table that takes it.
    yaml::Fields<NftablesSetConfig> set("exporter.NftablesSetConfig");
    set.String("family", &NftablesSetConfig::Family)
        .String("table", &NftablesSetConfig::Table)
        .String("set", &NftablesSetConfig::Set)
        .Strict();
    yaml::Fields<NftablesConfig> nftables("exporter.NftablesConfig");
    // member_stats is also given MemberStatsWord, the member for a word such as "all" written in
    // place of the list.
    nftables.String("enabled", &NftablesConfig::Enabled)
        .Records("names", &NftablesConfig::Names, set)
        .Bool("extended_metrics", &NftablesConfig::ExtendedMetrics)
        .Records("member_stats", &NftablesConfig::MemberStats, set, &NftablesConfig::MemberStatsWord)
        .Int64("member_stats_top", &NftablesConfig::MemberStatsTop)
        .Strict();
    yaml::Fields<Config> config("exporter.Config");
    // The strings are the keys users write, so metricsPath keeps its capital among the underscored
    // names; respelling one would turn existing files' entries into unknown keys.
    config.Record("log", &Config::Logging, log)
        .String("address", &Config::Address)
        .Int64("port", &Config::Port)
        .String("metricsPath", &Config::MetricsPath)
        .Record("ipset", &Config::IPSet, ipset)
        .Bool("exporter_metrics", &Config::ExporterMetrics)
        .Record("web", &Config::Web, web)
        .Record("nftables", &Config::Nftables, nftables);
    return config;
  }();
  return fields;
}

const yaml::Fields<config::Settings>& SettingsFields() {
  static const yaml::Fields<config::Settings> fields = [] {
    yaml::Fields<config::Settings> settings("config.Settings");
    settings.String("scrape_uri", &config::Settings::ScrapeUri)
        .Bool("insecure", &config::Settings::Insecure);
    return settings;
  }();
  return fields;
}

namespace {

// Calls walk with the records the file is read into: the unknown-key check
// and the list of known keys take them from here alike.
template <typename Walk>
auto withFileRecords(Walk walk) {
  // Both records are read from the same file, so a key known to either must not be reported. A
  // further record for the file belongs in this call.
  return walk(ConfigFields(), SettingsFields());
}

}  // namespace

std::vector<yaml::KnownKey> KnownKeys() {
  // Generic over the records because each table is a different Fields type.
  return withFileRecords([](const auto&... records) { return yaml::KnownKeys(records...); });
}

yaml::UnknownKeys FindUnknownKeys(const yaml::Document& doc) {
  return withFileRecords([&](const auto&... records) { return yaml::FindUnknownKeys(doc, records...); });
}

std::vector<std::string> UnknownKeyWarnings(const yaml::UnknownKeys& found) {
  std::vector<std::string> warnings;
  for (const yaml::UnknownKey& key : found.Keys) {
    // Strict findings get no "ignored" warning; they stay in found for the caller to deal with.
    if (key.Strict) continue;
    warnings.push_back(
        fmt::format("Unknown configuration key {} at line {}: ignored", Quote(key.Path), key.Line));
  }
  // Findings that were counted but not listed are summed up in one closing line.
  if (found.Unlisted > 0) {
    warnings.push_back(fmt::format("{} more unknown configuration keys not listed", found.Unlisted));
  }
  return warnings;
}

std::vector<std::string> UnknownKeyWarnings(std::string_view text) {
  auto doc = yaml::ComposeFirst(text);
  // Text that fails to compose and text without a document both give an empty list, so an empty
  // result does not show that the file could be read.
  if (!doc || !*doc) return {};
  return UnknownKeyWarnings(FindUnknownKeys(**doc));
}

}  // namespace vantrel::exporter
