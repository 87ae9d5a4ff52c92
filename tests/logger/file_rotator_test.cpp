#include "src/logger/file_rotator.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "tests/logger/test_util.h"

namespace vantrel::logger {
namespace {

using namespace std::chrono_literals;
using testing::Names;
using testing::ReadFile;
using testing::WriteFile;
namespace fs = std::filesystem;

class FileRotatorTest : public ::testing::Test {
 protected:
  // Sets the modification time of path to the given age.
  static void Age(const fs::path& path, std::chrono::seconds age) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }
  const testing::TempDir tmp;
  fs::path dir = tmp.Path();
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
  EXPECT_EQ(ReadFile(base), "hello\n");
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
      WriteFile(base, *c.existing);
      Age(base, c.age);
    }
    auto rotator = NewFileRotator(base.string(), c.maxSize, c.maxAge);
    auto wrote = rotator.Write("line\n");
    ASSERT_TRUE(wrote) << wrote.error().Message;
    EXPECT_EQ(ReadFile(base), c.wantCurrent);
    if (c.wantRotated) {
      EXPECT_EQ(ReadFile(dir / "x.log.1"), *c.wantRotated);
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
  EXPECT_EQ(ReadFile(dir / "x.log.1"), "12345\nabc\n");
  EXPECT_EQ(ReadFile(base), "def\n");
}

TEST_F(FileRotatorTest, SizeLimitZeroKeepsOneLinePerFile) {
  auto rotator = NewFileRotator(base.string(), 0, 24h);
  for (std::string line : {"a\n", "b\n", "c\n"}) ASSERT_TRUE(rotator.Write(line));
  EXPECT_EQ(ReadFile(base), "c\n");
  EXPECT_EQ(ReadFile(dir / "x.log.1"), "b\n");
  EXPECT_EQ(ReadFile(dir / "x.log.2"), "a\n");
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
    WriteFile(base, "cur\n");
    for (int n : c.present) WriteFile(fmt::format("{}.{}", base.string(), n), fmt::format("old{}\n", n));
    auto rotator = NewFileRotator(base.string(), /*maxSize=*/1, 24h);
    auto wrote = rotator.Write("new\n");
    ASSERT_TRUE(wrote) << wrote.error().Message;
    std::map<std::string, std::string> got;
    for (const std::string& name : Names(dir)) got[name] = ReadFile(dir / name);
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
  WriteFile(dir / "x.log.1", "old1\n");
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
  EXPECT_EQ(ReadFile(base), "fourth\n");
  EXPECT_EQ(ReadFile(dir / "x.log.2"), "old1\n");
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
  EXPECT_EQ(ReadFile(base), "12345\n");

  fs::remove_all(dir / "x.log.4");
  ASSERT_TRUE(rotator.Write("b\n"));
  EXPECT_EQ(ReadFile(dir / "x.log.1"), "12345\n");
  EXPECT_EQ(ReadFile(base), "b\n");
}

// What sits at the path now: its type and device numbers.
struct NodeId {
  mode_t type = 0;
  dev_t rdev = 0;
  bool operator==(const NodeId&) const = default;
  friend void PrintTo(const NodeId& id, std::ostream* out) {
    *out << fmt::format("type {:o} device {}:{}", id.type, major(id.rdev), minor(id.rdev));
  }
};

NodeId nodeAt(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_mode & S_IFMT, st.st_rdev};
}

// Ages the node itself, whatever its kind, never what a link names.
void ageNode(const fs::path& path, std::chrono::seconds age) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << std::strerror(errno);
}

