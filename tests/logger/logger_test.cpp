/*
 * Checks the process-wide logger from level parsing to the finished text: names given to Init, the
 * threshold, the console and file formats, and what happens when a write or a reopen fails. The
 * LoggerTest cases install an Output or a rotator, log through the public functions, then compare
 * what the sink, the log file or a captured descriptor received. They share one global logger, so
 * the fixture resets it around each test. The ConsoleFormatTest cases need no logger: they pass an
 * Entry straight to ConsoleFormatter and compare strings.
 */
#include "src/logger/logger.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/logger/file_rotator.h"
#include "src/logger/formatter.h"
#include "tests/logger/test_util.h"

namespace vantrel::logger {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::ReadFile;
using testing::Recorder;

class LoggerTest : public ::testing::Test {
 protected:
  // Output and level live in the process, not in the fixture, so without the reset on both sides a
  // Recorder or threshold would carry over into the next test.
  void SetUp() override { testing::ResetLogger(); }
  void TearDown() override { testing::ResetLogger(); }
};

TEST_F(LoggerTest, LevelNames) {
  struct Case {
    std::string name;
    Level want;
    std::string warned;  // the name in the first warning; empty: no warnings
  };
  // Case is ignored but nothing is trimmed, so " info" is unknown. "ERROR" is no accepted name
  // either and falls back to Warning. The warning quotes the name after lowercasing, which reaches
  // beyond ASCII.
  const Case cases[] = {
      {"DEBUG", Level::Debug, ""},
      {"Debug", Level::Debug, ""},
      {"Info", Level::Info, ""},
      {"info", Level::Info, ""},
      {"warn", Level::Warning, ""},
      {"WARN", Level::Warning, ""},
      {"warning", Level::Warning, "warning"},
      {"ERROR", Level::Warning, "error"},
      {" info", Level::Warning, " info"},
      {"", Level::Warning, "-"},
      {"\uff29\uff2e\uff26\uff2f", Level::Warning, "\uff49\uff4e\uff46\uff4f"},  // fullwidth INFO, lowered
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    auto rec = std::make_shared<Recorder>();
    // Starts each case from a level other than the fallback, so a Warning result must come from
    // Init.
    SetLevel(Level::Debug);
    Init(rec, c.name);
    EXPECT_EQ(GetLevel(), c.want);
    auto lines = rec->Take();
    if (c.warned.empty()) {
      EXPECT_THAT(lines, ::testing::IsEmpty());
      continue;
    }
    // An empty warned already means that no warning is expected, so "-" stands for the warning
    // about an empty name.
    std::string name = c.warned == "-" ? "" : c.warned;
    // The warnings are written in the file format, with the caller.
    EXPECT_THAT(lines, ElementsAre(EndsWith("]:  unknown log level: " + name + ", use default level: warn\n"),
                                   EndsWith("]:  support level is [debug,info,warn]\n")));
    EXPECT_THAT(lines.at(0), MatchesRegex(R"(\[WARNING\] [-0-9T:.Z+]+  \[/.*logger\.cpp:[0-9]+\]: .*)"));
  }
}

TEST_F(LoggerTest, InitWithoutRotatorKeepsOutputAndFormat) {
  auto rec = std::make_shared<Recorder>();
  // The recorder must be in place before Init: passing a null rotator has to leave it there, still
  // fed in the console format.
  SetOutput(rec);
  Init(nullptr, "debug");
  EXPECT_EQ(GetLevel(), Level::Debug);
  Log(Level::Debug, "still console", {{"set", std::string("a b")}});
  EXPECT_THAT(rec->Take(), ElementsAre("level=debug msg=\"still console\" set=\"a b\"\n"));
}

// Through a real rotator: file format, caller of the logging statement,
// threshold applied.
TEST_F(LoggerTest, InitWithRotatorWritesFileFormat) {
  const testing::TempDir tmp;
  std::filesystem::path dir = tmp.Path();
  auto rotator = NewConfig((dir / "logs/v.log").string(), 10'000'000, 168h);
  Init(rotator, "info");
  // Holds the line number of the Infof call, so that call must stay directly below. The expected
  // caller is built from it.
  int line = __LINE__ + 1;
  Infof("Server is running on {}", "0.0.0.0:9115");
  Debugf("dropped");
  // The expected ending has only set between the caller and the message; err does not appear
  // there.
  Log(Level::Warning, "with fields", {{"set", std::string("blacklist")}, {"err", Error{"x"}}});
  auto lines = testing::Lines(testing::ReadFile(dir / "logs/v.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], MatchesRegex(R"(\[INFO\] [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+(Z|[-+][0-9]{2}:[0-9]{2})  \[.*\]:  .*)"));
  EXPECT_THAT(lines[0], EndsWith(fmt::format("{}:{}]:  Server is running on 0.0.0.0:9115", __FILE__, line)));
  EXPECT_THAT(lines[1], EndsWith("]: set=blacklist  with fields"));
}

// Errors and warnings pass a Warning threshold, info and debug do not, whichever function logs
// them. "le 1" is quoted for its space, while "e" stays bare.
TEST_F(LoggerTest, Threshold) {
  auto rec = std::make_shared<Recorder>();
  SetOutput(rec);
  SetLevel(Level::Warning);
  Errorf("e");
  Warnf("w");
  Infof("i");
  Debugf("d");
  Logf(Level::Error, "le {}", 1);
  Log(Level::Info, "li");
  EXPECT_THAT(rec->Take(), ElementsAre("level=error msg=e\n", "level=warning msg=w\n", "level=error msg=\"le 1\"\n"));
}

// Every message reaches the output in one call, and never two at once.
TEST_F(LoggerTest, OneWriterAtATime) {
  class Checker : public Output {
   public:
    std::expected<std::size_t, Error> Write(std::string_view line) override {
      // exchange returns the previous value: true means another thread is still between this line
      // and the reset of inside. The yield below widens that window, so that missing locking would
      // show.
      if (inside.exchange(true)) overlaps++;
      std::this_thread::yield();
      // The first line end must also be the last character; a split or merged message fails this.
      if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) torn++;
      calls++;
      inside = false;
      return line.size();
    }
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0}, torn{0}, calls{0};
  };
  auto checker = std::make_shared<Checker>();
  SetOutput(checker);
  {
    // Leaving this block joins the threads, so the counters are final when read: 4 threads of 500
    // messages make 2000 calls.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 500; ++i) Infof("thread {} message {}", t, i);
      });
    }
  }
  EXPECT_EQ(checker->calls, 2000);
  EXPECT_EQ(checker->overlaps, 0);
  EXPECT_EQ(checker->torn, 0);
}

