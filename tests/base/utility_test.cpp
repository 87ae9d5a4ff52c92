#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/never_destroyed.h"
#include "lib/base/unique_fd.h"
#include "lib/base/write_all.h"

namespace vantrel {
namespace {

TEST(WriteAllTest, WritesMoreThanAPipeHoldsInOneCall) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd{fds[0]}, writeEnd{fds[1]};
  // Far more than the pipe's 64 KiB: the kernel takes it in short writes.
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  auto written = WriteAll(writeEnd.get(), data);
  writeEnd.reset();
  reader.join();
  ASSERT_TRUE(written) << written.error().Message;
  EXPECT_TRUE(got == data);
}

TEST(WriteAllTest, FailureKeepsTheErrno) {
  UniqueFd readOnly{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  auto written = WriteAll(readOnly.get(), "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), (Error{"write: bad file descriptor", EBADF}));
  EXPECT_TRUE(WriteAll(readOnly.get(), ""));  // nothing to write: no call
}

struct Marked {
  explicit Marked(bool& destroyed) : destroyed(destroyed) {}
  ~Marked() { destroyed = true; }
  bool& destroyed;
  int value = 7;
};

TEST(NeverDestroyedTest, BuildsInPlaceAndNeverRunsTheDestructor) {
  bool destroyed = false;
  {
    NeverDestroyed<Marked> held(destroyed);
    EXPECT_EQ(held->value, 7);
    (*held).value = 8;
    EXPECT_EQ(held->value, 8);
  }
  EXPECT_FALSE(destroyed);
}

}  // namespace
}  // namespace vantrel
