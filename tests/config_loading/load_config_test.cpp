// Both reading passes of the configuration file and the scrape-URI override,
// checked through the records they leave and the lines they log.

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
#include "lib/yaml/decode.h"
#include "src/config/flags.h"
#include "src/exporter/unpack.h"
#include "src/logger/logger.h"
#include "src/metrics/ipset.h"
#include "src/server/load_config.h"
#include "tests/support/files.h"

namespace vantrel {
namespace {

using exporter::kDefaultConfig;
using Lines = std::vector<std::string>;

// "level|message" per entry, so tests compare texts and levels only.
class LevelAndMessage : public logger::LineFormatter {
 public:
  std::expected<std::string, Error> Format(const logger::Entry& entry) override {
    return std::string(logger::LevelWord(entry.Lvl)) + "|" + entry.Message;
  }
};

class Recorder : public logger::Output {
 public:
  std::expected<std::size_t, Error> Write(std::string_view line) override {
    lines.emplace_back(line);
    return line.size();
  }
  Lines Take() { return std::exchange(lines, {}); }

 private:
  Lines lines;
};

class ConfigLoadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetFormatter(std::make_unique<LevelAndMessage>());
    logger::SetOutput(recorder);
    logger::SetLevel(logger::Level::Info);
    config::ScrapeUriFlag().clear();
  }
  void TearDown() override {
    logger::SetOutput(nullptr);
    logger::InitDefaultLog();
    config::ScrapeUriFlag().clear();
  }

  // Writes the file and points the config option at it.
  std::string UseFile(const std::string& content) {
    std::string path = (dir / "vantrel.yaml").string();
    testing::WriteFile(path, content);
    file = path;
    return path;
  }

  // The first pass; its lines.
  Lines Load() {
    EXPECT_TRUE(server::LoadConfig(file, common));  // fails only for a web configuration file
    return recorder->Take();
  }

  // The second pass; its result and its lines.
  std::pair<std::string, Lines> Unpack() {
    auto unpacked = exporter::Unpack(file, scrape);
    return {unpacked ? "" : unpacked.error().Message, recorder->Take()};
  }

  const testing::TempDir tmp;
  std::filesystem::path dir = tmp.Path();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::string file;  // the configuration file both passes read
  exporter::Config common = kDefaultConfig;
  config::Settings scrape;
};

TEST_F(ConfigLoadingTest, NoFileKeepsTheDefaults) {
  std::string path = (dir / "missing.yaml").string();
  file = path;
  EXPECT_EQ(Load(),
            (Lines{"error|Failed to read config file: open " + path + ": no such file or directory",
                   "info|Use default config"}));
  EXPECT_EQ(Unpack(), (std::pair<std::string, Lines>{"", {"error|" + path + " file not found"}}));
  EXPECT_EQ(common, kDefaultConfig);
  EXPECT_EQ(scrape, config::Settings{});
}

TEST_F(ConfigLoadingTest, EmptyPathIsAMissingFile) {
  EXPECT_EQ(Load(), (Lines{"error|Failed to read config file: open : no such file or directory",
                           "info|Use default config"}));
  EXPECT_EQ(Unpack(), (std::pair<std::string, Lines>{"", {"error| file not found"}}));
}

TEST_F(ConfigLoadingTest, FileWithoutADocument) {
  for (std::string content : {"", "# nothing here\n\n"}) {
    SCOPED_TRACE(content);
    std::string path = UseFile(content);
    EXPECT_EQ(Load(),
              (Lines{"info|Loaded config file from: " + path, "info|CommonConfig file loaded",
                     "info|IPSet collector configured with names: [all]"}));
    EXPECT_EQ(Unpack(), (std::pair<std::string, Lines>{"EOF", {}}));
    EXPECT_EQ(common, kDefaultConfig);
    EXPECT_EQ(scrape, config::Settings{});
  }
}

// An unknown key costs one warning and nothing else.
TEST_F(ConfigLoadingTest, UnknownKeysAreWarnedAbout) {
  UseFile("port: 8080\nweb:\n  config_fle: web.yml\n");
  Lines lines = Load();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "warning|Unknown configuration key \"web.config_fle\" at line 3: ignored");
  EXPECT_EQ(lines[1], "info|Loaded config file from: " + file);
  EXPECT_EQ(common.Port, 8080);

}

TEST_F(ConfigLoadingTest, TypeErrorInAScrapeKeyKeepsTheScrapeSettingsEmpty) {
  std::string path = UseFile("port: 8080\nscrape_uri: http://127.0.0.1:1/x\ninsecure: maybe\n");
  EXPECT_EQ(Load(), (Lines{"info|Loaded config file from: " + path, "info|CommonConfig file loaded",
                           "info|IPSet collector configured with names: [all]"}));
  EXPECT_EQ(common.Port, 8080);
  EXPECT_EQ(
      Unpack(),
      (std::pair<std::string, Lines>{
          "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `maybe` into bool", {}}));
  EXPECT_EQ(scrape, config::Settings{});
}

