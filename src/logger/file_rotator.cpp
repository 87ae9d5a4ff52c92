#include "src/logger/file_rotator.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace vantrel::logger {
namespace {

// True when the status of the path can be read; false on any error, so a
// path behind an unreadable directory counts as absent.
bool exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

// The path without its last element; "." when there is none.
std::string dirOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  std::size_t end = path.find_last_not_of('/', slash);
  if (end == std::string::npos) return "/";
  return path.substr(0, end + 1);
}

// Creates dir and every missing parent. Failures are left for the first
// open to report, with the file's own path in the message.
void makeDirs(const std::string& dir) {
  if (exists(dir)) return;
  for (std::size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    ::mkdir(dir.substr(0, pos).c_str(), 0755);
  }
  ::mkdir(dir.c_str(), 0755);
}

std::chrono::system_clock::time_point modTime(const struct stat& st) {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

// Blocks SIGPIPE in this thread while it lives. A write to a FIFO whose
// reader has gone raises it, and its default action would end the process.
class PipeSignalBlock {
 public:
  PipeSignalBlock() {
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved);
  }
  ~PipeSignalBlock() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
  PipeSignalBlock(const PipeSignalBlock&) = delete;
  PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

  // Takes back the signal a failed write raised, so it is not delivered
  // once the mask is restored; one pending from elsewhere is left alone.
  void consume() {
    if (wasPending) return;
    timespec zero{};
    while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipeOnly;
  sigset_t saved;
  bool wasPending = false;
};

// The duration in its largest exact unit, as the configuration file takes it: "30s", "200ms", "-3s".
std::string durationText(std::chrono::nanoseconds d) {
  using namespace std::chrono_literals;
  struct Unit {
    std::chrono::nanoseconds size;
    std::string_view name;
  };
  static constexpr Unit kUnits[] = {{1h, "h"}, {1min, "m"}, {1s, "s"}, {1ms, "ms"}, {1us, "us"}};
  if (d == 0ns) return "0s";
  for (const Unit& u : kUnits) {
    if (d % u.size == 0ns) return fmt::format("{}{}", d / u.size, u.name);
  }
  return fmt::format("{}ns", d.count());
}

// Opened non-blocking, so that a FIFO without a reader fails at once instead
// of hanging the logger; hold() makes anything but a FIFO blocking again.
// O_NOCTTY: a terminal named as the log must not become ours.
constexpr int kOpenFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

}  // namespace

FileRotator NewFileRotator(std::string path, std::int64_t maxSize, std::chrono::nanoseconds maxAge) {
  makeDirs(dirOf(path));
  FileRotator rotator;
  rotator.basePath = std::move(path);
  rotator.maxSize = maxSize;
  rotator.maxAge = maxAge;
  rotator.keepFiles = 5;
  return rotator;
}

std::shared_ptr<FileRotator> NewConfig(std::string logPath, std::int64_t maxSize,
                                       std::chrono::nanoseconds maxAge) {
  return std::make_shared<FileRotator>(NewFileRotator(std::move(logPath), maxSize, maxAge));
}

std::vector<std::string> LimitWarnings(std::int64_t maxSizeBytes, std::chrono::nanoseconds maxAge) {
  using namespace std::chrono_literals;
  std::vector<std::string> warnings;
  if (maxSizeBytes < 1'000'000) {
    warnings.push_back(fmt::format(
        "log.max_size of {} bytes is below 1MB: the log rotates that often and keeps only four older files",
        maxSizeBytes));
  }
  if (maxAge < 1min) {
    warnings.push_back(fmt::format(
        "log.max_age {} is below 1m: the log rotates that often and keeps only four older files",
        durationText(maxAge)));
  }
  return warnings;
}

std::string FileRotator::getLogPath(int n) const { return fmt::format("{}.{}", basePath, n); }

// Takes what was opened as the current file. Its kind comes from the open
// descriptor, not from the path, which may have changed since.
std::expected<void, Error> FileRotator::hold(UniqueFd fd) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SystemError(fmt::format("stat {}", basePath), errno));
  bool isFifo = S_ISFIFO(st.st_mode);
  if (!isFifo) {
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return std::unexpected(SystemError(fmt::format("fcntl {}", basePath), errno));
    }
  }
  current = std::move(fd);
  regular = S_ISREG(st.st_mode);
  fifo = isFifo;
  size = static_cast<std::int64_t>(st.st_size);
  // A file found at start ages from its last change.
  startTime = modTime(st);
  return {};
}

