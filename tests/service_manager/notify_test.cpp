// The notification messages as the service manager receives them.
#include "src/utils/notify.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "tests/service_manager/notify_socket.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

unsigned long long monotonicUsec() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<unsigned long long>(now.tv_sec) * 1000000ULL + static_cast<unsigned long long>(now.tv_nsec) / 1000;
}

TEST(NotifyTest, MessagesReachTheSocketNamedByTheEnvironment) {
  NotifySocket manager;
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", manager.Path().c_str(), 1), 0);
  utils::NotifyStatus("Serving 3 sets\nlast listing failed");
  utils::NotifyReady();
  const unsigned long long before = monotonicUsec();
  utils::NotifyReloading();
  const unsigned long long after = monotonicUsec();
  utils::NotifyStopping();

  // A line end would start a new assignment in this line-based protocol.
  EXPECT_EQ(manager.Next(1s), "STATUS=Serving 3 sets last listing failed");
  EXPECT_EQ(manager.Next(1s), "READY=1");
  std::string reloading = manager.Next(1s).value_or("");
  const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
  ASSERT_TRUE(reloading.starts_with(prefix)) << reloading;
  unsigned long long usec = std::stoull(reloading.substr(prefix.size()));
  EXPECT_GE(usec, before);
  EXPECT_LE(usec, after);
  EXPECT_EQ(manager.Next(1s), "STOPPING=1");

  // Without the variable nothing is sent, and nothing fails.
  ASSERT_EQ(::unsetenv("NOTIFY_SOCKET"), 0);
  utils::NotifyReady();
  utils::NotifyStatus("unseen");
  EXPECT_EQ(manager.Next(200ms), std::nullopt);
}

// The reason of a failed reload follows the serving state for as long as
// that reload is the latest: a good one drops it.
TEST(NotifyTest, StatusCarriesTheLastFailedReload) {
  NotifySocket manager;
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", manager.Path().c_str(), 1), 0);
  utils::NotifyStatus("Serving 2 sets");
  utils::NotifyReloadResult("Failed to parse config file: yaml: line 3\nbad");
  utils::NotifyStatus("Serving 3 sets");
  utils::NotifyReloadResult(std::nullopt);
  utils::NotifyStatus("Serving 4 sets");
  EXPECT_EQ(manager.Next(1s), "STATUS=Serving 2 sets");
  EXPECT_EQ(manager.Next(1s), "STATUS=Serving 2 sets; last reload failed: Failed to parse config file: yaml: line 3 bad");
  EXPECT_EQ(manager.Next(1s), "STATUS=Serving 3 sets; last reload failed: Failed to parse config file: yaml: line 3 bad");
  EXPECT_EQ(manager.Next(1s), "STATUS=Serving 3 sets");
  EXPECT_EQ(manager.Next(1s), "STATUS=Serving 4 sets");
  ASSERT_EQ(::unsetenv("NOTIFY_SOCKET"), 0);
}

}  // namespace
}  // namespace vantrel::testing