TEST_F(ConfigLoadingTest, NamesLineShowsTheListFromTheFile) {
  struct Case {
    std::string content;
    std::vector<std::string> names;
    std::string shown;
  };
  const Case cases[] = {
      {"ipset:\n  names: [blacklist, whitelist]\n",
       {"blacklist", "whitelist"},
       "[blacklist whitelist]"},
      {"ipset:\n  names: []\n", {}, "[]"},
      {"ipset:\n  names:\n    - a\n", {"a"}, "[a]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    common = kDefaultConfig;
    UseFile(c.content);
    Lines lines = Load();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "info|IPSet collector configured with names: " + c.shown);
    EXPECT_EQ(common.IPSet.Names, c.names);
  }
}

TEST_F(ConfigLoadingTest, LargeFiles) {
  std::string comments;
  while (comments.size() < exporter::kMaxConfigFileSize - 100)
    comments += "# padding padding padding\n";
  std::string path = UseFile(comments + "port: 1234\nscrape_uri: http://127.0.0.1:1/x\n");
  EXPECT_EQ(Load().size(), 3u);
  EXPECT_EQ(common.Port, 1234);
  EXPECT_EQ(Unpack().first, "");
  EXPECT_EQ(scrape.ScrapeUri, "http://127.0.0.1:1/x");
}

TEST_F(ConfigLoadingTest, ScrapeUriOverride) {
  UseFile("scrape_uri: http://127.0.0.1:1/file\ninsecure: on\n");
  ASSERT_EQ(Unpack().first, "");

  server::OverrideScrapeUri(config::ScrapeUriFlag(), scrape);  // no option given: the file's value stays
  EXPECT_EQ(recorder->Take(), Lines{});
  EXPECT_EQ(scrape.ScrapeUri, "http://127.0.0.1:1/file");

  config::ScrapeUriFlag() = "http://127.0.0.1:2/option";
  server::OverrideScrapeUri(config::ScrapeUriFlag(), scrape);
  EXPECT_EQ(recorder->Take(),
            Lines{"info|Using command-line parameters to override configuration parameters"});
  EXPECT_EQ(scrape,
            (config::Settings{.ScrapeUri = "http://127.0.0.1:2/option", .Insecure = true}));
}

// A path a request line carries as it is (a non-ASCII byte) passes the
// option check and reaches the scrape settings.
TEST_F(ConfigLoadingTest, NonAsciiScrapeUriOptionOverrides) {
  config::ScrapeUriFlag() = "http://127.0.0.1:2/\xc3\xa9";
  config::CheckScrapeOptions();
  EXPECT_EQ(recorder->Take(), Lines{});
  server::OverrideScrapeUri(config::ScrapeUriFlag(), scrape);
  EXPECT_EQ(recorder->Take(),
            Lines{"info|Using command-line parameters to override configuration parameters"});
  EXPECT_EQ(scrape.ScrapeUri, "http://127.0.0.1:2/\xc3\xa9");
}

