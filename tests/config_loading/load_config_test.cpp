// The one configuration step, fed a file's bytes (or why there are none):
// the value it makes, what it has to tell at each step of set-up, and what
// it refuses, at start and at reload alike. Then the scrape-URI override,
// the one step that reads an option's storage.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/unique_fd.h"
#include "src/config/flags.h"
#include "src/exporter/unpack.h"
#include "src/logger/logger.h"
#include "src/server/configuration.h"
#include "src/server/load_config.h"
#include "tests/support/files.h"

namespace vantrel::server {
namespace {

using exporter::kDefaultConfig;
using Lines = std::vector<Message>;
using enum Severity;
using namespace std::chrono_literals;

constexpr std::uint64_t kFiles = 65536;

class ConfigurationTest : public ::testing::Test {
 protected:
  // The file at dir/vantrel.yaml with this content.
  std::string Write(const std::string& content) {
    testing::WriteFile(path, content);
    return path;
  }
  Loaded Start(const std::string& at) {
    return Load({.Options = {.ConfigFile = at}, .OpenFileLimit = kFiles}, ReadConfigFile(at));
  }
  Loaded Start() { return Start(path); }
  Loaded Reload(const Configuration& running) {
    return Load({.Options = {.ConfigFile = path}, .Running = &running, .OpenFileLimit = kFiles}, ReadConfigFile(path));
  }

