#include "src/utils/signal.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vantrel::utils {
namespace {

using namespace std::chrono_literals;

// Waits for the child to end, at most about ten seconds; false if it did not.
bool waitFor(pid_t pid, int* status) {
  for (int i = 0; i < 1000; ++i) {
    if (::waitpid(pid, status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The child subscribes, reports that on a pipe, and gets stuck in its
// callback like a shutdown that never ends.
pid_t startWatcher(int reportFd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    InstallProcessSignals();
    HandleSignals(
        [reportFd] {
          char b = 'c';
          [[maybe_unused]] ssize_t n = ::write(reportFd, &b, 1);
          for (;;) ::pause();
        },
        [reportFd] {
          char b = 's';
          [[maybe_unused]] ssize_t n = ::write(reportFd, &b, 1);
        },
        [reportFd] {
          char b = 'r';
          [[maybe_unused]] ssize_t n = ::write(reportFd, &b, 1);
        });
    ::_exit(3);
  }
  return pid;
}

TEST(HandleSignalsTest, FirstSignalCallsBackSecondEndsTheProcess) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(SignalText(sig));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = startWatcher(fds[1]);
    char b = 0;
    ASSERT_EQ(::read(fds[0], &b, 1), 1);
    EXPECT_EQ(b, 's');

    ::kill(pid, sig);
    ASSERT_EQ(::read(fds[0], &b, 1), 1);
    EXPECT_EQ(b, 'c') << "the first signal did not reach the callback";
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the first signal ended the process";

    ::kill(pid, sig);
    ASSERT_TRUE(waitFor(pid, &status));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// A hangup asks for a reload, each time; a broken pipe and the user signals
// do nothing. None of them ends the process, and the watcher still stops on
// SIGTERM afterwards.
TEST(HandleSignalsTest, HangupReloadsAndTheOthersAreHarmless) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = startWatcher(fds[1]);
  char b = 0;
  ASSERT_EQ(::read(fds[0], &b, 1), 1);
  ASSERT_EQ(b, 's');
  for (int sig : {SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2, SIGHUP}) {
    ::kill(pid, sig);
    if (sig == SIGHUP) {
      ASSERT_EQ(::read(fds[0], &b, 1), 1);
      EXPECT_EQ(b, 'r');
    }
  }
  ::kill(pid, SIGTERM);
  ASSERT_EQ(::read(fds[0], &b, 1), 1);
  EXPECT_EQ(b, 'c') << "a signal before SIGTERM ended the watcher or the process";
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_TRUE(waitFor(pid, &status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace vantrel::utils