TEST_F(ConfigLoadingTest, CountModeKey) {
  struct Case {
    std::string value;
    metrics::CountMode mode;              // what the collector goes by
    std::optional<std::string> warning;  // the line after the names line
  };
  using enum metrics::CountMode;
  const Case cases[] = {
      {"list", List, std::nullopt},
      {"header", Header, std::nullopt},
      {"auto", Auto, std::nullopt},
      {"Header", Auto, "warning|Invalid value \"Header\" for ipset.count_mode (want list, header or auto): using auto"},
      {"fast", Auto, "warning|Invalid value \"fast\" for ipset.count_mode (want list, header or auto): using auto"},
      {"''", Auto, "warning|Invalid value \"\" for ipset.count_mode (want list, header or auto): using auto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    common = kDefaultConfig;
    UseFile("ipset:\n  count_mode: " + c.value + "\n  extended_metrics: true\n  names: [a]\n");
    Lines lines = Load();
    ASSERT_EQ(lines.size(), c.warning ? 4u : 3u);
    if (c.warning) {
      EXPECT_EQ(lines[3], *c.warning);
    }
    EXPECT_EQ(server::IPSetOptionsFrom(common.IPSet),
              (metrics::IPSetOptions{.Names = {"a"}, .Mode = c.mode, .ExtendedMetrics = true}));
  }
}

// A number outside [0.01, 1] gets the default with one warning naming the
// key and the value; a value that is not a number is a type error.
TEST_F(ConfigLoadingTest, MaxListingShareKey) {
  struct Case {
    std::string value;
    std::optional<std::string> shown;  // the value as the warning names it
  };
  const Case cases[] = {
      {"0.1", std::nullopt}, {"0.01", std::nullopt}, {"1", std::nullopt},   {"0.5", std::nullopt},
      {"0.005", "0.005"},    {"1.5", "1.5"},         {"0", "0"},            {"-0.2", "-0.2"},
      {".nan", "nan"},       {".inf", "inf"},        {"~", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    common = kDefaultConfig;
    UseFile("ipset:\n  max_listing_share: " + c.value + "\n");
    Lines lines = Load();
    ASSERT_EQ(lines.size(), c.shown ? 4u : 3u) << ::testing::PrintToString(lines);
    if (c.shown) {
      EXPECT_EQ(lines[3], "warning|Invalid ipset.max_listing_share " + *c.shown +
                              ": must be between 0.01 and 1; using 0.1");
    }
  }

}

// A file that is there but cannot be used stops the start and changes
// nothing: the defaults would drop the bind address, TLS or authentication
// it may hold. Opening never blocks, so a FIFO is an error, not a hang.
TEST_F(ConfigLoadingTest, FileThatCannotBeUsedStopsTheStart) {
  const std::string yaml = (dir / "vantrel.yaml").string();
  const std::string fifo = (dir / "vantrel.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sock = (dir / "vantrel.sock").string();
  UniqueFd listening{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_un addr{.sun_family = AF_UNIX};
  sock.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string typeError = "Failed to parse config file: yaml: unmarshal errors:\n  line ";
  std::string padding;
  while (padding.size() <= exporter::kMaxConfigFileSize) padding += "# padding padding padding\n";

  struct Case {
    std::string path;
    std::optional<std::string> content;  // written to path when given
    std::string error;
    Lines lines;  // what is logged before the error is returned
  };
  const Case cases[] = {
      {dir.string(), std::nullopt, "Failed to read config file: read " + dir.string() + ": is a directory"},
      {fifo, std::nullopt, "Failed to read config file: read " + fifo + ": not a regular file"},
      {"/dev/zero", std::nullopt, "Failed to read config file: read /dev/zero: not a regular file"},
      {sock, std::nullopt, "Failed to read config file: open " + sock + ": no such device or address"},
      {yaml, padding + "port: 1\n", "Failed to read config file: read " + yaml + ": file is larger than 16 MiB"},
      {yaml, "scrape_uri: http://127.0.0.1:1/x\nport: 1\n bad: 2\n",
       "Failed to parse config file: yaml: line 3: mapping values are not allowed in this context"},
      {yaml, "address: 127.0.0.1\nport: 8080\nlog:\n  max_age: 7d\n",
       typeError + "4: cannot unmarshal !!str `7d` into time.Duration"},
      {yaml, "port: 8080\nipset:\n  count_mode: [header]\n",
       typeError + "3: cannot unmarshal !!seq into string"},
      {yaml, "ipset:\n  max_listing_share: fast\n",
       typeError + "2: cannot unmarshal !!str `fast` into float64"},
      {yaml, "web:\n  config_file: web.yml\n  max_connections: many\n",
       typeError + "3: cannot unmarshal !!str `many` into int64"},
      {yaml, "Port: 8080\nlog:\n  max_age: 7d\n",
       typeError + "3: cannot unmarshal !!str `7d` into time.Duration",
       {"warning|Unknown configuration key \"Port\" at line 1: ignored"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.content ? "\n" + c.content->substr(0, 200) : ""));
    if (c.content) testing::WriteFile(c.path, *c.content);
    auto loaded = server::LoadConfig(c.path, common);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Message, c.error);
    EXPECT_EQ(recorder->Take(), c.lines);
    EXPECT_EQ(common, kDefaultConfig);
  }
}

TEST_F(ConfigLoadingTest, MemberStatsKeys) {
  struct Case {
    std::string file;
    std::vector<std::string> sets;
    std::int64_t top;  // as decoded; the collector gets it clamped
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {"ipset:\n  member_stats: [blocklist, all]\n  member_stats_top: 10\n", {"blocklist", "all"}, 10, std::nullopt},
      {"ipset:\n  member_stats_top: 0\n", {}, 0, std::nullopt},
      {"ipset:\n  member_stats_top: 100\n", {}, 100, std::nullopt},
      {"ipset:\n  member_stats_top: 101\n", {}, 101,
       "warning|Invalid value 101 for ipset.member_stats_top (want 0 to 100): using 100"},
      {"ipset:\n  member_stats_top: -1\n", {}, -1,
       "warning|Invalid value -1 for ipset.member_stats_top (want 0 to 100): using 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    common = kDefaultConfig;
    UseFile(c.file);
    Lines lines = Load();
    ASSERT_EQ(lines.size(), c.warning ? 4u : 3u);
    if (c.warning) {
      EXPECT_EQ(lines[3], *c.warning);
    }
    EXPECT_EQ(common.IPSet.MemberStats, c.sets);
    EXPECT_EQ(common.IPSet.MemberStatsTop, c.top);
  }
}

}  // namespace
}  // namespace vantrel