TEST_F(LoggerTest, FailedWriteIsReportedOnStderr) {
  class Broken : public Output {
   public:
    std::expected<std::size_t, Error> Write(std::string_view) override {
      return std::unexpected(Error{"write /x.log: no space left on device", ENOSPC});
    }
  };
  SetOutput(std::make_shared<Broken>());
  testing::CapturedFd err(2);
  // The first is reported at once; how later ones are thinned out is
  // ReportLimiterTest's, with a clock it drives.
  Infof("lost");
  EXPECT_EQ(err.Take(), "Failed to write to log, write /x.log: no space left on device\n");
}

// A log file moved away: the reopen says so in the new file, and the old
// one gets nothing more. One that cannot be opened is reported as a failed
// write.
TEST_F(LoggerTest, ReopenLogFile) {
  const testing::TempDir tmp;
  const std::string path = tmp / "x.log";
  Init(NewConfig(path, 10'000'000, 168h), "info");
  Infof("before");
  std::filesystem::rename(path, path + ".old");
  // The rename does not affect the open descriptor, which still points at the moved file until
  // this call.
  ReopenLogFile();
  Infof("after");
  EXPECT_THAT(ReadFile(path + ".old"), EndsWith("]:  before\n"));
  auto lines = testing::Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], EndsWith("]:  Reopened log file " + path + ": it was moved, replaced or deleted"));
  EXPECT_THAT(lines[1], EndsWith("]:  after"));

  std::filesystem::rename(path, path + ".old");
  // Opening a FIFO for writing without blocking fails with ENXIO when nobody reads it, which gives
  // the error text expected below.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  testing::CapturedFd err(2);
  ReopenLogFile();
  EXPECT_EQ(err.Take(), "Failed to write to log, open " + path + ": no such device or address\n");
}

