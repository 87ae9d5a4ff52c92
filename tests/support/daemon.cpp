/*
 * Starts the daemon in a forked child and follows it with waitpid. Running records the exit status
 * and Wait polls it until the deadline. Once reaped is set, Signal and the destructor leave the
 * pid alone, because the kernel may have given it to another process. Output goes to files in the
 * object's own directory, so it can be read both during the run and after it.
 */
#include "tests/support/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/netns.h"

#ifndef VANTREL_BINARY
#define VANTREL_BINARY "vantrel"
#endif

namespace vantrel::testing {

std::string DaemonBinary() { return VANTREL_BINARY; }

Daemon::Daemon(std::vector<std::string> args, std::vector<std::string> env, std::vector<int> listenFds) {
  // An empty args[0] also selects the default binary, so a caller can pass flags without knowing
  // its path.
  if (args.empty() || args[0].empty()) {
    if (args.empty()) args.emplace_back();
    args[0] = DaemonBinary();
  }
  std::string out = dir / "stdout", err = dir / "stderr";
  pid = ::fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = ::open("/dev/null", O_RDONLY);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // The signal mask survives fork and execv; without this reset, signals blocked in the test
    // would stay blocked in the daemon.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!listenFds.empty()) {
      // Out of the way first, so that moving one into place never overwrites another.
      std::vector<int> high;
      for (int fd : listenFds) high.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 100));
      // dup2 leaves close-on-exec off on the new descriptor, so 3, 4, ... survive execv while the
      // high copies close.
      for (std::size_t i = 0; i < high.size(); ++i) ::dup2(high[i], 3 + static_cast<int>(i));
      static char count[32], owner[32];
      std::snprintf(count, sizeof count, "LISTEN_FDS=%zu", high.size());
      // LISTEN_PID must name the child, so it is formatted after the fork. putenv keeps the
      // pointer rather than a copy, hence the static buffers.
      std::snprintf(owner, sizeof owner, "LISTEN_PID=%d", static_cast<int>(::getpid()));
      ::putenv(count);
      ::putenv(owner);
    }
    for (const std::string& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
}

Daemon::~Daemon() {
  // This body runs before dir is destroyed, so the child is gone before its output files are
  // removed.
  if (pid > 0 && !reaped) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

bool Daemon::Running() {
  if (reaped) return false;
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) {
    reaped = true;
    if (WIFEXITED(status)) exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) termSignal = WTERMSIG(status);
    return false;
  }
  return true;
}

void Daemon::Signal(int sig) {
  if (!reaped) ::kill(pid, sig);
}

bool Daemon::Wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string Daemon::Stdout() const { return ReadFile(dir / "stdout"); }
std::string Daemon::Stderr() const { return ReadFile(dir / "stderr"); }

std::vector<double> ListingSeconds(const std::string& logPath) {
  std::vector<double> out;
  std::ifstream log(logPath);
  for (std::string line; std::getline(log, line);) {
    if (line.find("Listed ipsets") == std::string::npos) continue;
    const auto at = line.find("duration=");
    if (at == std::string::npos) continue;
    // Skips the 9 characters of "duration="; stod stops at the unit, so "12.345ms" gives 12.345
    // and then 0.012345 s.
    out.push_back(std::stod(line.substr(at + 9)) / 1000);
  }
  return out;
}

}  // namespace vantrel::testing
