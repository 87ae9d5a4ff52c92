// The daemon's switch from the console to its log file, and its log file on
// a full disk, seen from outside the process. Runs in private network and
// mount namespaces.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <functional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/unique_fd.h"
#include "tests/support/daemon.h"
#include "tests/support/http_client.h"
#include "tests/support/netns.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint16_t kPort = 9115;

class PrivateNamespaces : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(EnterPrivateNetns(&why)) << why;
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PrivateNamespaces);

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Polls until done() holds, for at most 30 s: a guard against a hang, not a
// bound on the daemon's speed.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// What the process's descriptors name, for those whose target starts with path.
std::vector<std::string> openFiles(pid_t pid, const std::string& path) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with(path)) out.push_back(target);
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class LogDaemonTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (mounted) ::umount2((dir + "/mnt").c_str(), MNT_DETACH);
  }
  std::string config(const std::string& logPath, const std::string& logLines) {
    std::string path = dir + "/c.yaml";
    WriteFile(path, "port: 9115\nlog:\n  log_path: " + logPath + "\n" + logLines);
    return path;
  }
  TempDir tmp;
  const std::string& dir = tmp.Path();
  bool mounted = false;
};

// An unreadable size text stops set-up on the console, before the log
// directory is made or the level looked at.
TEST_F(LogDaemonTest, BadSizeEndsSetUpOnTheConsole) {
  Daemon d({VANTREL_BINARY, "--config", config(dir + "/logs/v.log", "  max_size: 10XB\n  level: nonsense\n")});
  ASSERT_TRUE(d.Wait(30s));
  EXPECT_EQ(d.ExitCode(), 1);
  EXPECT_THAT(d.Stderr(), HasSubstr("level=error msg=\"Parsing log size failed: unhandled size name: xb\"\n"));
  EXPECT_THAT(d.Stderr(), Not(HasSubstr("unknown log level")));
  EXPECT_FALSE(std::filesystem::exists(dir + "/logs"));
}

// After the switch the file gets the lines, in the file format, and the
// console gets none.
TEST_F(LogDaemonTest, UnknownLevelWarnsIntoTheFile) {
  std::string logPath = dir + "/logs/v.log";
  Daemon d({VANTREL_BINARY, "--config", config(logPath, "  level: warning\n")});
  ASSERT_TRUE(WaitForPort(kPort, 30000)) << d.Stderr();
  d.Signal(SIGTERM);
  ASSERT_TRUE(d.Wait(30s));
  EXPECT_EQ(d.ExitCode(), 0) << d.Stderr();

  auto got = lines(ReadFile(logPath));
  ASSERT_GE(got.size(), 2u);
  const std::regex fileFormat(R"(\[WARNING\] \d{4}-\d\d-\d\dT[\d:.]+(Z|[-+]\d\d:\d\d)  \[/\S+\.cpp:\d+\]: (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got[0], m, fileFormat)) << got[0];
  EXPECT_EQ(m[2], " unknown log level: warning, use default level: warn");
  ASSERT_TRUE(std::regex_match(got[1], m, fileFormat)) << got[1];
  EXPECT_EQ(m[2], " support level is [debug,info,warn]");
  // At level warning the info lines of a normal run are dropped.
  EXPECT_THAT(ReadFile(logPath), Not(HasSubstr("[INFO]")));
  EXPECT_THAT(d.Stderr(), Not(HasSubstr("unknown log level")));
}

// A full disk loses log lines and nothing else: the daemon keeps answering
// and stops cleanly. Standard error is not flooded: a burst of lost lines
// (one listing logged per scrape) gives far fewer reports, and the first
// after a quiet second counts those left out.
TEST_F(LogDaemonTest, FullDiskKeepsServing) {
  std::filesystem::create_directory(dir + "/mnt");
  ASSERT_EQ(::mount("tmpfs", (dir + "/mnt").c_str(), "tmpfs", 0, "size=8k"), 0) << std::strerror(errno);
  mounted = true;
  WriteFile(dir + "/mnt/filler", std::string(8 * 1024, 'f'));
  std::string logPath = dir + "/mnt/v.log";

  Daemon d({VANTREL_BINARY, "--config", config(logPath, "  level: debug\nipset:\n  max_listing_share: 1\n")});
  ASSERT_TRUE(WaitForPort(kPort, 30000)) << d.Stderr();
  const int scrapes = 200;
  for (int i = 0; i < scrapes; ++i) {
    auto reply = HttpGet(kPort, "/metrics");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 200);
  }
  // The stop's first line comes after a quiet second, so it is reported
  // with the count of those left out before it.
  std::this_thread::sleep_for(1100ms);
  d.Signal(SIGTERM);
  ASSERT_TRUE(d.Wait(30s));
  EXPECT_EQ(d.ExitCode(), 0) << d.Stderr();

  const std::string failed = "Failed to write to log, write " + logPath + ": no space left on device";
  const std::regex leftOut(R"((?:; (\d+) earlier failures? left out)?)");
  std::vector<std::string> reports;
  for (const std::string& line : lines(d.Stderr())) {
    if (line.starts_with("Failed to write to log")) reports.push_back(line);
  }
  ASSERT_GE(reports.size(), 2u) << d.Stderr();
  EXPECT_EQ(reports[0], failed);
  std::size_t accounted = 0;
  for (const std::string& r : reports) {
    ASSERT_TRUE(r.starts_with(failed)) << r;
    std::smatch m;
    const std::string rest = r.substr(failed.size());
    ASSERT_TRUE(std::regex_match(rest, m, leftOut)) << r;
    accounted += 1 + (m[1].matched ? std::stoul(m[1]) : 0);
  }
  EXPECT_THAT(reports.back(), HasSubstr("earlier failures left out"));
  EXPECT_GE(accounted, static_cast<std::size_t>(scrapes));
  EXPECT_LT(reports.size() * 10, accounted) << d.Stderr();
}