  const testing::TempDir tmp;
  const std::string dir = tmp.Path();
  const std::string path = dir + "/vantrel.yaml";
};

Lines loadedLines(const std::string& path, const std::string& names = "[all]") {
  return {{Info, "Loaded config file from: " + path},
          {Info, "CommonConfig file loaded"},
          {Info, "IPSet collector configured with names: " + names}};
}

Lines with(Lines lines, const std::vector<Message>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

TEST_F(ConfigurationTest, NoFileKeepsTheDefaults) {
  for (const std::string& at : {dir + "/missing.yaml", std::string()}) {
    SCOPED_TRACE(at);
    Loaded got = Start(at);
    ASSERT_TRUE(got.Value) << got.Value.error().Message;
    EXPECT_EQ(got.Said.Read, (Lines{{Error, "Failed to read config file: open " + at + ": no such file or directory"},
                                    {Info, "Use default config"}}));
    EXPECT_EQ(got.Said.Scrape, (Lines{{Error, at + " file not found"}}));
    EXPECT_FALSE(got.Said.Unpacked);
    EXPECT_EQ(got.Value->File, kDefaultConfig);
    EXPECT_EQ(got.Value->Settings, config::Settings{});
    EXPECT_EQ(*got.Value, Configure(kDefaultConfig, {.ConfigFile = at}, kFiles));
  }
}

// The value beside the records: each text read once into the type its part takes.
TEST_F(ConfigurationTest, TypedValues) {
  Write("address: 127.0.0.1\nport: 8080\nlog:\n  level: debug\n  max_size: 2MiB\n  max_age: 1h\n"
        "ipset:\n  names: [a, b]\n  count_mode: header\n  extended_metrics: yes\n  max_listing_share: 0.5\n"
        "  member_stats: [a]\n  member_stats_top: 5\n"
        "web:\n  max_connections: 64\n  max_buffered_bytes: 4MiB\n  idle_timeout: 1m\n  config_file: web.yml\n"
        "nftables:\n  enabled: auto\n  names:\n    - {family: inet, table: filter, set: blocklist}\n"
        "  member_stats: all\n  member_stats_top: 3\n  extended_metrics: true\n"
        "scrape_uri: http://127.0.0.1:1/x\ninsecure: on\n");
  Loaded got = Start();
  ASSERT_TRUE(got.Value) << got.Value.error().Message;
  const Configuration& v = *got.Value;
  EXPECT_EQ(got.Said.Read, loadedLines(path, "[a b]"));
  EXPECT_EQ(v.ListenAddress, "127.0.0.1:8080");
  EXPECT_EQ(v.Log, (LogSettings{.Level = "debug", .Path = "/var/log/quensa-exporter/vantrel.log",
                                .MaxSize = 2 << 20, .MaxAge = 1h}));
  EXPECT_EQ(v.IPSet, (metrics::IPSetOptions{.Names = {"a", "b"}, .Mode = metrics::CountMode::Header,
                                            .ExtendedMetrics = true, .MaxListingShare = 0.5,
                                            .MemberStats = {"a"}, .MemberStatsTop = 5}));
  EXPECT_EQ(v.Nftables, (nftables::NftablesOptions{.Mode = nftables::Enabled::Auto,
                                                   .Names = {{"inet", "filter", "blocklist"}},
                                                   .ExtendedMetrics = true, .MemberStatsAll = true,
                                                   .MemberStatsTop = 3, .MaxListingShare = 0.5}));
  EXPECT_EQ(v.Web.MaxConnections, 64u);
  EXPECT_EQ(v.Web.MaxBufferedBytes, 4u << 20);
  EXPECT_EQ(v.Web.IdleTimeout, 1min);
  EXPECT_EQ(v.WebConfigFile, dir + "/web.yml");
  EXPECT_EQ(v.Settings, (config::Settings{.ScrapeUri = "http://127.0.0.1:1/x", .Insecure = true}));
  // nftables is off unless asked for: nothing changes without the section.
  EXPECT_EQ(Configure(kDefaultConfig, {}, kFiles).Nftables.Mode, nftables::Enabled::Off);
}

// What each step of set-up is told: the values replaced and the keys
// nobody reads (only in the sections that always warned).
TEST_F(ConfigurationTest, Warnings) {
  struct Case {
    std::string file;
    Lines read;                     // after the loaded lines; before them for unknown keys
    std::vector<std::string> log;   // the logging step
    std::vector<std::string> web;   // the HTTP step
  };
  const std::string loaded = "";
  const Case cases[] = {
      {"port: 1\n", {}, {}, {}},
      {"Port: 8080\nwbe:\n  config_file: x\n",
       {{Warning, "Unknown configuration key \"Port\" at line 1: ignored"},
        {Warning, "Unknown configuration key \"wbe\" at line 2: ignored"}},
       {},
       {}},
      {"ipset:\n  count_mode: fast\n",
       {{Warning, "Invalid value \"fast\" for ipset.count_mode (want list, header or auto): using auto"}}, {}, {}},
      {"ipset:\n  max_listing_share: 1.5\n",
       {{Warning, "Invalid ipset.max_listing_share 1.5: must be between 0.01 and 1; using 0.1"}}, {}, {}},
      {"ipset:\n  member_stats_top: 101\n",
       {{Warning, "Invalid value 101 for ipset.member_stats_top (want 0 to 100): using 100"}}, {}, {}},
      {"nftables:\n  member_stats_top: -1\n",
       {{Warning, "Invalid value -1 for nftables.member_stats_top (want 0 to 100): using 0"}}, {}, {}},
      {"log:\n  max_size: 100KB\n  max_age: 30s\n", {}, {"log.max_size of 100000 bytes", "log.max_age 30s is below 1m"}, {}},
      {"web:\n  max_connections: 0\n", {}, {},
       {"Invalid web.max_connections 0: must be greater than zero; using 1024"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Write(c.file);
    Loaded got = Start();
    ASSERT_TRUE(got.Value) << got.Value.error().Message;
    Lines unknown, rest;
    for (const Message& m : c.read) (m.Text.starts_with("Unknown") ? unknown : rest).push_back(m);
    EXPECT_EQ(got.Said.Read, with(with(unknown, loadedLines(path)), rest));
    ASSERT_EQ(got.Said.Log.size(), c.log.size());
    for (std::size_t i = 0; i < c.log.size(); ++i) EXPECT_TRUE(got.Said.Log[i].starts_with(c.log[i])) << got.Said.Log[i];
    EXPECT_EQ(got.Said.Web, c.web);
  }
}

// The scrape settings' own pass: its failures keep them empty and never
// stop the start.
TEST_F(ConfigurationTest, ScrapeSettingsPass) {
  struct Case {
    std::string file;
    config::Settings settings;
    std::string unpacked;  // empty: decoded
  };
  std::string comments;
  while (comments.size() < exporter::kMaxConfigFileSize - 100) comments += "# padding padding padding\n";
  const Case cases[] = {
      {"scrape_uri: http://127.0.0.1:1/x\n", {.ScrapeUri = "http://127.0.0.1:1/x"}, ""},
      {comments + "port: 1234\nscrape_uri: http://127.0.0.1:1/x\n", {.ScrapeUri = "http://127.0.0.1:1/x"}, ""},
      {"", {}, "EOF"},
      {"# nothing here\n\n", {}, "EOF"},
      {"port: 8080\nscrape_uri: http://127.0.0.1:1/x\ninsecure: maybe\n", {},
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `maybe` into bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.substr(0, 200));
    Write(c.file);
    Loaded got = Start();
    ASSERT_TRUE(got.Value) << got.Value.error().Message;
    EXPECT_EQ(got.Value->Settings, c.settings);
    EXPECT_EQ(got.Said.Unpacked ? got.Said.Unpacked->Message : "", c.unpacked);
    EXPECT_EQ(got.Said.Scrape, Lines{});
  }
}

TEST_F(ConfigurationTest, CountModeKey) {
  struct Case {
    std::string value;
    metrics::CountMode mode;             // what the collector goes by
    std::optional<std::string> warning;  // told after the loaded lines
  };
  using enum metrics::CountMode;
  const Case cases[] = {
      {"list", List, std::nullopt},
      {"header", Header, std::nullopt},
      {"auto", Auto, std::nullopt},
      {"Header", Auto, "Invalid value \"Header\" for ipset.count_mode (want list, header or auto): using auto"},
      {"fast", Auto, "Invalid value \"fast\" for ipset.count_mode (want list, header or auto): using auto"},
      {"''", Auto, "Invalid value \"\" for ipset.count_mode (want list, header or auto): using auto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Write("ipset:\n  count_mode: " + c.value + "\n  extended_metrics: true\n  names: [a]\n");
    Loaded got = Start();
    ASSERT_TRUE(got.Value);
    Lines want = loadedLines(path, "[a]");
    if (c.warning) want.push_back({Warning, *c.warning});
    EXPECT_EQ(got.Said.Read, want);
    EXPECT_EQ(got.Value->IPSet, (metrics::IPSetOptions{.Names = {"a"}, .Mode = c.mode, .ExtendedMetrics = true}));
  }
}

// A number outside [0.01, 1] gets the default with one warning naming the
// key and the value; nftables listings go by the same share.
TEST_F(ConfigurationTest, MaxListingShareKey) {
  struct Case {
    std::string value;
    std::optional<std::string> shown;  // the value as the warning names it
    double share;
  };
  const Case cases[] = {
      {"0.1", std::nullopt, 0.1}, {"0.01", std::nullopt, 0.01}, {"1", std::nullopt, 1}, {"0.5", std::nullopt, 0.5},
      {"0.005", "0.005", 0.1},    {"1.5", "1.5", 0.1},          {"0", "0", 0.1},       {"-0.2", "-0.2", 0.1},
      {".nan", "nan", 0.1},       {".inf", "inf", 0.1},         {"~", "0", 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Write("ipset:\n  max_listing_share: " + c.value + "\n");
    Loaded got = Start();
    ASSERT_TRUE(got.Value);
    Lines want = loadedLines(path);
    if (c.shown) want.push_back({Warning, "Invalid ipset.max_listing_share " + *c.shown + ": must be between 0.01 and 1; using 0.1"});
    EXPECT_EQ(got.Said.Read, want);
    EXPECT_EQ(got.Value->IPSet.MaxListingShare, c.share);
    EXPECT_EQ(got.Value->Nftables.MaxListingShare, c.share);
  }
}

TEST_F(ConfigurationTest, MemberStatsKeys) {
  struct Case {
    std::string file;
    std::vector<std::string> sets;
    std::int64_t top;  // as decoded
    int clamped;       // as the collector gets it
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {"ipset:\n  member_stats: [blocklist, all]\n  member_stats_top: 10\n", {"blocklist", "all"}, 10, 10, std::nullopt},
      {"ipset:\n  member_stats_top: 0\n", {}, 0, 0, std::nullopt},
      {"ipset:\n  member_stats_top: 100\n", {}, 100, 100, std::nullopt},
      {"ipset:\n  member_stats_top: 101\n", {}, 101, 100,
       "Invalid value 101 for ipset.member_stats_top (want 0 to 100): using 100"},
      {"ipset:\n  member_stats_top: -1\n", {}, -1, 0,
       "Invalid value -1 for ipset.member_stats_top (want 0 to 100): using 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Write(c.file);
    Loaded got = Start();
    ASSERT_TRUE(got.Value);
    Lines want = loadedLines(path);
    if (c.warning) want.push_back({Warning, *c.warning});
    EXPECT_EQ(got.Said.Read, want);
    EXPECT_EQ(got.Value->File.IPSet.MemberStats, c.sets);
    EXPECT_EQ(got.Value->File.IPSet.MemberStatsTop, c.top);
    EXPECT_EQ(got.Value->IPSet.MemberStatsTop, c.clamped);
  }
}

TEST_F(ConfigurationTest, NamesLineShowsTheListFromTheFile) {
  struct Case {
    std::string content;
    std::vector<std::string> names;
    std::string shown;
  };
  const Case cases[] = {
      {"ipset:\n  names: [blacklist, whitelist]\n", {"blacklist", "whitelist"}, "[blacklist whitelist]"},
      {"ipset:\n  names: []\n", {}, "[]"},
      {"ipset:\n  names:\n    - a\n", {"a"}, "[a]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Write(c.content);
    Loaded got = Start();
    ASSERT_TRUE(got.Value);
    EXPECT_EQ(got.Said.Read, loadedLines(path, c.shown));
    EXPECT_EQ(got.Value->File.IPSet.Names, c.names);
    // An empty filter admits every set.
    EXPECT_EQ(got.Value->IPSet.Names, c.names);
  }
}

// A file that is there but cannot be used stops the start and refuses a
// reload: the defaults would drop the bind address, TLS or authentication
// it may hold. Opening never blocks, so a FIFO is an error, not a hang.
TEST_F(ConfigurationTest, Refusals) {
  const std::string fifo = dir + "/vantrel.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sock = dir + "/vantrel.sock";
  UniqueFd listening{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_un addr{.sun_family = AF_UNIX};
  sock.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string parse = "Failed to parse config file: ";
  const std::string typeError = parse + "yaml: unmarshal errors:\n  line ";
  std::string padding;
  while (padding.size() <= exporter::kMaxConfigFileSize) padding += "# padding padding padding\n";

  struct Case {
    std::string at;
    std::optional<std::string> content;  // written to path when given
    std::string error;
    Lines read;  // what is told before the refusal
  };
  const Case cases[] = {
      {dir, std::nullopt, "Failed to read config file: read " + dir + ": is a directory"},
      {fifo, std::nullopt, "Failed to read config file: read " + fifo + ": not a regular file"},
      {"/dev/zero", std::nullopt, "Failed to read config file: read /dev/zero: not a regular file"},
      {sock, std::nullopt, "Failed to read config file: open " + sock + ": no such device or address"},
      {path, padding + "port: 1\n", "Failed to read config file: read " + path + ": file is larger than 16 MiB"},
      {path, "scrape_uri: http://127.0.0.1:1/x\nport: 1\n bad: 2\n",
       parse + "yaml: line 3: mapping values are not allowed in this context"},
      {path, "address: 127.0.0.1\nport: 8080\nlog:\n  max_age: 7d\n",
       typeError + "4: cannot unmarshal !!str `7d` into time.Duration"},
      {path, "port: 8080\nipset:\n  count_mode: [header]\n", typeError + "3: cannot unmarshal !!seq into string"},
      {path, "web:\n  config_file: web.yml\n  max_connections: many\n",
       typeError + "3: cannot unmarshal !!str `many` into int64"},
      {path, "Port: 8080\nlog:\n  max_age: 7d\n", typeError + "3: cannot unmarshal !!str `7d` into time.Duration",
       {{Warning, "Unknown configuration key \"Port\" at line 1: ignored"}}},
      // The sections that decide TLS, authentication and what is listed
      // take their own keys only, each once.
      {path, "port: 1\nweb:\n  config_fle: web.yml\n", parse + "unknown key \"web.config_fle\" at line 3"},
      {path, "web:\n  config_file: web.yml\n  config_file: \"\"\n",
       parse + "key \"web.config_file\" given again at line 3 (first at line 2)"},
      {path, "web:\n  config_file: web.yml\nport: 1\nweb:\n  config_file: \"\"\n",
       parse + "key \"web.config_file\" given again at line 5 (first at line 2)"},
      {path, "nftables:\n  enabeld: true\n  names:\n    - {family: ip, table: t, sett: s}\n",
       parse + "unknown key \"nftables.enabeld\" at line 2; unknown key \"nftables.names.sett\" at line 4"},
      {path, "nftables:\n  enabled: maybe\n",
       parse + "invalid value \"maybe\" for nftables.enabled (want false, true or auto)"},
      {path, "nftables:\n  names:\n    - {family: ipv4, table: t, set: s}\n",
       parse + "nftables.names item 1: family \"ipv4\" is not one of ip, ip6, inet, arp, bridge, netdev"},
      {path, "nftables:\n  member_stats:\n    - {family: ip, table: t}\n",
       parse + "nftables.member_stats item 1: a set needs family, table and set"},
      {path, "nftables:\n  member_stats: some\n",
       parse + "invalid value \"some\" for nftables.member_stats (want all, or a list of sets)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at + (c.content ? "\n" + c.content->substr(0, 200) : ""));
    if (c.content) testing::WriteFile(c.at, *c.content);
    Loaded got = Start(c.at);
    ASSERT_FALSE(got.Value);
    EXPECT_EQ(got.Value.error().Message, c.error);
    EXPECT_EQ(got.Said.Read, c.read);
    if (c.at == path) {
      const Configuration running = Configure(kDefaultConfig, {.ConfigFile = path}, kFiles);
      Loaded again = Reload(running);
      ASSERT_FALSE(again.Value);
      EXPECT_EQ(again.Value.error().Message, c.error);
    }
  }
  // A reload refuses what only a reload can: a missing file, a size that
  // does not read.
  const Configuration running = Configure(kDefaultConfig, {.ConfigFile = path}, kFiles);
  std::filesystem::remove(path);
  EXPECT_EQ(Reload(running).Value.error().Message,
            "Failed to read config file: open " + path + ": no such file or directory");
  Write("log:\n  max_size: 10XB\n");
  EXPECT_EQ(Reload(running).Value.error().Message, "Parsing log size failed: unhandled size name: xb");
  // At start a bad size is the logging step's to refuse.
  Loaded started = Start();
  ASSERT_TRUE(started.Value);
  EXPECT_FALSE(started.Value->Log.MaxSize);
}

// A key a merge brings in and the mapping sets again is no repetition.
TEST_F(ConfigurationTest, MergedKeysSetAgainAreNotRepeated) {
  Write("base: &b\n  idle_timeout: 1m\n  write_timeout: 5s\nweb:\n  <<: *b\n  idle_timeout: 2m\n");
  Loaded got = Start();
  ASSERT_TRUE(got.Value) << got.Value.error().Message;
  EXPECT_EQ(got.Value->Web.IdleTimeout, 2min);
  EXPECT_EQ(got.Value->Web.WriteTimeout, 5s);
}

// The same file gives the same value at start and at reload; a reload keeps
// the keys a restart must change, and tells only what is new.
TEST_F(ConfigurationTest, StartAndReloadAgree) {
  const std::string files[] = {
      "port: 1\n",
      "ipset:\n  names: [a]\n  count_mode: list\nexporter_metrics: true\nweb:\n  max_connections: 8\n",
      "nftables:\n  enabled: true\n  member_stats:\n    - {family: inet, table: t, set: s}\n",
      "log:\n  level: debug\n  max_size: 100KB\n",
  };
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    Write(file);
    Loaded started = Start();
    ASSERT_TRUE(started.Value);
    Loaded reloaded = Reload(*started.Value);
    ASSERT_TRUE(reloaded.Value) << reloaded.Value.error().Message;
    EXPECT_EQ(*reloaded.Value, *started.Value);
    EXPECT_EQ(reloaded.Said.Read, Lines{});
    EXPECT_EQ(reloaded.Said.Log, std::vector<std::string>{});  // told at start already
  }

  Write("port: 1\naddress: 127.0.0.1\nweb:\n  status_page: true\n");
  const Configuration running = *Start().Value;
  Write("port: 2\naddress: 127.0.0.1\nweb:\n  status_page: false\n  max_connections: 0\nlog:\n  max_age: 1s\n");
  Loaded reloaded = Reload(running);
  ASSERT_TRUE(reloaded.Value);
  EXPECT_EQ(reloaded.Value->ListenAddress, "127.0.0.1:1");
  EXPECT_TRUE(reloaded.Value->File.Web.StatusPage);
  EXPECT_EQ(reloaded.Said.Read,
            (Lines{{Warning, "Config file " + path + ": port, web.status_page changed; that takes effect at the next "
                                                      "restart"}}));
  ASSERT_EQ(reloaded.Said.Log.size(), 1u);
  EXPECT_TRUE(reloaded.Said.Log[0].starts_with("log.max_age 1s is below 1m")) << reloaded.Said.Log[0];
  EXPECT_EQ(reloaded.Said.Web,
            std::vector<std::string>{"Invalid web.max_connections 0: must be greater than zero; using 1024"});
}

// The scrape-URI override: the one step that reads an option's storage.
class OverrideTest : public ::testing::Test {
 protected:
  class Recorder : public logger::Output {
   public:
    std::expected<std::size_t, vantrel::Error> Write(std::string_view line) override {
      lines.emplace_back(line);
      return line.size();
    }
    std::vector<std::string> lines;
  };
  void SetUp() override {
    logger::SetOutput(recorder);
    config::ScrapeUriFlag().clear();
  }
  void TearDown() override {
    logger::SetOutput(nullptr);
    logger::InitDefaultLog();
    config::ScrapeUriFlag().clear();
  }
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(OverrideTest, OptionReplacesTheFilesScrapeUri) {
  config::Settings scrape{.ScrapeUri = "http://127.0.0.1:1/file", .Insecure = true};
  OverrideScrapeUri(config::ScrapeUriFlag(), scrape);  // no option given: the file's value stays
  EXPECT_TRUE(recorder->lines.empty());
  EXPECT_EQ(scrape.ScrapeUri, "http://127.0.0.1:1/file");

  // A path a request line carries as it is (a non-ASCII byte) passes the
  // option check and reaches the scrape settings.
  config::ScrapeUriFlag() = "http://127.0.0.1:2/\xc3\xa9";
  config::CheckScrapeOptions();
  EXPECT_TRUE(recorder->lines.empty());
  OverrideScrapeUri(config::ScrapeUriFlag(), scrape);
  ASSERT_EQ(recorder->lines.size(), 1u);
  EXPECT_NE(recorder->lines[0].find("Using command-line parameters to override configuration parameters"),
            std::string::npos);
  EXPECT_EQ(scrape, (config::Settings{.ScrapeUri = "http://127.0.0.1:2/\xc3\xa9", .Insecure = true}));
}

}  // namespace
}  // namespace vantrel::server
