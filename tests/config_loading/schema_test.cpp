// The service's configuration records as the file decodes them: the keys,
// the defaults and the type names the error lines show.

#include <gtest/gtest.h>

#include "lib/yaml/decode.h"
#include "src/exporter/config_schema.h"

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
insecure: false
)",
                              ConfigFields(), config));
  EXPECT_EQ(config, kDefaultConfig);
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
}

TEST(ConfigSchemaTest, ScrapeSettingsSkipTheExporterKeys) {
  config::Settings settings;
  ASSERT_TRUE(yaml::Unmarshal("port: many\nlog: 5\nscrape_uri: http://x\ninsecure: on\n",
                              SettingsFields(), settings));
  EXPECT_EQ(settings, (config::Settings{.ScrapeUri = "http://x", .Insecure = true}));
}

}  // namespace
}  // namespace vantrel::exporter
