/*
 * Checks what CheckScrapeOptions does to the process-wide scrape URI and insecure flags, and which
 * log lines it writes. A test sets the flags through the references their accessors return, runs
 * the check, then compares flags and captured lines. The fixture swaps in its own log formatter
 * and output before each test and resets logger and flags afterwards, because all of them outlive
 * a single test.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/config/flags.h"
#include "src/logger/logger.h"

namespace vantrel {
namespace {

class MessageOnly : public logger::LineFormatter {
 public:
  std::expected<std::string, Error> Format(const logger::Entry& entry) override {
    return fmt::format("{}|{}", logger::LevelWord(entry.Lvl), entry.Message);
  }
};

class Capture : public logger::Output {
 public:
  std::expected<std::size_t, Error> Write(std::string_view line) override {
    // Copies the text: a string_view owns nothing, and the lines are compared only after the check
    // has returned.
    lines.emplace_back(line);
    return line.size();
  }
  std::vector<std::string> lines;
};

class ScrapeOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::InitDefaultLog();
    logger::SetFormatter(std::make_unique<MessageOnly>());
    logger::SetOutput(capture);
  }
  void TearDown() override {
    logger::SetOutput(nullptr);
    logger::InitDefaultLog();
    config::ScrapeUriFlag().clear();
    // ScrapeUri never sets this flag, so a true left by InsecureOnlyWarns would add a warning to
    // each of its cases.
    config::InsecureFlag() = false;
  }
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
};

TEST_F(ScrapeOptionsTest, ScrapeUri) {
  struct Case {
    std::string uri;
    std::string kept;                // the value after the check
    std::vector<std::string> lines;  // the log, level|message
  };
  const Case cases[] = {
      {"", "", {}},
      {"http://127.0.0.1:9115/metrics", "http://127.0.0.1:9115/metrics", {}},
      {"HTTPS://example.com/", "HTTPS://example.com/", {}},
      {"http://h/\xc3\xa9?q=a b|{}", "http://h/\xc3\xa9?q=a b|{}", {}},
      {"ftp://example.com/",
       "",
       {"warning|Invalid scrape uri: unsupported scheme: ftp", "warning|Use default scrape uri: "}},
      {"localhost:9115",
       "",
       {"warning|Invalid scrape uri: unsupported scheme: localhost", "warning|Use default scrape uri: "}},
      {"127.0.0.1:9115",
       "",
       {"warning|Invalid scrape uri: invalid URI format: parse \"127.0.0.1:9115\": invalid URI for request",
        "warning|Use default scrape uri: "}},
      // The password never reaches the log, even from a rejected URI.
      {"http://admin:s3cr%zz@h/",
       "",
       {"warning|Invalid scrape uri: invalid URI format: parse \"http://admin:xxxxx@h/\": invalid userinfo",
        "warning|Use default scrape uri: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    // One capture serves all the cases; without this, warnings from an earlier case would count
    // against the next.
    capture->lines.clear();
    config::ScrapeUriFlag() = c.uri;
    config::CheckScrapeOptions();
    EXPECT_EQ(config::ScrapeUriFlag(), c.kept);
    EXPECT_EQ(capture->lines, c.lines);
  }
}

TEST_F(ScrapeOptionsTest, InsecureOnlyWarns) {
  config::ScrapeUriFlag() = "https://h/";
  config::InsecureFlag() = true;
  config::CheckScrapeOptions();
  EXPECT_EQ(capture->lines, std::vector<std::string>{
                                "warning|Insecure mode enabled, this is not recommended for production use."});
  EXPECT_EQ(config::ScrapeUriFlag(), "https://h/");
  EXPECT_TRUE(config::InsecureFlag());
}

}  // namespace
}  // namespace vantrel
