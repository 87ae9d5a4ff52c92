#include "src/utils/signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "lib/base/unique_fd.h"
#include "src/logger/logger.h"

namespace vantrel::utils {
namespace {

// Written by the handler, whatever thread the kernel picked for it.
std::atomic<int> pipeWriteEnd{-1};

extern "C" void onSignal(int sig) {
  int saved = errno;
  // Give both signals their default action back: the next one ends the process.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGINT, &dfl, nullptr);
  ::sigaction(SIGTERM, &dfl, nullptr);
  int fd = pipeWriteEnd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

const char* SignalText(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

void HandleSignals(const std::function<void()>& callback, const std::function<void()>& subscribed) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    logger::Errorf("Failed to watch signals: {}", SystemError("pipe", errno).Message);
    if (subscribed) subscribed();
    return;
  }
  UniqueFd readEnd{fds[0]};
  UniqueFd writeEnd{fds[1]};
  ::fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK);
  pipeWriteEnd.store(writeEnd.get());

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  if (subscribed) subscribed();

  unsigned char sig = 0;
  for (;;) {
    ssize_t n = ::read(readEnd.get(), &sig, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;  // cannot happen while we hold the write end
  }
  logger::Infof("service received signal: {}", SignalText(sig));
  callback();
  // The write end stays open for good: a handler may still be running on
  // another thread, and a closed, reused descriptor would get its byte.
  writeEnd.release();
}

}  // namespace vantrel::utils