std::expected<void, Error> FileRotator::createCurrent() {
  UniqueFd fd(::open(basePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | kOpenFlags, 0666));
  if (!fd) return std::unexpected(SystemError(fmt::format("open {}", basePath), errno));
  if (auto held = hold(std::move(fd)); !held) return held;
  size = 0;
  startTime = std::chrono::system_clock::now();
  return {};
}

std::expected<void, Error> FileRotator::setupCurrent() {
  if (current) return {};
  struct stat st;
  if (::stat(basePath.c_str(), &st) != 0) {
    if (errno == ENOENT) return createCurrent();
    return std::unexpected(SystemError(fmt::format("stat {}", basePath), errno));
  }
  // A socket fails here (ENXIO), and so does a FIFO without a reader.
  UniqueFd fd(::open(basePath.c_str(), O_WRONLY | O_APPEND | kOpenFlags, 0644));
  if (!fd) return std::unexpected(SystemError(fmt::format("open {}", basePath), errno));
  return hold(std::move(fd));
}

bool FileRotator::shouldRotate() const {
  if (size > maxSize) return true;
  return std::chrono::system_clock::now() - startTime > maxAge;
}

std::expected<void, Error> FileRotator::rotate() {
  // Only a regular file is renamed. If the name has been given to something
  // else since the current file was opened, that takes the line instead.
  if (struct stat st; ::stat(basePath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    current.reset();
    return setupCurrent();
  }
  if (current) {
    if (current.reset() != 0) return std::unexpected(SystemError(fmt::format("close {}", basePath), errno));
  }
  for (int n = keepFiles - 1; n >= 1; --n) {
    std::string from = getLogPath(n);
    if (!exists(from)) continue;
    if (n == keepFiles - 1) {
      if (std::remove(from.c_str()) != 0) return std::unexpected(SystemError(fmt::format("remove {}", from), errno));
      continue;
    }
    std::string to = getLogPath(n + 1);
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return std::unexpected(SystemError(fmt::format("rename {} {}", from, to), errno));
    }
  }
  std::string first = getLogPath(1);
  if (::rename(basePath.c_str(), first.c_str()) != 0) {
    return std::unexpected(SystemError(fmt::format("rename {} {}", basePath, first), errno));
  }
  return createCurrent();
}

std::expected<bool, Error> FileRotator::ReopenIfMoved() {
  if (!current || !regular) return false;
  struct stat held;
  if (::fstat(current.get(), &held) != 0) return false;
  struct stat named;
  if (::stat(basePath.c_str(), &named) == 0) {
    if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  // The old file is someone else's now; an error closing it changes nothing.
  current.reset();
  makeDirs(dirOf(basePath));
  if (auto opened = setupCurrent(); !opened) return std::unexpected(opened.error());
  return true;
}

std::expected<std::size_t, Error> FileRotator::Write(std::string_view line) {
  if (auto opened = setupCurrent(); !opened) return std::unexpected(opened.error());
  if (regular && shouldRotate()) {
    if (auto rotated = rotate(); !rotated) return std::unexpected(rotated.error());
  }
  return writeAll(line);
}

// A FIFO never blocks: a line it cannot take now fails with EAGAIN, one with
// no reader left with EPIPE. A line up to PIPE_BUF goes in whole or not at
// all; a longer one may be cut when the reader falls behind.
std::expected<std::size_t, Error> FileRotator::writeAll(std::string_view line) {
  std::optional<PipeSignalBlock> pipeSignal;
  if (fifo) pipeSignal.emplace();
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(current.get(), line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (err == EPIPE && pipeSignal) pipeSignal->consume();
      // Cut off a partly written line (a full disk), so that the next line
      // does not get glued onto its remains. The offset moves back too: a
      // file we created is not in append mode, and would get a hole.
      if (done > 0 && regular) {
        off_t end = ::lseek(current.get(), 0, SEEK_CUR);
        off_t start = end - static_cast<off_t>(done);
        if (start >= 0 && ::ftruncate(current.get(), start) == 0) ::lseek(current.get(), start, SEEK_SET);
      }
      return std::unexpected(SystemError(fmt::format("write {}", basePath), err));
    }
    done += static_cast<std::size_t>(n);
  }
  size += static_cast<std::int64_t>(done);
  return done;
}

std::expected<void, Error> FileRotator::Close() {
  if (!current) return {};
  if (current.reset() != 0) return std::unexpected(SystemError(fmt::format("close {}", basePath), errno));
  return {};
}

}  // namespace vantrel::logger
