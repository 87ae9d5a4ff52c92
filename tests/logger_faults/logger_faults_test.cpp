// The log file against real failures of the file system: a directory that
// cannot be made, a file system that is read-only or full. Logging must go
// on, report each lost line on standard error, and resume when it can.

#include <sched.h>
#include <sys/mount.h>

#include <cstring>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/logger/file_rotator.h"
#include "src/logger/logger.h"
#include "tests/logger/test_util.h"

namespace vantrel::logger {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::CapturedFd;
using testing::Lines;
using testing::ReadFile;
namespace fs = std::filesystem;

class LogFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetLogger(); }
  void TearDown() override {
    testing::ResetLogger();
    if (!mountPoint.empty()) ::umount2(mountPoint.c_str(), MNT_DETACH);
  }

  // Mounts a tmpfs on dir/mnt in a mount namespace of this process alone,
  // so nothing shows on the host.
  bool MountTmpfs(const std::string& options, unsigned long flags = 0) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    fs::create_directory(dir / "mnt");
    if (::mount("tmpfs", (dir / "mnt").c_str(), "tmpfs", flags, options.c_str()) != 0) return false;
    mountPoint = dir / "mnt";
    return true;
  }

  static std::vector<std::string> Reports(const std::string& text) { return Lines(text); }

  const testing::TempDir tmp;
  fs::path dir = tmp.Path();
  fs::path mountPoint;
};

TEST_F(LogFaultTest, DirectoryThatCannotBeMade) {
  testing::WriteFile(dir / "file", "not a directory\n");
  std::string path = (dir / "file/sub/x.log").string();
  CapturedFd err(2);
  Init(NewConfig(path, 10'000'000, 168h), "info");
  Infof("lost");
  EXPECT_EQ(err.Take(), fmt::format("Failed to write to log, stat {}: not a directory\n", path));
  EXPECT_FALSE(fs::exists(dir / "file/sub"));
}

// The current file cannot be created: each line is lost and reported, and
// the next write tries again.
TEST_F(LogFaultTest, ReadOnlyFileSystemThenWritable) {
  if (!MountTmpfs("size=64k,mode=0755", MS_RDONLY)) GTEST_SKIP() << "needs root: " << std::strerror(errno);
  std::string path = (mountPoint / "x.log").string();
  {
    CapturedFd err(2);
    Init(NewConfig(path, 10'000'000, 168h), "info");
    Infof("lost");
    EXPECT_EQ(err.Take(), fmt::format("Failed to write to log, open {}: read-only file system\n", path));
  }
  ASSERT_EQ(::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT, "size=64k"), 0) << std::strerror(errno);
  CapturedFd err(2);
  Infof("kept");
  EXPECT_EQ(err.Take(), "");
  EXPECT_THAT(ReadFile(path), EndsWith("]:  kept\n"));
}

// A full disk: lines are lost, none is left half written, and the log
// resumes once room returns. Standard error gets far fewer reports than
// lines lost, and the first after a quiet second counts those left out, so
// together they account for every lost line.
TEST_F(LogFaultTest, FullDiskThenRoom) {
  if (!MountTmpfs("size=16k")) GTEST_SKIP() << "needs root: " << std::strerror(errno);
  fs::path filler = mountPoint / "filler";
  testing::WriteFile(filler, std::string(12 * 1024, 'f'));
  std::string path = (mountPoint / "x.log").string();
  Init(NewConfig(path, 10'000'000, 168h), "info");

  const std::string pad(60, 'p');
  const int total = 80;  // about 8 KiB of lines for 4 KiB of room
  CapturedFd err(2);
  for (int i = 0; i < total; ++i) Infof("message {} {}", i, pad);
  std::string reports = err.Take();
  CapturedFd err1(2);

  auto kept = Lines(ReadFile(path));
  const std::size_t lost = total - kept.size();
  ASSERT_GE(lost, 20u);
  // A quiet second, then one more lost line (as long as those that did not
  // fit): its report counts the rest.
  std::this_thread::sleep_for(1100ms);
  Infof("message {} {}", 99, pad);
  reports += err1.Take();

  const std::string failed = fmt::format("Failed to write to log, write {}: no space left on device", path);
  const std::regex leftOut(R"((?:; (\d+) earlier failures? left out)?)");
  auto shown = Reports(reports);
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[0], failed);
  EXPECT_LT(shown.size(), lost / 4);
  std::size_t accounted = 0;
  for (const std::string& r : shown) {
    ASSERT_TRUE(r.starts_with(failed)) << r;
    std::smatch m;
    const std::string rest = r.substr(failed.size());
    ASSERT_TRUE(std::regex_match(rest, m, leftOut)) << r;
    accounted += 1 + (m[1].matched ? std::stoul(m[1]) : 0);
  }
  EXPECT_EQ(accounted, lost + 1);

  fs::remove(filler);
  CapturedFd err2(2);
  for (int i = total; i < total + 10; ++i) Infof("message {} {}", i, pad);
  EXPECT_EQ(err2.Take(), "");

  // Every line whole, in order, the ten after the room came back included.
  const std::regex whole(R"(\[INFO\] \S+  \[\S+:\d+\]:  message (\d+) p{60})");
  int last = -1;
  auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), kept.size() + 10);
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    int n = std::stoi(m[1]);
    EXPECT_GT(n, last);
    last = n;
  }
  EXPECT_EQ(last, total + 9);
}

}  // namespace
}  // namespace vantrel::logger
