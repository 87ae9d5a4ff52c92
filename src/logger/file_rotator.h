#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/unique_fd.h"
#include "src/logger/logger.h"

namespace vantrel::logger {

// Appends log lines to basePath and rotates by size or age, keeping the
// current file and four numbered ones (basePath.1 newest ... basePath.4).
// Only a regular file is rotated: a device is written to and left in place,
// a FIFO is written without ever blocking (a line it cannot take now is
// lost and reported), and a socket cannot be opened. A symbolic link is
// rotated as a name: the link moves to basePath.1, its target is never
// renamed, truncated or removed, and a new regular file takes the name.
// No lock of its own: the logger calls it under its lock, and it must have
// no other writer.
class FileRotator : public Output {
 public:
  FileRotator(FileRotator&&) = default;
  FileRotator& operator=(FileRotator&&) = default;

  // Writes one line, opening the current file or rotating first when due.
  // On failure the line is lost and the error names the operation and path.
  std::expected<std::size_t, Error> Write(std::string_view line) override;

  // New bounds for the next rotation check (a reload). Under the logger's
  // lock, like Write: see logger::WithOutput.
  void SetLimits(std::int64_t newMaxSize, std::chrono::nanoseconds newMaxAge) {
    maxSize = newMaxSize;
    maxAge = newMaxAge;
  }

  // When basePath no longer names the regular file held (it was moved away,
  // deleted, or another file put in its place), lets go of it and opens what
  // the path names now, making the directory again if it went too. True when
  // it did. A held device or FIFO is kept, as is a file whose path cannot be
  // looked at. On failure nothing is held and the next Write tries again.
  // Under the logger's lock: see logger::ReopenLogFile.
  [[nodiscard]] std::expected<bool, Error> ReopenIfMoved();

  const std::string& Path() const { return basePath; }

  // Closes the current file if one is open; the last call on a rotator.
  [[nodiscard]] std::expected<void, Error> Close();

 private:
  FileRotator() = default;  // made by NewFileRotator only
  friend FileRotator NewFileRotator(std::string path, std::int64_t maxSize,
                                    std::chrono::nanoseconds maxAge);

  [[nodiscard]] std::expected<void, Error> setupCurrent();
  bool shouldRotate() const;
  [[nodiscard]] std::expected<void, Error> rotate();
  [[nodiscard]] std::expected<void, Error> createCurrent();
  [[nodiscard]] std::expected<void, Error> hold(UniqueFd fd);
  [[nodiscard]] std::expected<std::size_t, Error> writeAll(std::string_view line);
  std::string getLogPath(int n) const;

  std::string basePath;
  std::int64_t maxSize = 0;
  std::chrono::nanoseconds maxAge{0};
  UniqueFd current;  // none until the first Write()
  bool regular = false;  // current is a regular file: the only kind rotated
  bool fifo = false;     // current is a FIFO, opened non-blocking
  std::int64_t size = 0;
  std::chrono::system_clock::time_point startTime;
  int keepFiles = 5;
};

// Makes the directory of path (with missing parents, 0755 less the umask) if
// it is missing; opens nothing. A directory that cannot be made shows up as
// an error at the first Write().
FileRotator NewFileRotator(std::string path, std::int64_t maxSize,
                           std::chrono::nanoseconds maxAge);

// Warning lines for limits that leave the log almost no history: a size
// below 1MB or an age below one minute. Such limits still apply. Pure.
std::vector<std::string> LimitWarnings(std::int64_t maxSizeBytes, std::chrono::nanoseconds maxAge);

// The rotator behind the log file, shared with the logger that writes to it.
std::shared_ptr<FileRotator> NewConfig(std::string logPath, std::int64_t maxSize,
                                       std::chrono::nanoseconds maxAge);

}  // namespace vantrel::logger