TEST_F(LoggerTest, LogOutputPrintsEvenWhenItsLineIsDropped) {
  auto rec = std::make_shared<Recorder>();
  SetOutput(rec);
  {
    testing::CapturedFd out(1);
    LogOutput("Shutting down server...\n");
    SetLevel(Level::Warning);
    LogOutput("{} {}", "second", 2);
    // LogOutput adds no line end of its own, so the second text ends without one.
    EXPECT_EQ(out.Take(), "Shutting down server...\nsecond 2");
  }
  EXPECT_THAT(rec->Take(), ElementsAre("level=info msg=\"Shutting down server...\\n\"\n"));
}

TEST(ConsoleFormatTest, Values) {
  struct Case {
    Value value;
    std::string_view want;  // what follows "k="
  };
  // Letters, digits and the punctuation in the second case stay bare, as does an empty string. A
  // space, colon, equals sign, quote, control or non-ASCII character puts the value in quotes.
  const Case cases[] = {
      {std::string("blacklist"), "blacklist"},
      {std::string("a-b.c_d/e@f^g+h09"), "a-b.c_d/e@f^g+h09"},
      {std::string(""), ""},
      {std::string("a b"), R"("a b")"},
      {std::string("0.0.0.0:9115"), R"("0.0.0.0:9115")"},
      {std::string("k=v"), R"("k=v")"},
      {std::string("say \"hi\"\\"), R"("say \"hi\"\\")"},
      {std::string("tab\there\r\n"), R"("tab\there\r\n")"},
      {std::string("caf\u00e9"), "\"caf\u00e9\""},
      {std::string("\x01"), R"("\x01")"},
      {std::int64_t{-12}, "-12"},
      {true, "true"},
      {Error{"open /x: permission denied"}, R"("open /x: permission denied")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Entry e{Level::Info, {}, "m", {{"k", c.value}}, std::nullopt};
    EXPECT_EQ(ConsoleFormatter::Plain(e), fmt::format("level=info msg=m k={}\n", c.want));
  }
}

TEST(ConsoleFormatTest, Lines) {
  const Fields fields = {{"zeta", std::string("z")}, {"Alpha", std::int64_t{1}}, {"beta", std::string("b c")}};
  struct Case {
    const char* name;
    Entry entry;
    std::string plain, coloured;
  };
  // Coloured output pads the message to 44 characters, counted as characters and not bytes:
  // "careful" has 7 and gets 37 spaces, the two wide ones get 42, and 50 get none. It drops a
  // final line end that the plain form escapes. Uppercase sorts first by bytes, so Alpha precedes
  // beta.
  const Case cases[] = {
      {"fields sorted by key bytes", {Level::Warning, {}, "careful", fields, std::nullopt},
       "level=warning msg=careful Alpha=1 beta=\"b c\" zeta=z\n",
       "\x1b[33mWARN\x1b[0m careful" + std::string(37, ' ') +
           "  \x1b[33mAlpha\x1b[0m=1 \x1b[33mbeta\x1b[0m=\"b c\" \x1b[33mzeta\x1b[0m=z\n"},
      {"empty message", {Level::Error, {}, "", {}, std::nullopt}, "level=error\n",
       "\x1b[31mERRO\x1b[0m " + std::string(44, ' ') + " \n"},
      {"line end in message", {Level::Debug, {}, "bye\n", {}, std::nullopt}, "level=debug msg=\"bye\\n\"\n",
       "\x1b[37mDEBU\x1b[0m bye" + std::string(41, ' ') + " \n"},
      {"wide text padded by characters", {Level::Info, {}, "\u65e5\u672c", {}, std::nullopt},
       "level=info msg=\"\u65e5\u672c\"\n", "\x1b[36mINFO\x1b[0m \u65e5\u672c" + std::string(42, ' ') + " \n"},
      {"long message not cut", {Level::Info, {}, std::string(50, 'x'), {}, std::nullopt},
       "level=info msg=" + std::string(50, 'x') + "\n", "\x1b[36mINFO\x1b[0m " + std::string(50, 'x') + " \n"},
      {"level without a word", {static_cast<Level>(9), {}, "m", {}, std::nullopt}, "level=unknown msg=m\n",
       "\x1b[36mUNKN\x1b[0m m" + std::string(43, ' ') + " \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConsoleFormatter::Plain(c.entry), c.plain);
    EXPECT_EQ(ConsoleFormatter::Coloured(c.entry), c.coloured);
  }
}

}  // namespace
}  // namespace vantrel::logger
