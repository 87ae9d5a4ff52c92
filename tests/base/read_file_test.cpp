#include "lib/base/read_file.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/base/unique_fd.h"

namespace vantrel {
namespace {

class ReadRegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-read-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string file(const std::string& name, const std::string& content) {
    std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path dir;
};

TEST_F(ReadRegularFileTest, ReadsRegularFilesUpToTheBoundAndRefusesEverythingElse) {
  // A socket has a status but cannot be opened, even by root, who reads any
  // regular file whatever its mode.
  UniqueFd sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::string socketPath = (dir / "sock").string();
  sockaddr_un addr{.sun_family = AF_UNIX};
  socketPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // No writer ever opens it: a blocking open or read would hang here.
  std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A device like /dev/null or /dev/zero: reads would end at once or never.
  std::string device = (dir / "null").string();
  if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) device = "/dev/zero";

  struct Case {
    std::string name;
    std::string path;
    std::size_t bound;
    std::string content;  // when read
    std::string error;    // when refused
    int err = 0;
    std::error_code kind = {};
  };
  const Case cases[] = {
      {"regular", file("a.yaml", "port: 1\n"), 10, "port: 1\n", ""},
      {"empty", file("empty", ""), 10, "", ""},
      {"at the bound", file("ten", "0123456789"), 10, "0123456789", ""},
      {"over the bound", file("eleven", "0123456789x"), 10, "",
       "read " + (dir / "eleven").string() + ": file is larger than 10 bytes", EFBIG, ReadFileErrc::TooLarge},
      {"bound in KiB", file("big", std::string(4097, 'x')), 4096, "",
       "read " + (dir / "big").string() + ": file is larger than 4 KiB", EFBIG, ReadFileErrc::TooLarge},
      {"under a MiB", file("small", std::string(4097, 'x')), 1 << 20, std::string(4097, 'x'), ""},
      {"directory", dir.string(), 10, "", "read " + dir.string() + ": is a directory", EISDIR,
       ReadFileErrc::NotRegular},
      {"FIFO without a writer", fifo, 10, "", "read " + fifo + ": not a regular file", 0, ReadFileErrc::NotRegular},
      {"device", device, 10, "", "read " + device + ": not a regular file", 0, ReadFileErrc::NotRegular},
      {"missing", (dir / "missing").string(), 10, "",
       "open " + (dir / "missing").string() + ": no such file or directory", ENOENT, ReadFileErrc::OpenFailed},
      {"cannot be opened", socketPath, 10, "", "open " + socketPath + ": no such device or address", ENXIO,
       ReadFileErrc::OpenFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadRegularFile(c.path, c.bound);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message;
      EXPECT_EQ(*got, c.content);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), (Error{c.error, c.err, c.kind}));
    }
  }
}

}  // namespace
}  // namespace vantrel
