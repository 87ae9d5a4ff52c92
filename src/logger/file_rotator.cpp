#include "src/logger/file_rotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "src/utils/file.h"

namespace vantrel::logger {
namespace {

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
  if (utils::FileExists(dir)) return;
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

std::string FileRotator::getLogPath(int n) const { return fmt::format("{}.{}", basePath, n); }

std::expected<void, Error> FileRotator::createCurrent() {
  int fd = ::open(basePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(SystemError(fmt::format("open {}", basePath), errno));
  current = UniqueFd(fd);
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
  UniqueFd fd(::open(basePath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(SystemError(fmt::format("open {}", basePath), errno));
  // The status of what was opened, in case the path changed since the stat.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SystemError(fmt::format("stat {}", basePath), errno));
  current = std::move(fd);
  size = static_cast<std::int64_t>(st.st_size);
  // A file found at start ages from its last change.
  startTime = modTime(st);
  return {};
}

bool FileRotator::shouldRotate() const {
  if (size > maxSize) return true;
  return std::chrono::system_clock::now() - startTime > maxAge;
}

std::expected<void, Error> FileRotator::rotate() {
  if (current) {
    if (current.reset() != 0) return std::unexpected(SystemError(fmt::format("close {}", basePath), errno));
  }
  for (int n = keepFiles - 1; n >= 1; --n) {
    std::string from = getLogPath(n);
    if (!utils::FileExists(from)) continue;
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

std::expected<std::size_t, Error> FileRotator::Write(std::string_view line) {
  if (auto opened = setupCurrent(); !opened) return std::unexpected(opened.error());
  if (shouldRotate()) {
    if (auto rotated = rotate(); !rotated) return std::unexpected(rotated.error());
  }
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(current.get(), line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // Cut off a partly written line (a full disk), so that the next line
      // does not get glued onto its remains. The offset moves back too: a
      // file we created is not in append mode, and would get a hole.
      if (done > 0) {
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
