/*
 * Runs the probe program as a child process to check its exit status and the exact text on its two
 * output streams. runProbe sends both streams to files in a temporary directory, waits for the
 * child and returns everything in a Result. The tests cover the three ways a run can end: a parse
 * error, the help listing, and a successful parse followed by the check of the scrape URI.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace vantrel {
namespace {

// The status stays -1 when the child could not be started or did not exit normally, for example
// when a signal ended it.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the probe under the zeroth argument argv0, with COLUMNS set or unset.
Result runProbe(const std::string& argv0, const std::vector<std::string>& args, const char* columns) {
  const testing::TempDir dir;
  const std::string outPath = dir / "out", errPath = dir / "err";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  // posix_spawn wants pointers to non-const characters. They point into argv0 and args, which
  // outlive the call.
  std::vector<char*> argv{const_cast<char*>(argv0.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string columnsVar = columns ? std::string("COLUMNS=") + columns : "";
  std::vector<char*> envp;
  // The child gets this environment and nothing from the parent, so a COLUMNS set in the caller's
  // terminal cannot change the result.
  if (columns) envp.push_back(columnsVar.data());
  envp.push_back(nullptr);

  Result r;
  pid_t pid = 0;
  // The program to run comes from FLAGS_PROBE; argv[0] is only the name it is told, so tests can
  // choose it freely.
  int rc = posix_spawn(&pid, FLAGS_PROBE, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return r;
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // The child has ended by now, so both files are complete when they are read.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = testing::ReadFile(outPath);
  r.err = testing::ReadFile(errPath);
  return r;
}

TEST(ProcessTest, ErrorsEndTheProcessWithStatus1) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--bogus"}, "vantrel: error: unknown long flag '--bogus', try --help\n"},
      {{"-c=/tmp/a.yaml"}, "vantrel: error: expected argument for flag '-c', try --help\n"},
      {{"--", "a", "b"}, "vantrel: error: unexpected arguments 'a b', try --help\n"},
      {{"--rate_limit_size=ten"},
       "vantrel: error: strconv.ParseInt: parsing \"ten\": invalid syntax, try --help\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // The directory contains a blank, yet messages must begin with the bare program name.
    Result r = runProbe("/opt/some dir/vantrel", c.args, nullptr);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(ProcessTest, HelpExitsZeroBeforeLaterArguments) {
  Result r = runProbe("vantrel", {"--help", "--bogus"}, "80");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.starts_with("usage: vantrel [<flags>]\n\nFlags:\n  --help           Show help.\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with("  --use_ratelimit  use rate limit\n")) << r.err;
  // The listing goes to standard error, so standard output stays empty even on success.
  EXPECT_EQ(r.out, "");

  // COLUMNS drives the wrapping of the real listing.
  r = runProbe("vantrel", {"--help"}, "40");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("  --insecure       Ignore server\n                   certificate if using\n"),
            std::string::npos)
      << r.err;
}

TEST(ProcessTest, ParsedValuesThenScrapeCheck) {
  // The ftp address parses as a plain string and is refused only by the later check, which logs
  // the problem, leaves the URI empty and lets the process go on to exit with 0.
  Result r = runProbe("./vantrel", {"-s", "ftp://h/", "--insecure", "--rate_limit_size=0x10", "-c", "/tmp/a.yaml"},
                      nullptr);
  EXPECT_EQ(r.status, 0);
  // Standard output must be exactly this line, so log messages may not appear there. 0x10 is
  // printed as 16, and the interval is the default of one second in nanoseconds.
  EXPECT_EQ(r.out,
            "scrape_uri= insecure=true config=/tmp/a.yaml interval=1000000000ns size=16 use_ratelimit=false\n");
  EXPECT_NE(r.err.find("Invalid scrape uri: unsupported scheme: ftp"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Use default scrape uri: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Insecure mode enabled, this is not recommended for production use."), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace vantrel