// The null device made in the test's own folder, never /dev itself: aged
// far past the age limit and written past a one-byte size limit, it is
// written to and never renamed, removed or replaced. The same through a
// symbolic link: the link stays too.
TEST_F(FileRotatorTest, CharacterDeviceIsWrittenAndNeverRotated) {
  fs::path device = dir / "null";
  if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
    GTEST_SKIP() << "mknod: " << std::strerror(errno);
  }
  ageNode(device, std::chrono::hours(24 * 30));
  fs::create_symlink("null", dir / "link.log");
  const NodeId nullDevice{S_IFCHR, ::makedev(1, 3)};
  for (const fs::path& path : {device, dir / "link.log"}) {
    SCOPED_TRACE(path.filename().string());
    auto rotator = NewFileRotator(path.string(), /*maxSize=*/1, 1h);
    for (int i = 0; i < 3; ++i) {
      auto wrote = rotator.Write("a line for the device\n");
      ASSERT_TRUE(wrote) << wrote.error().Message;
      EXPECT_EQ(*wrote, 22u);
    }
    EXPECT_EQ(nodeAt(device), nullDevice);
    EXPECT_EQ(Names(dir), (std::set<std::string>{"null", "link.log"}));
  }
  EXPECT_EQ(fs::read_symlink(dir / "link.log"), "null");
}

