#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace vantrel::testing {

// The real daemon binary run as a child process, its standard output and
// error captured to files. Killed with SIGKILL if still running when destroyed.
class Daemon {
 public:
  // argv[0] is the binary (VANTREL_BINARY unless given); extra environment
  // entries are added as "NAME=value". listenFds are passed as a service
  // manager passes sockets: as descriptors 3, 4, ... with LISTEN_FDS and
  // LISTEN_PID set (an env entry may override either).
  explicit Daemon(std::vector<std::string> args, std::vector<std::string> env = {},
                  std::vector<int> listenFds = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool Running();
  void Signal(int sig);
  // Waits for the exit; true when it exited in time. Then ExitCode/TermSignal hold it.
  bool Wait(std::chrono::milliseconds timeout);
  int ExitCode() const { return exitCode; }     // -1 when killed by a signal
  int TermSignal() const { return termSignal; }  // 0 when it exited
  std::string Stdout() const;
  std::string Stderr() const;
  pid_t Pid() const { return pid; }

 private:
  pid_t pid = -1;
  int exitCode = -1;
  int termSignal = 0;
  bool reaped = false;
  TempDir dir;
};

// The daemon binary under test.
std::string DaemonBinary();

// The durations in seconds of the kernel listings a daemon logged at debug
// level so far, from their lines ("duration=12.345ms"), in order.
std::vector<double> ListingSeconds(const std::string& logPath);

}  // namespace vantrel::testing
