#include "src/logger/file_rotator.h"

#include <sys/stat.h>

#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "tests/logger/test_util.h"

namespace vantrel::logger {
namespace {

using namespace std::chrono_literals;
using testing::Names;
using testing::Slurp;
using testing::Spit;
namespace fs = std::filesystem;

class FileRotatorTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(dir); }
  // Sets the modification time of path to the given age.
  static void Age(const fs::path& path, std::chrono::seconds age) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }
  fs::path dir = testing::MakeTempDir();
  fs::path base = dir / "x.log";
};

TEST_F(FileRotatorTest, FirstWriteCreatesFileWithModeLessUmask) {
  mode_t old = ::umask(027);
  auto rotator = NewFileRotator(base.string(), 100, 24h);
  EXPECT_FALSE(fs::exists(base));  // opened only at the first write
  auto wrote = rotator.Write("hello\n");
  ::umask(old);
  ASSERT_TRUE(wrote) << wrote.error().Message;
  EXPECT_EQ(*wrote, 6u);
  EXPECT_EQ(Slurp(base), "hello\n");
  struct stat st;
  ASSERT_EQ(::stat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Names(dir), (std::set<std::string>{"x.log"}));
}

TEST_F(FileRotatorTest, MakesMissingDirectoriesAtConstruction) {
  mode_t old = ::umask(022);
  NewFileRotator((dir / "a/b/c/x.log").string(), 100, 24h);
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat((dir / "a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(dir / "a/b/c/x.log"));
}

// What the first write does with the file found at start.
TEST_F(FileRotatorTest, FileFoundAtStart) {
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // nullopt: no file
    std::chrono::seconds age;             // of the existing file
    std::int64_t maxSize;
    std::chrono::nanoseconds maxAge;
    std::string wantCurrent;
    std::optional<std::string> wantRotated;  // content of x.log.1
  };
  const Case cases[] = {
      {"absent", std::nullopt, 0s, 10, 1h, "line\n", std::nullopt},
      {"below both limits", "old\n", 0s, 10, 1h, "old\nline\n", std::nullopt},
      {"exactly the size limit", "012345678\n", 0s, 10, 1h, "012345678\nline\n", std::nullopt},
      {"over the size limit", "0123456789\n", 0s, 10, 1h, "line\n", "0123456789\n"},
      {"younger than the age limit", "old\n", 1800s, 10, 1h, "old\nline\n", std::nullopt},
      {"older than the age limit", "old\n", 7200s, 10, 1h, "line\n", "old\n"},
      {"age limit zero", "old\n", 1s, 10, 0s, "line\n", "old\n"},
      {"size limit zero, empty file", "", 0s, 0, 1h, "line\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directory(dir);
    if (c.existing) {
      Spit(base, *c.existing);
      Age(base, c.age);
    }
    auto rotator = NewFileRotator(base.string(), c.maxSize, c.maxAge);
    auto wrote = rotator.Write("line\n");
    ASSERT_TRUE(wrote) << wrote.error().Message;
    EXPECT_EQ(Slurp(base), c.wantCurrent);
    if (c.wantRotated) {
      EXPECT_EQ(Slurp(dir / "x.log.1"), *c.wantRotated);
    } else {
      EXPECT_FALSE(fs::exists(dir / "x.log.1"));
    }
  }
}

TEST_F(FileRotatorTest, FileAtTheLimitIsNotRotated) {
  auto rotator = NewFileRotator(base.string(), /*maxSize=*/6, 24h);
  ASSERT_TRUE(rotator.Write("12345\n"));
  ASSERT_TRUE(rotator.Write("abc\n"));  // 6 bytes in the file: not over
  EXPECT_FALSE(fs::exists(dir / "x.log.1"));
  ASSERT_TRUE(rotator.Write("def\n"));  // 10 bytes: rotates first
  EXPECT_EQ(Slurp(dir / "x.log.1"), "12345\nabc\n");
  EXPECT_EQ(Slurp(base), "def\n");
}

TEST_F(FileRotatorTest, SizeLimitZeroKeepsOneLinePerFile) {
  auto rotator = NewFileRotator(base.string(), 0, 24h);
  for (std::string line : {"a\n", "b\n", "c\n"}) ASSERT_TRUE(rotator.Write(line));
  EXPECT_EQ(Slurp(base), "c\n");
  EXPECT_EQ(Slurp(dir / "x.log.1"), "b\n");
  EXPECT_EQ(Slurp(dir / "x.log.2"), "a\n");
}

// Numbered files present before one rotation, and what is there after it.
TEST_F(FileRotatorTest, RotationShiftsNumberedFiles) {
  struct Case {
    std::vector<int> present;
    std::map<std::string, std::string> want;  // every file afterwards
  };
  const Case cases[] = {
      {{}, {{"x.log", "new\n"}, {"x.log.1", "cur\n"}}},
      {{1}, {{"x.log", "new\n"}, {"x.log.1", "cur\n"}, {"x.log.2", "old1\n"}}},
      {{1, 2, 3, 4},
       {{"x.log", "new\n"}, {"x.log.1", "cur\n"}, {"x.log.2", "old1\n"}, {"x.log.3", "old2\n"}, {"x.log.4", "old3\n"}}},
      // The gap moves up with its neighbours.
      {{1, 3, 4}, {{"x.log", "new\n"}, {"x.log.1", "cur\n"}, {"x.log.2", "old1\n"}, {"x.log.4", "old3\n"}}},
      {{2}, {{"x.log", "new\n"}, {"x.log.1", "cur\n"}, {"x.log.3", "old2\n"}}},
      // Numbers from 5 up are not ours.
      {{5}, {{"x.log", "new\n"}, {"x.log.1", "cur\n"}, {"x.log.5", "old5\n"}}},
      {{1, 2, 3, 4, 5, 6},
       {{"x.log", "new\n"},
        {"x.log.1", "cur\n"},
        {"x.log.2", "old1\n"},
        {"x.log.3", "old2\n"},
        {"x.log.4", "old3\n"},
        {"x.log.5", "old5\n"},
        {"x.log.6", "old6\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.present));
    fs::remove_all(dir);
    fs::create_directory(dir);
    Spit(base, "cur\n");
    for (int n : c.present) Spit(fmt::format("{}.{}", base.string(), n), fmt::format("old{}\n", n));
    auto rotator = NewFileRotator(base.string(), /*maxSize=*/1, 24h);
    auto wrote = rotator.Write("new\n");
    ASSERT_TRUE(wrote) << wrote.error().Message;
    std::map<std::string, std::string> got;
    for (const std::string& name : Names(dir)) got[name] = Slurp(dir / name);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(FileRotatorTest, EmptyPathFailsEveryWrite) {
  auto rotator = NewFileRotator("", 100, 24h);
  for (int i = 0; i < 2; ++i) {
    auto wrote = rotator.Write("line\n");
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().Message, "open : no such file or directory");
    EXPECT_EQ(wrote.error().Errno, ENOENT);
  }
}

// Lines go into the deleted file until the next rotation, which shifts the
// numbered files and then fails on the missing current file; the write after
// that starts a new current file.
TEST_F(FileRotatorTest, CurrentFileDeletedWhileRunning) {
  Spit(dir / "x.log.1", "old1\n");
  auto rotator = NewFileRotator(base.string(), /*maxSize=*/8, 24h);
  ASSERT_TRUE(rotator.Write("first\n"));
  fs::remove(base);
  ASSERT_TRUE(rotator.Write("second\n"));  // 6 bytes counted: not due
  EXPECT_FALSE(fs::exists(base));

  auto failed = rotator.Write("third\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message,
            fmt::format("rename {} {}.1: no such file or directory", base.string(), base.string()));
  EXPECT_EQ(Names(dir), (std::set<std::string>{"x.log.2"}));

  ASSERT_TRUE(rotator.Write("fourth\n"));
  EXPECT_EQ(Slurp(base), "fourth\n");
  EXPECT_EQ(Slurp(dir / "x.log.2"), "old1\n");
}

// A failed rotation holds no file: the next write appends to what is there,
// taking its length over, so the rotation is retried at once.
TEST_F(FileRotatorTest, FailedRotationIsRetriedOnNextWrite) {
  auto rotator = NewFileRotator(base.string(), /*maxSize=*/4, 24h);
  ASSERT_TRUE(rotator.Write("12345\n"));
  // A directory where rotated file 4 would be deleted cannot be removed by unlink.
  fs::create_directories(dir / "x.log.4" / "sub");
  auto failed = rotator.Write("a\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message.rfind(fmt::format("remove {}.4: ", base.string()), 0), 0u)
      << failed.error().Message;
  EXPECT_EQ(Slurp(base), "12345\n");

  fs::remove_all(dir / "x.log.4");
  ASSERT_TRUE(rotator.Write("b\n"));
  EXPECT_EQ(Slurp(dir / "x.log.1"), "12345\n");
  EXPECT_EQ(Slurp(base), "b\n");
}

TEST_F(FileRotatorTest, CloseReleasesTheFile) {
  auto rotator = NewFileRotator(base.string(), 100, 24h);
  EXPECT_TRUE(rotator.Close());  // nothing open yet
  ASSERT_TRUE(rotator.Write("a\n"));
  EXPECT_TRUE(rotator.Close());
  EXPECT_EQ(Slurp(base), "a\n");
}

}  // namespace
}  // namespace vantrel::logger