// A FIFO never blocks the logger: without a reader every line fails at
// once; with one, a line the pipe cannot take now is dropped and reported,
// and a reader that leaves fails the write without killing the process.
TEST_F(FileRotatorTest, FifoIsWrittenWithoutBlocking) {
  ASSERT_EQ(::mkfifo(base.c_str(), 0600), 0);
  ageNode(base, std::chrono::hours(24 * 30));
  auto rotator = NewFileRotator(base.string(), /*maxSize=*/1, 1h);
  for (int i = 0; i < 2; ++i) {
    auto wrote = rotator.Write("nobody reads this\n");
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().Errno, ENXIO);
    EXPECT_EQ(wrote.error().Message, fmt::format("open {}: no such device or address", base.string()));
  }

  UniqueFd reader(::open(base.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  ASSERT_GT(::fcntl(reader.get(), F_SETPIPE_SZ, 4096), 0);
  auto readAll = [&] {
    std::string got;
    char buf[8192];
    for (ssize_t n; (n = ::read(reader.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
  };
  ASSERT_TRUE(rotator.Write("first\n"));
  EXPECT_EQ(readAll(), "first\n");

  // Fill the pipe: the line that does not fit fails instead of waiting.
  const std::string line(100, 'x');
  int written = 0;
  std::expected<std::size_t, Error> wrote;
  while ((wrote = rotator.Write(line + "\n")) && written < 1000) ++written;
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().Errno, EAGAIN);
  EXPECT_EQ(readAll(), [&] {
    std::string whole;
    for (int i = 0; i < written; ++i) whole += line + "\n";
    return whole;
  }());  // whole lines only
  ASSERT_TRUE(rotator.Write("after\n"));
  EXPECT_EQ(readAll(), "after\n");

  reader.reset();
  wrote = rotator.Write("reader gone\n");
  ASSERT_FALSE(wrote);  // and the process is still here: no SIGPIPE
  EXPECT_EQ(wrote.error().Errno, EPIPE);

  // A new reader picks up where the old one left.
  reader = UniqueFd(::open(base.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(rotator.Write("back\n"));
  EXPECT_EQ(readAll(), "back\n");

  EXPECT_EQ(nodeAt(base).type, static_cast<mode_t>(S_IFIFO));
  EXPECT_EQ(Names(dir), (std::set<std::string>{"x.log"}));
}

TEST_F(FileRotatorTest, SocketIsUnopenable) {
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{.sun_family = AF_UNIX};
  std::strncpy(addr.sun_path, base.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ageNode(base, std::chrono::hours(24 * 30));
  auto rotator = NewFileRotator(base.string(), /*maxSize=*/1, 1h);
  for (int i = 0; i < 2; ++i) {
    auto wrote = rotator.Write("line\n");
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().Message, fmt::format("open {}: no such device or address", base.string()));
  }
  EXPECT_EQ(nodeAt(base).type, static_cast<mode_t>(S_IFSOCK));
  EXPECT_EQ(Names(dir), (std::set<std::string>{"x.log"}));
}

// A symbolic link is rotated as a name: the link moves down the numbers
// and at last is removed, while the file it names, possibly outside the
// log folder and not ours, keeps everything written to it and is never
// renamed, truncated or removed.
TEST_F(FileRotatorTest, SymlinkIsRotatedAsAName) {
  fs::path target = dir / "elsewhere.log";
  WriteFile(target, "operator's lines\n");
  fs::create_symlink(target, base);
  auto rotator = NewFileRotator(base.string(), /*maxSize=*/20, 24h);
  ASSERT_TRUE(rotator.Write("through the link\n"));  // 17 + 17 bytes: over the limit
  EXPECT_EQ(ReadFile(target), "operator's lines\nthrough the link\n");

  ASSERT_TRUE(rotator.Write("new file\n"));
  EXPECT_EQ(fs::read_symlink(dir / "x.log.1"), target);
  EXPECT_FALSE(fs::is_symlink(base));
  EXPECT_EQ(ReadFile(base), "new file\n");
  EXPECT_EQ(ReadFile(target), "operator's lines\nthrough the link\n");

  // Enough rotations to push the link past number 4: every line is over the
  // limit on its own.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(rotator.Write(fmt::format("line {} is over the limit\n", i)));
  EXPECT_FALSE(fs::is_symlink(dir / "x.log.4"));
  EXPECT_EQ(Names(dir), (std::set<std::string>{"elsewhere.log", "x.log", "x.log.1", "x.log.2", "x.log.3",
                                               "x.log.4"}));
  EXPECT_EQ(ReadFile(target), "operator's lines\nthrough the link\n");
}

// The name is checked again when a rotation is due: a regular file that has
// been replaced by a device since it was opened is not renamed.
TEST_F(FileRotatorTest, PathReplacedByDeviceIsNotRotated) {
  auto rotator = NewFileRotator(base.string(), /*maxSize=*/4, 24h);
  ASSERT_TRUE(rotator.Write("12345\n"));
  fs::remove(base);
  if (::mknod(base.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
    GTEST_SKIP() << "mknod: " << std::strerror(errno);
  }
  ASSERT_TRUE(rotator.Write("to the device\n"));
  ASSERT_TRUE(rotator.Write("and again\n"));
  EXPECT_EQ(nodeAt(base), (NodeId{S_IFCHR, ::makedev(1, 3)}));
  EXPECT_EQ(Names(dir), (std::set<std::string>{"x.log"}));
}

TEST_F(FileRotatorTest, CloseReleasesTheFile) {
  auto rotator = NewFileRotator(base.string(), 100, 24h);
  EXPECT_TRUE(rotator.Close());  // nothing open yet
  ASSERT_TRUE(rotator.Write("a\n"));
  EXPECT_TRUE(rotator.Close());
  EXPECT_EQ(ReadFile(base), "a\n");
}

// At SIGHUP the rotator follows its path: a file moved away keeps what was
// written before and gets nothing more; the path, deleted, replaced or gone
// with its folder, takes the lines from then on. Size and age count from
// what the path names now, so a file put in place is appended to.
TEST_F(FileRotatorTest, ReopenFollowsThePath) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> change;
    bool reopens;
    std::string want;  // at the path afterwards
  };
  const Case cases[] = {
      {"untouched", [](const fs::path&) {}, false, "before\nafter\n"},
      {"moved", [](const fs::path& folder) { fs::rename(folder / "x.log", folder / "x.log.old"); }, true, "after\n"},
      {"deleted", [](const fs::path& folder) { fs::remove(folder / "x.log"); }, true, "after\n"},
      {"replaced",
       [](const fs::path& folder) {
         WriteFile(folder / "other", "other\n");
         fs::rename(folder / "other", folder / "x.log");
       },
       true, "other\nafter\n"},
      {"folder deleted", [](const fs::path& folder) { fs::remove_all(folder); }, true, "after\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir / c.name;
    auto rotator = NewFileRotator((folder / "x.log").string(), /*maxSize=*/100, 24h);
    ASSERT_TRUE(rotator.Write("before\n"));
    c.change(folder);
    auto reopened = rotator.ReopenIfMoved();
    ASSERT_TRUE(reopened) << reopened.error().Message;
    EXPECT_EQ(*reopened, c.reopens);
    ASSERT_TRUE(rotator.Write("after\n"));
    EXPECT_EQ(ReadFile(folder / "x.log"), c.want);
    if (fs::exists(folder / "x.log.old")) {
      EXPECT_EQ(ReadFile(folder / "x.log.old"), "before\n");
    }
  }
}

// A held device or FIFO is kept whatever its path names now: the path of a
// console or /dev/stdout is no log file to be made again.
TEST_F(FileRotatorTest, ReopenKeepsADeviceOrFifo) {
  fs::path device = dir / "null";
  if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
    GTEST_SKIP() << "mknod: " << std::strerror(errno);
  }
  fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  for (const fs::path& path : {device, fifo}) {
    SCOPED_TRACE(path.filename().string());
    auto rotator = NewFileRotator(path.string(), /*maxSize=*/100, 24h);
    ASSERT_TRUE(rotator.Write("before\n"));
    fs::remove(path);
    auto reopened = rotator.ReopenIfMoved();
    ASSERT_TRUE(reopened) << reopened.error().Message;
    EXPECT_FALSE(*reopened);
    EXPECT_TRUE(rotator.Write("after\n"));  // still to what it held
    EXPECT_FALSE(fs::exists(path));
  }
  char buf[64];
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(0, ::read(reader.get(), buf, sizeof buf)))),
            "before\nafter\n");
}

// What the path names now cannot be opened (a FIFO nobody reads): the
// reopen fails, nothing is held, and each write tries again until it can.
TEST_F(FileRotatorTest, FailedReopenIsRetriedByWrites) {
  auto rotator = NewFileRotator(base.string(), /*maxSize=*/100, 24h);
  ASSERT_TRUE(rotator.Write("before\n"));
  fs::rename(base, dir / "x.log.old");
  ASSERT_EQ(::mkfifo(base.c_str(), 0600), 0);
  auto reopened = rotator.ReopenIfMoved();
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().Message, fmt::format("open {}: no such device or address", base.string()));
  EXPECT_FALSE(rotator.Write("lost\n"));
  fs::remove(base);
  ASSERT_TRUE(rotator.Write("after\n"));
  EXPECT_EQ(ReadFile(base), "after\n");
  EXPECT_EQ(ReadFile(dir / "x.log.old"), "before\n");
}

TEST(LimitWarningsTest, SmallLimits) {
  const std::string size = "log.max_size of {} bytes is below 1MB: the log rotates that often and keeps only four older files";
  const std::string age = "log.max_age {} is below 1m: the log rotates that often and keeps only four older files";
  struct Case {
    std::int64_t maxSize;
    std::chrono::nanoseconds maxAge;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {10'000'000, 168h, {}},
      {1'000'000, 1min, {}},
      {999'999, 1min, {fmt::format(fmt::runtime(size), 999'999)}},
      {1'000'000, 59s, {fmt::format(fmt::runtime(age), "59s")}},
      {0, 0s, {fmt::format(fmt::runtime(size), 0), fmt::format(fmt::runtime(age), "0s")}},
      {1'000'000, 1500ms, {fmt::format(fmt::runtime(age), "1500ms")}},
      {1'000'000, -1h, {fmt::format(fmt::runtime(age), "-1h")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxSize);
    SCOPED_TRACE(c.maxAge.count());
    EXPECT_EQ(LimitWarnings(c.maxSize, c.maxAge), c.want);
  }
}

}  // namespace
}  // namespace vantrel::logger
