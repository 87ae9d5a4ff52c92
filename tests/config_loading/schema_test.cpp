// The service's configuration records as the file decodes them: the keys,
// the defaults and the type names the error lines show.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/yaml/decode.h"
#include "src/exporter/config_schema.h"
#include "tests/support/files.h"

namespace vantrel::exporter {
namespace {

std::string decodeError(std::string_view text) {
  Config config = kDefaultConfig;
  auto done = yaml::Unmarshal(text, ConfigFields(), config);
  return done ? "" : done.error().Message;
}

TEST(ConfigSchemaTest, DefaultsStatedInFullDecodeToTheDefaults) {
  Config config = kDefaultConfig;
  ASSERT_TRUE(yaml::Unmarshal(R"(log:
  level: info
  log_path: /var/log/quensa-exporter/vantrel.log
  max_size: 10MB
  max_age: 168h
address: 0.0.0.0
port: 9115
metricsPath: /metrics
ipset:
  update_interval: 15
  names:
    - all
exporter_metrics: false
insecure: false
)",
                              ConfigFields(), config));
  EXPECT_EQ(config, kDefaultConfig);
}

// The packaged configuration promises to state every default, but the one
// it turns on: nftables where the kernel has it.
TEST(ConfigSchemaTest, PackagedConfigurationStatesTheDefaults) {
  const std::string text = testing::ReadFile(VANTREL_SOURCE_DIR "/packaging/vantrel.yaml");
  ASSERT_FALSE(text.empty());
  Config config = kDefaultConfig;
  ASSERT_TRUE(yaml::Unmarshal(text, ConfigFields(), config));
  Config want = kDefaultConfig;
  want.Nftables.Enabled = "auto";
  EXPECT_EQ(config, want);
  EXPECT_NE(text.find("\nexporter_metrics: false\n"), std::string::npos);
}

TEST(ConfigSchemaTest, ExporterMetricsIsATopLevelSwitch) {
  EXPECT_FALSE(kDefaultConfig.ExporterMetrics);
  Config config = kDefaultConfig;
  ASSERT_TRUE(yaml::Unmarshal("exporter_metrics: on\n", ConfigFields(), config));
  EXPECT_TRUE(config.ExporterMetrics);
  // Only at the top level: inside a section it is an unknown key.
  config = kDefaultConfig;
  ASSERT_TRUE(yaml::Unmarshal("ipset:\n  exporter_metrics: true\n", ConfigFields(), config));
  EXPECT_FALSE(config.ExporterMetrics);
  EXPECT_EQ(decodeError("exporter_metrics: 1\n"),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `1` into bool");
}

TEST(ConfigSchemaTest, TypeErrorsNameTheRecords) {
  EXPECT_EQ(decodeError("hello\n"),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into exporter.Config");
  EXPECT_EQ(decodeError("log: debug\n"),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `debug` into logger.Config");
  EXPECT_EQ(decodeError("ipset: [a]\n"),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into exporter.IPSetConfig");
  EXPECT_EQ(decodeError("log:\n  max_age: 7d\n"),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `7d` into time.Duration");
  EXPECT_EQ(decodeError("ipset:\n  max_listing_share: '0.5'\n"),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `0.5` into float64");
}

// A plain float or integer; the range is checked where it is used.
TEST(ConfigSchemaTest, MaxListingShareIsANumber) {
  EXPECT_EQ(kDefaultConfig.IPSet.MaxListingShare, 0.1);
  for (auto [text, want] : {std::pair{"0.25", 0.25}, {"1", 1.0}, {"3", 3.0}, {"1e-2", 0.01}, {"~", 0.0}}) {
    SCOPED_TRACE(text);
    Config config = kDefaultConfig;
    ASSERT_TRUE(yaml::Unmarshal(std::string("ipset:\n  max_listing_share: ") + text + "\n", ConfigFields(), config));
    EXPECT_EQ(config.IPSet.MaxListingShare, want);
  }
  EXPECT_EQ(decodeError("ipset:\n  max_listing_share: 99999999999999999999\n"),
            "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `9999999...` into float64");
}

TEST(ConfigSchemaTest, ScrapeSettingsSkipTheExporterKeys) {
  config::Settings settings;
  ASSERT_TRUE(yaml::Unmarshal("port: many\nlog: 5\nscrape_uri: http://x\ninsecure: on\n",
                              SettingsFields(), settings));
  EXPECT_EQ(settings, (config::Settings{.ScrapeUri = "http://x", .Insecure = true}));
}

// Keys neither reading pass reads are named with their path and line; the
// keys of both records pass, and so does every key of the packaged file.
TEST(ConfigSchemaTest, UnknownKeyWarnings) {
  const std::string packaged = testing::ReadFile(VANTREL_SOURCE_DIR "/packaging/vantrel.yaml");
  ASSERT_FALSE(packaged.empty());
  auto warning = [](std::string_view path, int line) {
    return fmt::format("Unknown configuration key \"{}\" at line {}: ignored", path, line);
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"the packaged file", packaged, {}},
      {"the packaged file with the scrape URI set", packaged + "scrape_uri: http://127.0.0.1:9115/metrics\n", {}},
      {"a misspelt log key",
       "log:\n  level: info\nport: 9115\nipset:\n  names: [all]\nlog:\n  levle: debug\n",
       {warning("log.levle", 7)}},
      // The strict sections' own keys are errors, not warnings; a misspelt
      // section name is still a warning.
      {"a misspelt web key", "web:\n  config_fle: web.yml\n", {}},
      {"a misspelt section", "wbe:\n  config_file: web.yml\n", {warning("wbe", 1)}},
      {"wrong case", "Web:\n  config_file: web.yml\n", {warning("Web", 1)}},
      {"a top-level key inside a section", "ipset:\n  exporter_metrics: true\n", {warning("ipset.exporter_metrics", 2)}},
      {"a key holding a line break is quoted", "\"a\\nb\": 1\n", {warning("a\\nb", 1)}},
      {"a file that does not compose: decoding reports it", "port: 1\n bad: 2\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnknownKeyWarnings(c.text), c.want);
  }
}

}  // namespace
}  // namespace vantrel::exporter
