#include "src/utils/signal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "lib/base/unique_fd.h"
#include "src/logger/logger.h"

namespace vantrel::utils {
namespace {

// Both ends live for the whole process: a handler may run on any thread at
// any time, and a closed, reused descriptor would get its byte.
std::atomic<int> pipeReadEnd{-1};
std::atomic<int> pipeWriteEnd{-1};
std::once_flag pipeMade;

void makePipe() {
  std::call_once(pipeMade, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // A full pipe drops the byte rather than blocking the handler; a full
    // pipe already holds a request, so nothing is lost.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    pipeReadEnd.store(fds[0]);
    pipeWriteEnd.store(fds[1]);
  });
}

extern "C" void onSignal(int sig) {
  int saved = errno;
  if (sig == SIGINT || sig == SIGTERM) {
    // Give both signals their default action back: the next one ends the process.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGINT, &dfl, nullptr);
    ::sigaction(SIGTERM, &dfl, nullptr);
  }
  int fd = pipeWriteEnd.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

void catchSignal(int sig) {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGHUP);
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace

const char* SignalText(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    default: return "signal";
  }
}

void InstallProcessSignals() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  for (int sig : {SIGPIPE, SIGUSR1, SIGUSR2}) ::sigaction(sig, &ign, nullptr);
  makePipe();
  if (pipeWriteEnd.load() >= 0) {
    catchSignal(SIGHUP);
  } else {
    // Without the pipe there is no one to hand a reload to: a hangup must
    // still not end the process.
    ::sigaction(SIGHUP, &ign, nullptr);
  }
}

void HandleSignals(const std::function<void()>& callback, const std::function<void()>& subscribed,
                   const std::function<void()>& reload) {
  makePipe();
  int readEnd = pipeReadEnd.load();
  if (readEnd < 0) {
    logger::Errorf("Failed to watch signals: {}", SystemError("pipe", errno).Message);
    if (subscribed) subscribed();
    return;
  }
  catchSignal(SIGINT);
  catchSignal(SIGTERM);
  if (subscribed) subscribed();

  unsigned char sig = 0;
  for (;;) {
    // poll, unlike read, is never restarted after a handler (SA_RESTART), so
    // a sanitizer that runs handlers only when a call returns gets to run it.
    pollfd ready{.fd = readEnd, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    ssize_t n = ::read(readEnd, &sig, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;  // cannot happen while the write end is open
    if (sig == SIGHUP) {
      if (reload) reload();  // it logs its own outcome
      continue;
    }
    break;
  }
  logger::Infof("service received signal: {}", SignalText(sig));
  callback();
}

}  // namespace vantrel::utils
