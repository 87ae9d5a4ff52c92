/*
 * Turns the bytes of a configuration file into one checked Configuration plus the messages to log
 * about it. Load decodes the YAML over a set of defaults, collects key problems, and hands the
 * record to check, which builds the typed options of each part and sorts what it finds into
 * warnings and one possible reason to refuse. On a reload, keepFixed first puts back the values
 * that need a restart, so check derives everything from the record that will be in force. Failures
 * travel in the returned value, and messages gathered before a failure are returned with it.
 */
#include "src/server/configuration.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/base/quote.h"
#include "lib/base/read_file.h"
#include "lib/yaml/decode.h"
#include "src/exporter/config_schema.h"
#include "src/exporter/unpack.h"
#include "src/logger/byte_size.h"
#include "src/logger/file_rotator.h"
#include "src/server/ipset_options.h"
#include "src/server/web_options.h"

namespace vantrel::server {
namespace {

// A list as "[a b]".
std::string listText(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

// What the typed values of one record are, with what to tell about them.
struct Checked {
  Configuration Value;
  std::vector<std::string> Warnings;  // ipset and nftables values replaced
  // Kept apart from Warnings because a reload filters each kind by its own rule: log texts one by
  // one, web texts by whether the section changed.
  std::vector<std::string> LogWarnings;
  std::vector<std::string> WebWarnings;
  std::optional<std::string> Invalid;  // a value that means nothing: the file is refused
};

// A bad value here never refuses the file: each one is replaced by a usable value and a warning is
// added, unlike nftablesOptions, which can also report a value as invalid.
metrics::IPSetOptions ipsetOptions(const exporter::IPSetConfig& ipset, std::vector<std::string>& warnings) {
  const std::optional<metrics::CountMode> mode = metrics::ParseCountMode(ipset.CountMode);
  if (!mode) {
    warnings.push_back(fmt::format("Invalid value {} for ipset.count_mode (want list, header or auto): using auto",
                                   Quote(ipset.CountMode)));
  }
  const ListingShareOption share = CheckListingShare(ipset.MaxListingShare);
  if (share.Warning) warnings.push_back(*share.Warning);
  // Clamped while still 64 bits wide, so the later cast to int cannot wrap. A value of -5 becomes
  // 0, and because the result differs from what was given, the warning follows.
  const std::int64_t top = std::clamp<std::int64_t>(ipset.MemberStatsTop, 0, metrics::kMaxMemberStatsTop);
  if (top != ipset.MemberStatsTop) {
    warnings.push_back(fmt::format("Invalid value {} for ipset.member_stats_top (want 0 to {}): using {}",
                                   ipset.MemberStatsTop, metrics::kMaxMemberStatsTop, top));
  }
  return {.Names = ipset.Names,
          .Mode = mode.value_or(metrics::CountMode::Auto),
          .ExtendedMetrics = ipset.ExtendedMetrics,
          .MaxListingShare = share.Share,
          .MemberStats = ipset.MemberStats,
          .MemberStatsTop = static_cast<int>(top)};
}

// YAML 1.1's spellings of the two booleans, and auto.
std::optional<nftables::Enabled> enabledMode(std::string_view text) {
  static constexpr std::array<std::string_view, 11> kTrue{"y", "Y", "yes", "Yes", "YES", "true",
                                                          "True", "TRUE", "on", "On", "ON"};
  static constexpr std::array<std::string_view, 11> kFalse{"n", "N", "no", "No", "NO", "false",
                                                           "False", "FALSE", "off", "Off", "OFF"};
  // Spellings are matched whole and with case: "YES" is On, while "yES" matches nothing and gives
  // nullopt, which nftablesOptions reports as invalid.
  if (text == "auto") return nftables::Enabled::Auto;
  if (std::ranges::find(kTrue, text) != kTrue.end()) return nftables::Enabled::On;
  if (std::ranges::find(kFalse, text) != kFalse.end()) return nftables::Enabled::Off;
  return std::nullopt;
}

// Appends each valid item to out and stops at the first bad one, returning its message; nullopt
// means that all items were taken. After a failure out still holds the items before the bad one,
// so the caller has to look at the result.
std::optional<std::string> setRefs(const std::vector<exporter::NftablesSetConfig>& given, std::string_view key,
                                   std::vector<nftables::SetRef>& out) {
  static constexpr std::array<std::string_view, 6> kFamilies{"ip", "ip6", "inet", "arp", "bridge", "netdev"};
  for (std::size_t i = 0; i < given.size(); ++i) {
    const exporter::NftablesSetConfig& s = given[i];
    if (std::ranges::find(kFamilies, s.Family) == kFamilies.end()) {
      // Items are counted from 1 in the message: a bad first entry, i = 0, is reported as item 1.
      return fmt::format("nftables.{} item {}: family {} is not one of ip, ip6, inet, arp, bridge, netdev", key,
                         i + 1, Quote(s.Family));
    }
    if (s.Table.empty() || s.Set.empty()) {
      return fmt::format("nftables.{} item {}: a set needs family, table and set", key, i + 1);
    }
    out.push_back({s.Family, s.Table, s.Set});
  }
  return std::nullopt;
}

// Sets invalid to the first bad value found and leaves it alone afterwards, so the operator sees
// one reason, in the order of the tests below. Only an out-of-range member_stats_top is mended
// with a warning.
nftables::NftablesOptions nftablesOptions(const exporter::NftablesConfig& nft, double share,
                                          std::vector<std::string>& warnings, std::optional<std::string>& invalid) {
  nftables::NftablesOptions options{.ExtendedMetrics = nft.ExtendedMetrics, .MaxListingShare = share};
  if (auto mode = enabledMode(nft.Enabled)) {
    options.Mode = *mode;
  } else {
    invalid = fmt::format("invalid value {} for nftables.enabled (want false, true or auto)", Quote(nft.Enabled));
  }
  // setRefs runs whatever invalid holds, so the list is filled even after an earlier bad value;
  // only the message gives way to the earlier one.
  if (auto bad = setRefs(nft.Names, "names", options.Names); bad && !invalid) invalid = bad;
  // An empty word passes and leaves MemberStatsAll false, so the choice rests on the MemberStats
  // list; a word other than "all" is invalid.
  if (!nft.MemberStatsWord.empty() && nft.MemberStatsWord != "all" && !invalid) {
    invalid = fmt::format("invalid value {} for nftables.member_stats (want all, or a list of sets)",
                          Quote(nft.MemberStatsWord));
  }
  options.MemberStatsAll = nft.MemberStatsWord == "all";
  if (auto bad = setRefs(nft.MemberStats, "member_stats", options.MemberStats); bad && !invalid) invalid = bad;
  const std::int64_t top = std::clamp<std::int64_t>(nft.MemberStatsTop, 0, metrics::kMaxMemberStatsTop);
  if (top != nft.MemberStatsTop) {
    warnings.push_back(fmt::format("Invalid value {} for nftables.member_stats_top (want 0 to {}): using {}",
                                   nft.MemberStatsTop, metrics::kMaxMemberStatsTop, top));
  }
  options.MemberStatsTop = static_cast<int>(top);
  return options;
}

// Derives every typed value from one record without failing itself: a bad log size is stored as an
// error inside the value, and a meaningless nftables value goes to Invalid for the caller to act
// on. Settings is left at its default here; Load fills it in.
Checked check(exporter::Config file, const CommandLine& options, std::uint64_t openFileLimit) {
  Checked c;
  Configuration& v = c.Value;
  v.RateLimit = options.RateLimit;
  v.ConfigFile = options.ConfigFile;
  const logger::Config& log = file.Logging;
  v.Log = {.Level = log.Level, .Path = log.LogPath, .MaxAge = log.MaxAge};
  if (auto size = logger::ParseByteSize(log.MaxSize)) {
    // ParseByteSize refuses anything from 2^63 up, so this cannot go negative.
    v.Log.MaxSize = static_cast<std::int64_t>(*size);
    c.LogWarnings = logger::LimitWarnings(*v.Log.MaxSize, log.MaxAge);
  } else {
    // Stored instead of refused: Load turns this into a refusal on a reload only, while at start
    // the configuration is returned with the error inside it.
    v.Log.MaxSize = std::unexpected(size.error());
  }
  v.ListenAddress = fmt::format("{}:{}", file.Address, file.Port);
  v.IPSet = ipsetOptions(file.IPSet, c.Warnings);
  // Must come after v.IPSet is set: the nftables options take the listing share already checked
  // there, so one setting bounds both and is warned about once.
  v.Nftables = nftablesOptions(file.Nftables, v.IPSet.MaxListingShare, c.Warnings, c.Invalid);
  WebLimits web = CheckWebConfig(file.Web, openFileLimit);
  v.Web = web.Options;
  c.WebWarnings = std::move(web.Warnings);
  if (!file.Web.ConfigFile.empty()) {
    std::filesystem::path path(file.Web.ConfigFile);
    // Resolved against the folder of the configuration file, not the working directory: with
    // /etc/app/main.yml, web.yml becomes /etc/app/web.yml. An absolute path is left as it is.
    if (path.is_relative()) path = std::filesystem::path(options.ConfigFile).parent_path() / path;
    v.WebConfigFile = path.string();
  }
  // The move comes last because log refers into file and the steps above read its other sections.
  v.File = std::move(file);
  return c;
}

// The keys a reload cannot apply, with their running values put back into
// next; their names, in file order.
std::vector<std::string> keepFixed(const exporter::Config& running, exporter::Config& next) {
  std::vector<std::string> kept;
  // Overwrites only a value that differs, and records its name. With port 9100 running and 9200 in
  // the file, next goes back to 9100 and "port" is added to kept.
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

// The keys of the strict sections that are unknown or given twice, each
// with its line; empty when there are none.
std::vector<std::string> strictProblems(const yaml::Document& doc, const yaml::UnknownKeys& unknown) {
  std::vector<std::string> problems;
  for (const yaml::UnknownKey& key : unknown.Keys) {
    // Unknown keys outside the strict sections are passed over here, so they do not cause a
    // refusal.
    if (key.Strict) problems.push_back(fmt::format("unknown key {} at line {}", Quote(key.Path), key.Line));
  }
  for (const yaml::RepeatedKey& key :
       yaml::FindRepeatedKeys(doc, exporter::ConfigFields(), exporter::SettingsFields())) {
    problems.push_back(
        fmt::format("key {} given again at line {} (first at line {})", Quote(key.Path), key.Line, key.FirstLine));
  }
  return problems;
}

Error parseError(std::string message) { return Error{"Failed to parse config file: " + std::move(message)}; }

// The entries of now that are not in before, in their old order: {a, b} against {a} gives {b}.
// Texts are compared whole, so a warning whose wording changed counts as new.
template <typename T>
std::vector<T> newOnly(std::vector<T> now, const std::vector<T>& before) {
  std::erase_if(now, [&](const T& w) { return std::ranges::find(before, w) != before.end(); });
  return now;
}

}  // namespace

FileBytes ReadConfigFile(const std::string& path) { return ReadRegularFile(path, exporter::kMaxConfigFileSize); }

// Returns the value alone: the warnings and the Invalid reason from check are dropped, and
// Settings keeps its default.
Configuration Configure(exporter::Config file, const CommandLine& options, std::uint64_t openFileLimit) {
  return check(std::move(file), options, openFileLimit).Value;
}

// Each early return sets out.Value to an error and leaves said as filled so far, so a refused load
// still carries the warnings found on the way. The steps run in a fixed order: read, decode,
// restore fixed keys, check, then gather messages for a start or a reload.
Loaded Load(const LoadInput& in, const FileBytes& file) {
  Loaded out;
  Messages& said = out.Said;
  const Configuration* running = in.Running;
  const std::string& path = in.Options.ConfigFile;
  // A reload does not start from the running record, so a key deleted from the file goes back to
  // its built-in default, except those keepFixed restores.
  exporter::Config decoded = running ? exporter::kDefaultConfig : in.Base;

  if (!file) {
    Error failed = file.error();
    failed.Message = "Failed to read config file: " + failed.Message;
    // Only a file that is not there keeps the defaults, and only at start;
    // one that is there but cannot be used may hold a bind address, TLS or
    // authentication.
    if (running || file.error().Errno != ENOENT) {
      out.Value = std::unexpected(std::move(failed));
      return out;
    }
    // No return here: decoded still holds in.Base, which goes through the same checks below as a
    // record read from a file.
    said.Read = {{Severity::Error, failed.Message}, {Severity::Info, "Use default config"}};
  } else {
    auto doc = yaml::ComposeFirst(*file);
    std::vector<std::string> problems;
    if (doc && *doc) {
      // Before decoding, so a typo shows beside the error it may explain.
      yaml::UnknownKeys unknown = exporter::FindUnknownKeys(**doc);
      for (std::string& warning : exporter::UnknownKeyWarnings(unknown)) {
        said.Read.push_back({Severity::Warning, std::move(warning)});
      }
      problems = strictProblems(**doc, unknown);
    }
    // Decoded into a copy: after a type error not even the keys that did
    // decode may be used.
    exporter::Config next = decoded;
    if (!doc) {
      out.Value = std::unexpected(parseError(doc.error().Message));
      return out;
    }
    // A text that parses but holds no document is accepted, and next keeps the defaults.
    if (*doc) {
      if (auto ok = yaml::Decode(**doc, exporter::ConfigFields(), next); !ok) {
        out.Value = std::unexpected(parseError(ok.error().Message));
        return out;
      }
    }
    // Tested after decoding, so a type error is reported in preference to these. All problems are
    // joined into one message, which lets the operator mend them in one go.
    if (!problems.empty()) {
      // The web: and nftables: sections decide TLS, authentication and what
      // is listed: a typo there must not fall back to a default.
      out.Value = std::unexpected(parseError(fmt::format("{}", fmt::join(problems, "; "))));
      return out;
    }
    decoded = std::move(next);
  }

  std::vector<std::string> kept;
  // Has to precede check: ListenAddress, Log.Path and WebConfigFile are derived from these keys
  // and would otherwise disagree with the running values.
  if (running) kept = keepFixed(running->File, decoded);
  Checked checked = check(decoded, in.Options, in.OpenFileLimit);
  if (checked.Invalid) {
    out.Value = std::unexpected(parseError(*checked.Invalid));
    return out;
  }
  Configuration& value = checked.Value;
  if (running) {
    // Checked as at start, where a bad size stops set-up.
    if (!value.Log.MaxSize) {
      out.Value = std::unexpected(Error{"Parsing log size failed: " + value.Log.MaxSize.error().Message});
      return out;
    }
    if (!kept.empty()) {
      said.Read.push_back({Severity::Warning, fmt::format("Config file {}: {} changed; that takes effect at the next "
                                                          "restart",
                                                          path, fmt::join(kept, ", "))});
    }
    // A reload keeps the scrape settings of the start.
    value.Settings = running->Settings;
    // A limit the running configuration has already been warned about is not warned about again.
    std::vector<std::string> before;
    // If the running size is itself an error, before stays empty and all log warnings count as
    // new.
    if (running->Log.MaxSize) before = logger::LimitWarnings(*running->Log.MaxSize, running->Log.MaxAge);
    said.Log = newOnly(std::move(checked.LogWarnings), before);
    // The fixed web keys were already put back, so a change to those alone does not bring the web
    // warnings up again.
    if (value.File.Web != running->File.Web) said.Web = std::move(checked.WebWarnings);
  } else {
    if (file) {
      said.Read.push_back({Severity::Info, "Loaded config file from: " + path});
      said.Read.push_back({Severity::Info, "CommonConfig file loaded"});
      // An empty list admits every set, yet the line shows the list from the file.
      said.Read.push_back(
          {Severity::Info, "IPSet collector configured with names: " + listText(value.File.IPSet.Names)});
    }
    said.Log = std::move(checked.LogWarnings);
    said.Web = std::move(checked.WebWarnings);
    // Done at start only, from the same read result, a failed read included. A failure here is
    // passed on in said.Unpacked and does not refuse the load.
    exporter::Unpacked scrape = exporter::Unpack(path, file);
    value.Settings = std::move(scrape.Settings);
    for (std::string& line : scrape.Errors) said.Scrape.push_back({Severity::Error, std::move(line)});
    said.Unpacked = std::move(scrape.Failure);
  }
  for (std::string& warning : checked.Warnings) said.Read.push_back({Severity::Warning, std::move(warning)});
  out.Value = std::move(value);
  return out;
}

}  // namespace vantrel::server