// A log path that is not a regular file is never rotated away, however old
// and over the size limit: the null device (made here, never /dev's own)
// takes the lines and stays; a FIFO nobody reads neither blocks the daemon
// nor is replaced. Either way the daemon serves and stops cleanly.
TEST_F(LogDaemonTest, SpecialLogPathStaysInPlace) {
  struct Case {
    const char* name;
    mode_t type;
  };
  for (const Case& c : {Case{"null", S_IFCHR}, Case{"fifo", S_IFIFO}}) {
    SCOPED_TRACE(c.name);
    std::string logPath = dir + "/" + c.name;
    ASSERT_EQ(::mknod(logPath.c_str(), c.type | 0666, c.type == S_IFCHR ? ::makedev(1, 3) : 0), 0)
        << std::strerror(errno);
    std::filesystem::last_write_time(logPath, std::filesystem::file_time_type::clock::now() - 720h);

    Daemon d({VANTREL_BINARY, "--config", config(logPath, "  level: debug\n  max_size: 1\n  max_age: 1h\n")});
    ASSERT_TRUE(WaitForPort(kPort, 30000)) << d.Stderr();
    auto reply = HttpGet(kPort, "/healthz");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 200);
    d.Signal(SIGTERM);
    ASSERT_TRUE(d.Wait(30s));
    EXPECT_EQ(d.ExitCode(), 0) << d.Stderr();

    struct stat st {};
    ASSERT_EQ(::lstat(logPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    if (c.type == S_IFCHR) {
      EXPECT_EQ(st.st_rdev, ::makedev(1, 3));
      EXPECT_THAT(d.Stderr(), Not(HasSubstr("Failed to write to log")));
    } else {
      EXPECT_THAT(d.Stderr(), HasSubstr("Failed to write to log, open " + logPath + ": no such device or address\n"));
    }
    EXPECT_FALSE(std::filesystem::exists(logPath + ".1"));
  }
}

// The log file moved away by an operator, or deleted: at the next SIGHUP the
// daemon lets go of it and writes to a new file at its path, which says why;
// the moved file gets nothing more, and no descriptor is left on the
// deleted one.
TEST_F(LogDaemonTest, HangupReopensAMovedOrDeletedLog) {
  const std::string logPath = dir + "/logs/v.log";
  Daemon d({VANTREL_BINARY, "--config", config(logPath, "")});
  ASSERT_TRUE(WaitForPort(kPort, 30000)) << d.Stderr();
  ASSERT_TRUE(waitFor([&] { return ReadFile(logPath).find("Server is running") != std::string::npos; }));

  struct Case {
    const char* name;
    std::function<void()> change;
    std::string moved;  // where the old file went; empty when deleted
  };
  const Case cases[] = {
      {"mv", [&] { std::filesystem::rename(logPath, logPath + ".moved"); }, logPath + ".moved"},
      {"rm", [&] { std::filesystem::remove(logPath); }, ""},
      {"rm -r", [&] { std::filesystem::remove_all(dir + "/logs"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    d.Signal(SIGHUP);
    ASSERT_TRUE(waitFor([&] { return ReadFile(logPath).find("Reloaded config file from") != std::string::npos; }))
        << d.Stderr();
    auto got = lines(ReadFile(logPath));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_THAT(got[0], HasSubstr("]:  Reopened log file " + logPath + ": it was moved, replaced or deleted"));
    EXPECT_THAT(got[1], HasSubstr("]:  Reloaded config file from: " + dir + "/c.yaml"));
    if (!c.moved.empty()) {
      EXPECT_THAT(ReadFile(c.moved), HasSubstr("Server is running"));
      EXPECT_THAT(ReadFile(c.moved), Not(HasSubstr("Reloaded config file")));
    }
    EXPECT_EQ(openFiles(d.Pid(), logPath), (std::vector<std::string>{logPath}));
  }
  EXPECT_THAT(d.Stderr(), Not(HasSubstr("Failed to write to log")));
  d.Signal(SIGTERM);
  ASSERT_TRUE(d.Wait(30s));
  EXPECT_EQ(d.ExitCode(), 0) << d.Stderr();
}

// A log path that is not a regular file stays as it is at SIGHUP: the
// /dev/stdout of a container goes on taking the lines, and so does a FIFO
// whose node was removed; neither is replaced by a new file.
TEST_F(LogDaemonTest, HangupLeavesANonRegularLogAlone) {
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  std::string fromFifo;
  auto readFifo = [&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(reader.get(), buf, sizeof buf)) > 0;) fromFifo.append(buf, static_cast<std::size_t>(n));
    return fromFifo;
  };
  struct Case {
    std::string logPath;
    std::function<std::string(const Daemon&)> read;
  };
  const Case cases[] = {
      {"/dev/stdout", [](const Daemon& d) { return d.Stdout(); }},
      {fifo, [&](const Daemon&) { return readFifo(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logPath);
    Daemon d({VANTREL_BINARY, "--config", config(c.logPath, "")});
    ASSERT_TRUE(WaitForPort(kPort, 30000)) << d.Stderr();
    ASSERT_TRUE(waitFor([&] { return c.read(d).find("Server is running") != std::string::npos; }));
    if (c.logPath == fifo) std::filesystem::remove(fifo);
    d.Signal(SIGHUP);
    ASSERT_TRUE(waitFor([&] { return c.read(d).find("Reloaded config file from") != std::string::npos; }))
        << d.Stderr();
    d.Signal(SIGTERM);
    ASSERT_TRUE(d.Wait(30s));
    EXPECT_EQ(d.ExitCode(), 0) << d.Stderr();
    EXPECT_THAT(c.read(d), Not(HasSubstr("Reopened log file")));
    EXPECT_THAT(d.Stderr(), Not(HasSubstr("Failed to write to log")));
  }
  EXPECT_FALSE(std::filesystem::exists(fifo));
}

// A size below 1MB or an age below a minute is warned about once, on
// standard error and in the log file, and still applies; a reload that
// keeps it says nothing again, one that sets another small value warns of
// that one.
TEST_F(LogDaemonTest, SmallLimitsAreWarnedAboutOnce) {
  const std::string logPath = dir + "/v.log";
  const std::string size = "log.max_size of 999999 bytes is below 1MB";
  const std::string age59 = "log.max_age 59s is below 1m";
  const std::string age30 = "log.max_age 30s is below 1m";
  Daemon d({VANTREL_BINARY, "--config", config(logPath, "  max_size: 999999\n  max_age: 59s\n")});
  ASSERT_TRUE(WaitForPort(kPort, 30000)) << d.Stderr();
  struct Step {
    std::string logLines;  // the log section after the reload; empty: none yet
    std::size_t sizeWarnings, age59Warnings, age30Warnings;
  };
  const Step steps[] = {
      {"", 1, 1, 0},
      {"  max_size: 999999\n  max_age: 59s\n", 1, 1, 0},
      {"  max_size: 999999\n  max_age: 30s\n", 1, 1, 1},
      {"  max_size: 10MB\n  max_age: 1h\n", 1, 1, 1},
  };
  std::size_t reloads = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.logLines);
    if (!s.logLines.empty()) {
      config(logPath, s.logLines);
      d.Signal(SIGHUP);
      ++reloads;
      ASSERT_TRUE(waitFor([&] { return count(ReadFile(logPath), "Reloaded config file from") == reloads; }));
    }
    for (const std::string& text : {ReadFile(logPath), d.Stderr()}) {
      EXPECT_EQ(count(text, size), s.sizeWarnings) << text;
      EXPECT_EQ(count(text, age59), s.age59Warnings) << text;
      EXPECT_EQ(count(text, age30), s.age30Warnings) << text;
    }
  }
  d.Signal(SIGTERM);
  ASSERT_TRUE(d.Wait(30s));
  EXPECT_EQ(d.ExitCode(), 0) << d.Stderr();
}

}  // namespace
}  // namespace vantrel::testing
